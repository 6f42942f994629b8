// Archives made by real zip tools (Info-ZIP, bsdtar, Python's zipfile) are
// listed and unpacked, and the result compared with Python's own reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/base/testing/zip_entry_reader.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/util/zip.h"

namespace kvln::zip {
namespace {

using testing::Noise;
using testing::ReadAll;
using testing::Text;

namespace stdfs = std::filesystem;

bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` in a shell and returns its standard output, or nullopt when
// it fails.
std::optional<std::string> Capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Lists an archive with Python's zipfile: per entry, a line with the name in
// hex, uncompressed size, compressed size, method, CRC-32, external
// attributes and the content in hex.
constexpr char kListScript[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename.encode('utf-8').hex() or '-', i.file_size,
              i.compress_size, i.compress_type, i.CRC, i.external_attr,
              z.read(i).hex() or '-')
)";

// Writes an archive of a folder with Python's zipfile. Modes: "plain";
// "force_zip64", zip64 local headers; "zip64_records", also zip64 extra
// fields in the central directory and the zip64 end records (by lowering
// the module's limits).
constexpr char kWriteScript[] = R"(
import os, sys, zipfile
src, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == 'zip64_records':
    zipfile.ZIP64_LIMIT = 0
    zipfile.ZIP_FILECOUNT_LIMIT = 0
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for d in dirs:
            path = os.path.join(root, d)
            z.write(path, os.path.relpath(path, src) + '/')
        for f in sorted(files):
            path = os.path.join(root, f)
            arc = os.path.relpath(path, src)
            if mode == 'plain':
                z.write(path, arc)
            else:
                with open(path, 'rb') as fh, z.open(arc, 'w', force_zip64=True) as w:
                    w.write(fh.read())
)";

struct ToolCase {
  const char* label;
  const char* tool;  // must be on PATH
  // Shell command; {src} is the folder to pack, {out} the archive to write,
  // {py} the Python writer script.
  const char* command;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

class RealToolTest : public ::testing::TestWithParam<ToolCase> {};

std::string Substitute(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(RealToolTest, MatchesPythonListing) {
  const ToolCase& c = GetParam();
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  if (!HaveTool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";

  testing::TempDir tmp;
  const std::string src = tmp.Sub("src");
  testing::WriteFileOrDie(tmp.Sub("src/hello.txt"), "hello, world\n");
  testing::WriteFileOrDie(tmp.Sub("src/empty"), "");
  testing::WriteFileOrDie(tmp.Sub("src/docs/big text.txt"), Text(370000));
  testing::WriteFileOrDie(tmp.Sub("src/docs/deeper/noise.bin"), Noise(70000));
  testing::WriteFileOrDie(tmp.Sub("src/zeros.bin"), std::string(1 << 20, '\0'));
  std::error_code ec;
  stdfs::create_symlink("hello.txt", tmp.Sub("src/link"), ec);
  ASSERT_FALSE(ec) << ec.message();
  testing::WriteFileOrDie(tmp.Sub("list.py"), kListScript);
  testing::WriteFileOrDie(tmp.Sub("write.py"), kWriteScript);

  const std::string out = tmp.Sub("out.zip");
  std::string command = Substitute(c.command, "{src}", Quote(src));
  command = Substitute(command, "{out}", Quote(out));
  command = Substitute(command, "{py}", Quote(tmp.Sub("write.py")));
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const std::optional<std::string> listing =
      Capture("python3 " + Quote(tmp.Sub("list.py")) + " " + Quote(out));
  ASSERT_TRUE(listing.has_value()) << "python could not list " << out;

  const std::string bytes = testing::ReadFileOrMissing(out);
  Result<Reader> reader =
      Reader::Open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(reader.ok()) << reader.error().message();

  std::istringstream lines(*listing);
  std::vector<std::pair<std::string, std::string>> listed;  // name, content
  size_t index = 0;
  std::string name_hex, content_hex;
  uint64_t size, compressed, method, crc, attributes;
  while (lines >> name_hex >> size >> compressed >> method >> crc >> attributes >> content_hex) {
    ASSERT_LT(index, reader->entries().size());
    const Entry& e = reader->entries()[index++];
    const std::string name = name_hex == "-" ? "" : FromHex(name_hex);
    SCOPED_TRACE(name);
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.uncompressed_size, size);
    EXPECT_EQ(e.compressed_size, compressed);
    EXPECT_EQ(e.method, method);
    EXPECT_EQ(e.crc32, crc);
    EXPECT_EQ(e.external_attributes, attributes);
    Result<std::string> got = ReadAll(*reader, e, 4096);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == (content_hex == "-" ? "" : FromHex(content_hex)));
    listed.emplace_back(name, content_hex == "-" ? "" : FromHex(content_hex));
  }
  EXPECT_EQ(index, reader->entries().size());
  // The tree has 8 entries or 6 without the folders (Info-ZIP adds them,
  // bsdtar too, Python as written above).
  EXPECT_GE(index, 6u);

  // Extracted, every entry holds what the reference read: folders as
  // folders, the symbolic link as a regular file holding its target text.
  const std::string dest = tmp.Sub("extracted");
  // The destination exists, as the installer's target does: a "./" entry and
  // folder entries without their parents' entries must unpack all the same.
  ASSERT_TRUE(fs::MakeDir(dest, 0755).ok());
  Error err =
      UnzipFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), dest, nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  for (const auto& [name, content] : listed) {
    SCOPED_TRACE(name);
    const std::string path = JoinPath({dest, name});
    Result<fs::FileInfo> info = fs::Lstat(path);
    ASSERT_TRUE(info.ok()) << info.error().message();
    if (!name.empty() && name.back() == '/') {
      EXPECT_EQ(info->type, fs::FileType::kDirectory);
    } else {
      EXPECT_EQ(info->type, fs::FileType::kRegular);
      EXPECT_TRUE(testing::ReadFileOrMissing(path) == content);
    }
  }
  // Info-ZIP (-y) and bsdtar store the link itself; the Python writer above
  // follows it.
  if (std::string(c.tool) != "python3") {
    for (const auto& item : listed) {
      const std::string& name = item.first;
      if (name == "link" || (name.size() > 5 && name.substr(name.size() - 5) == "/link")) {
        EXPECT_EQ(testing::ReadFileOrMissing(JoinPath({dest, name})), "hello.txt");
      }
    }
  }
}

// Writes archives with other content before the zip data, and prints per
// archive its file name and the offset of its first record as Python's
// zipfile finds it (which reads past such content).
constexpr char kLeadingBytesScript[] = R"(
import io, os, sys, zipfile
out = sys.argv[1]
def archive(zip64=False):
    if zip64:
        zipfile.ZIP64_LIMIT = 0
        zipfile.ZIP_FILECOUNT_LIMIT = 0
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('a.txt', 'hello')
        z.writestr('d/b.txt', 'b' * 1000)
    return b.getvalue()
files = {
    'module.zip': b'JM\x01\x00' + archive(),
    'joined.zip': b'MZ' + bytes(998) + archive(),
    'joined64.zip': b'MZ' + bytes(62) + archive(zip64=True),
}
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
# A stub the writer knew of: its offsets count from the file's start.
with open(os.path.join(out, 'sfx.zip'), 'wb') as f:
    f.write(b'MZ' + bytes(4094))
with zipfile.ZipFile(os.path.join(out, 'sfx.zip'), 'a') as z:
    z.writestr('a.txt', 'hello')
for name in sorted(os.listdir(out)):
    with zipfile.ZipFile(os.path.join(out, name)) as z:
        print(name, min(i.header_offset for i in z.infolist()))
)";

TEST(PythonComparisonTest, LeadingBytesAreCountedAsPythonFindsThem) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  testing::TempDir tmp;
  const std::string out = tmp.Sub("archives");
  ASSERT_TRUE(fs::MakeDir(out, 0755).ok());
  testing::WriteFileOrDie(tmp.Sub("leading.py"), kLeadingBytesScript);
  const std::optional<std::string> listing =
      Capture("python3 " + Quote(tmp.Sub("leading.py")) + " " + Quote(out));
  ASSERT_TRUE(listing.has_value());
  std::istringstream lines(*listing);
  std::string name;
  uint64_t first = 0;
  size_t count = 0;
  while (lines >> name >> first) {
    SCOPED_TRACE(name);
    ++count;
    const std::string bytes = testing::ReadFileOrMissing(JoinPath({out, name}));
    Result<Reader> reader =
        Reader::Open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().message(), "zip: not a zip archive: it starts with " +
                                            std::to_string(first) +
                                            " bytes that are not zip records");
  }
  EXPECT_EQ(count, 4u) << *listing;
}

// Names in the format's legacy code page (no UTF-8 flag, not UTF-8) are
// listed and unpacked under the names Python's zipfile gives them.
TEST(PythonComparisonTest, LegacyCodePageNamesAsPythonReadsThem) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  testing::ZipBuilder builder;
  const std::vector<std::string> stored = {"caf\x82/", "caf\x82/men\xa3.txt",
                                           "\x8e\x99\x9a \xe1.txt", "\xc9\xcd\xbb \x9e\xfd",
                                           "\xab \xf1 \xf8.txt"};
  for (const std::string& name : stored) {
    builder.Add({.name = name,
                 .content = name.back() == '/' ? "" : "content of " + name,
                 .version_made_by = testing::kMadeByDos,
                 .external_attributes = name.back() == '/' ? 0x10u : 0x20u});
  }
  testing::TempDir tmp;
  const std::string archive = tmp.Sub("legacy.zip");
  const std::string bytes = builder.Finish();
  testing::WriteFileOrDie(archive, bytes);
  testing::WriteFileOrDie(tmp.Sub("list.py"), kListScript);
  const std::optional<std::string> listing =
      Capture("python3 " + Quote(tmp.Sub("list.py")) + " " + Quote(archive));
  ASSERT_TRUE(listing.has_value());

  Result<Reader> reader =
      Reader::Open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const std::string dest = tmp.Sub("extracted");
  ASSERT_TRUE(fs::MakeDir(dest, 0755).ok());
  ASSERT_TRUE(
      UnzipFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), dest, nullptr)
          .ok());
  std::istringstream lines(*listing);
  std::string name_hex, rest;
  size_t index = 0;
  while (lines >> name_hex && std::getline(lines, rest)) {
    ASSERT_LT(index, reader->entries().size());
    const std::string name = FromHex(name_hex);
    SCOPED_TRACE(name);
    EXPECT_EQ(reader->entries()[index].name, name);
    EXPECT_EQ(reader->entries()[index].stored_name, stored[index]);
    if (name.back() != '/') {
      EXPECT_EQ(testing::ReadFileOrMissing(JoinPath({dest, name})), "content of " + stored[index]);
    }
    ++index;
  }
  EXPECT_EQ(index, stored.size());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RealToolTest,
    ::testing::Values(
        ToolCase{"infozip", "zip", "cd {src} && zip -q -r -y {out} ."},
        ToolCase{"infozip_zip64", "zip", "cd {src} && zip -q -r -y -fz {out} ."},
        // Entries below "src/" with no entry for "src/" itself.
        ToolCase{"infozip_parentless_folders", "zip",
                 "cd {src}/.. && zip -q -r -y {out} src/docs src/hello.txt src/empty "
                 "src/zeros.bin src/link"},
        ToolCase{"bsdtar", "bsdtar", "bsdtar -a -cf {out} -C {src} ."},
        ToolCase{"bsdtar_zip64", "bsdtar", "bsdtar --options zip:zip64 -a -cf {out} -C {src} ."},
        ToolCase{"bsdtar_stored_descriptors", "bsdtar",
                 "bsdtar --format zip --options zip:compression=store "
                 "-cf {out} -C {src} ."},
        ToolCase{"python", "python3", "python3 {py} {src} {out} plain"},
        ToolCase{"python_force_zip64", "python3", "python3 {py} {src} {out} force_zip64"},
        ToolCase{"python_zip64_records", "python3", "python3 {py} {src} {out} zip64_records"}),
    [](const ::testing::TestParamInfo<ToolCase>& param_info) {
      return std::string(param_info.param.label);
    });

}  // namespace
}  // namespace kvln::zip
