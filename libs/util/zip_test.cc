/*
 * Builds archives in memory, unpacks them into temporary folders through UnzipFromBytes or
 * UnzipFromBytesSkipping, and compares what is left on disk with what is expected. Cases mostly
 * sit in tables whose loop takes a fresh TempDir per case, so no case sees another's files. An
 * extraction is judged by its Error, by the tree below the destination and by file contents, and
 * some tests also record the Progress callbacks. Failures matter as much as successes: entries
 * before the failing one stay, the failing one may leave a file, and later ones must leave no
 * trace.
 */
#include "libs/util/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln {
namespace {

using testing::Exists;
using testing::kDeflated;
using testing::kMadeByDos;
using testing::kMadeByUnix;
using testing::kStored;
using testing::kUnixDir;
using testing::kUnixSymlink;
using testing::ListTree;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::ZipBuilder;
using testing::ZipFixtureEntry;
using testing::ZipLayout;

// Lends the string's bytes to UnzipFromBytes for the length of the call. The size is passed along,
// so zero bytes inside the archive do no harm, and a null `progress` means that nobody is told.
Error Unzip(const std::string& archive, const std::string& dest,
            const Progress* progress = nullptr) {
  return UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), dest,
                        progress);
}

// Adds the files in the order given, which becomes the entry order that progress values and
// failures are checked against. A list is used rather than a map, so a name may also appear twice.
// Fields not set here keep the defaults of ZipFixtureEntry.
std::string FileEntries(std::initializer_list<std::pair<std::string, std::string>> files) {
  ZipBuilder builder;
  for (const auto& [name, content] : files) builder.Add({.name = name, .content = content});
  return builder.Finish();
}

// Uses Lstat, so a link to a folder does not count as a folder. A missing path gives false too, so
// a false result alone does not prove that a file is there.
bool IsDir(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  return info.ok() && info->is_dir();
}

TEST(UnzipTest, ContainmentRule) {
  struct Case {
    std::string name;
    std::string lands_at;  // relative to the destination, "" when refused
  };
  // Names are resolved before they are judged: in "a/./b/../c" the dot is dropped and ".." cancels
  // "b", which leaves "a/c", while "a/../../x" climbs one step too many and is refused.
  // "../app2/x" is there because its full path begins with the same letters as the destination
  // "app"; comparing paths as plain text without a separator at the end would let it through.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"a/../b", "b"},
      {"a/./b/../c", "a/c"},
      {"/etc/x", "etc/x"},
      {"\\etc\\x", "etc/x"},
      {"//server/share/x", "server/share/x"},
      {"../x", ""},
      {"..\\x", ""},
      {"a/../../x", ""},
      {"a\\..\\..\\x", ""},
      {"../app2/x", ""},
      // Names Windows takes for devices: the bytes would go to the device.
      {"COM1", ""},
      {"sub/nul.txt", ""},
      {"Aux.", ""},
      {"lpt3 .log", ""},
      {"con\\x", ""},
      {"COM0.txt", ""},
      {"NUL:", ""},
      {"CONIN$", ""},
      {"a/conout$.log", ""},
      {"COM\xC2\xB9", ""},
      {"console.txt", "console.txt"},
      // Elements Windows reads without their trailing dots and spaces.
      {".. /.. /x", ""},
      {"dir./x", ""},
      {"sub/file.txt ", ""},
      {"a\\b.\\c", ""},
      {"a/./b", "a/b"},
      // A colon: a drive-relative name, or a stream of another file on NTFS.
      {"C:/x", ""},
      {"C:x", ""},
      {"C:\\x", ""},
      {"a:stream", ""},
      {"sub/a:stream:$DATA", ""},
      {"dir/:", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dest = JoinPath({tmp.path(), "app"});
    // The destination exists beforehand, so the tree after a refusal is exactly "app/" whether or
    // not unpacking would have made the folder.
    ASSERT_TRUE(fs::MakeDir(dest, 0755).ok());
    Error err = Unzip(FileEntries({{c.name, "payload"}}), dest);
    if (c.lands_at.empty()) {
      // The message carries the name as the archive has it, backslashes and trailing spaces
      // included, not the resolved form.
      EXPECT_EQ(err.message(), "malicious zip path: " + c.name);
      // Lists the folder above the destination, so a file that climbed out by one step would show
      // up as well.
      EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"app/"}) << c.name;
    } else {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(ReadFileOrMissing(JoinPath({dest, c.lands_at})), "payload") << c.name;
    }
  }
}

TEST(UnzipTest, DestinationEndingInSeparator) {
  TempDir tmp;
  // With the separator already at the end, a containment check that appends its own must neither
  // refuse "x" nor let "../y" through.
  const std::string dest = JoinPath({tmp.path(), "app"}) + kSeparator;
  EXPECT_TRUE(Unzip(FileEntries({{"x", "1"}}), dest).ok());
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "app", "x"})), "1");
  EXPECT_EQ(Unzip(FileEntries({{"../y", "2"}}), dest).message(), "malicious zip path: ../y");
  EXPECT_FALSE(Exists(JoinPath({tmp.path(), "y"})));
}

// A destination given relative to the current folder, "." included, holds
// what it unpacks, and still nothing outside it.
TEST(UnzipTest, RelativeDestination) {
  TempDir tmp;
  ASSERT_TRUE(fs::MakeDir(JoinPath({tmp.path(), "work"}), 0755).ok());
  // The current folder belongs to the whole process, so it is remembered here and put back before
  // any result is checked. Otherwise later tests would run from inside a temporary folder that is
  // about to go.
  const std::string before = fs::AbsolutePath(".").value();
  ASSERT_EQ(chdir(JoinPath({tmp.path(), "work"}).c_str()), 0);
  // The three results are only stored while the current folder is changed; they are checked once
  // it is restored.
  const Error into_current = Unzip(FileEntries({{"sub/x", "1"}}), ".");
  const Error into_relative = Unzip(FileEntries({{"y", "2"}}), "app");
  const Error climbing = Unzip(FileEntries({{"../z", "3"}}), ".");
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_TRUE(into_current.ok()) << into_current.message();
  EXPECT_TRUE(into_relative.ok()) << into_relative.message();
  EXPECT_EQ(climbing.message(), "malicious zip path: ../z");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "work", "sub", "x"})), "1");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "work", "app", "y"})), "2");
  EXPECT_FALSE(Exists(JoinPath({tmp.path(), "z"})));
}

TEST(UnzipTest, ProgressOrderAndNothingAfterFailure) {
  TempDir tmp;
  const std::string dest = tmp.Sub("out");
  std::vector<std::string> events;
  Progress progress;
  progress.MaxValue = [&](int64_t n) { events.push_back("max " + std::to_string(n)); };
  progress.Value = [&](int64_t n) {
    // Called before entry n: it is not there yet, the one before it is.
    const std::string name = "f" + std::to_string(n);
    // The " early" mark makes the comparison of the event list below fail if entry n already
    // exists when its turn is announced.
    events.push_back("value " + std::to_string(n) +
                     (Exists(JoinPath({dest, name})) ? " early" : ""));
    // Entry 0 has none before it. For n = 2, "f1" must already be visible, so the writer has to
    // finish each file before it announces the next.
    if (n > 0) {
      EXPECT_TRUE(Exists(JoinPath({dest, "f" + std::to_string(n - 1)})));
    }
  };

  ASSERT_TRUE(Unzip(FileEntries({{"f0", "a"}, {"f1", "b"}, {"f2", "c"}}), dest, &progress).ok());
  // The total comes once and first. Values are indexes from 0, so with three entries the last one
  // is 2 and the total itself is never reported as a value.
  EXPECT_EQ(events, (std::vector<std::string>{"max 3", "value 0", "value 1", "value 2"}));

  // The same archive without a progress record extracts the same way.
  TempDir other;
  ASSERT_TRUE(Unzip(FileEntries({{"f0", "a"}, {"f1", "b"}, {"f2", "c"}}), other.path()).ok());
  EXPECT_EQ(ListTree(other.path()), (std::vector<std::string>{"f0", "f1", "f2"}));

  events.clear();
  TempDir fail;
  const std::string fail_dest = fail.Sub("out");
  // Replaces the earlier callback, which looks for files in `dest`, the folder of the first
  // extraction.
  progress.Value = [&](int64_t n) { events.push_back("value " + std::to_string(n)); };
  Error err = Unzip(FileEntries({{"f0", "a"}, {"../f1", "b"}, {"f2", "c"}}), fail_dest, &progress);
  EXPECT_EQ(err.message(), "malicious zip path: ../f1");
  // The refused entry is still announced: "value 1" comes before the failure, and "value 2" never
  // does. The bad name also does not stop f0, which is written in its turn first.
  EXPECT_EQ(events, (std::vector<std::string>{"max 3", "value 0", "value 1"}));
  EXPECT_EQ(ListTree(fail_dest), std::vector<std::string>{"f0"});
}

// Skipped entries are neither written nor read: their bytes may be anything,
// while every other entry is unpacked as usual and every name still checked.
TEST(UnzipTest, SkippedEntriesAreNotReadNorWritten) {
  ZipBuilder b;
  b.Add({.name = "a/kept.txt", .content = "kept"});
  b.Add({.name = "a/skipped.bin", .content = testing::Noise(3 << 20)});
  b.Add({.name = "b/skipped.txt", .content = "skipped"});
  b.Add({.name = "b/after.txt", .content = "after"});
  std::string bytes = b.Finish();
  // Offsets follow the order of the Add calls. Clearing from offset 1 up to offset 3 wipes the
  // headers and data of both skipped entries, and leaves entries 0 and 3 and the directory at the
  // end intact.
  const ZipLayout layout = b.layout();
  // The skipped entries' headers and data were never fetched: zeros.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(layout.local_header_offsets[1]),
            bytes.begin() + static_cast<std::ptrdiff_t>(layout.local_header_offsets[3]), '\0');
  TempDir dir;
  const std::string dest = JoinPath({dir.path(), "out"});
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The flags go by entry index, true meaning skipped. An Error converts to true when it holds a
  // failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(UnzipFromBytesSkipping(data, bytes.size(), dest, nullptr,
                                      {false, true, true, false}));
  // "b/" is there because of after.txt, which needs it.
  EXPECT_EQ(ListTree(dest), (std::vector<std::string>{"a/", "a/kept.txt", "b/", "b/after.txt"}));
  EXPECT_EQ(ReadFileOrMissing(JoinPath({dest, "b", "after.txt"})), "after");

  // The only entry is both skipped and badly named: the skip flag must not exempt a name from the
  // containment rule.
  ZipBuilder hostile;
  hostile.Add({.name = "../escape.txt", .content = "x"});
  const std::string escape = hostile.Finish();
  const Error err =
      UnzipFromBytesSkipping(reinterpret_cast<const uint8_t*>(escape.data()), escape.size(),
                             JoinPath({dir.path(), "other"}), nullptr, {true});
  EXPECT_EQ(err.message(), "malicious zip path: ../escape.txt");
}

TEST(UnzipTest, EmptyArchiveCreatesNothing) {
  TempDir tmp;
  const std::string dest = tmp.Sub("never");
  std::vector<int64_t> max_values;
  int values = 0;
  // Positional initialisation: the first callback is Value and the second MaxValue, the reverse of
  // the order in which they are called.
  Progress progress{[&](int64_t) { ++values; }, [&](int64_t n) { max_values.push_back(n); }};
  EXPECT_TRUE(Unzip(ZipBuilder().Finish(), dest, &progress).ok());
  // The total is reported even when it is 0, so a caller can rely on hearing it for an empty
  // archive.
  EXPECT_EQ(max_values, std::vector<int64_t>{0});
  EXPECT_EQ(values, 0);
  EXPECT_FALSE(Exists(dest));
}

TEST(UnzipTest, DirectoryEntries) {
  // The entry is marked as a folder by its Unix mode as well as by the slash that the cases put at
  // the end of the name.
  const ZipFixtureEntry kDir = {.method = kStored, .external_attributes = kUnixDir};
  auto dir = [&](std::string name) {
    ZipFixtureEntry e = kDir;
    e.name = std::move(name);
    return e;
  };
  auto file = [](std::string name) {
    return ZipFixtureEntry{.name = std::move(name), .content = "f"};
  };
  struct Case {
    std::string label;
    std::vector<ZipFixtureEntry> entries;
    bool dest_exists;
    std::string error;  // with "D" standing for the destination; "" = success
    std::vector<std::string> tree;
  };
  const std::string sep(1, kSeparator);
  // Folder entries may come in any order relative to their contents and may repeat; only one whose
  // place is taken by a file fails. In that last case "f" is unpacked first, then "f/" cannot be
  // made, and the file stays as it was.
  const Case cases[] = {
      {"parent first", {dir("a/"), dir("a/b/"), file("a/b/f")}, true, "", {"a/", "a/b/", "a/b/f"}},
      {"listed twice", {dir("a/"), dir("a/")}, true, "", {"a/"}},
      {"after a file inside it", {file("a/f"), dir("a/")}, true, "", {"a/", "a/f"}},
      {"before its parent", {dir("a/b/"), dir("a/")}, true, "", {"a/", "a/b/"}},
      {"file without folder entries", {file("x/y/z")}, false, "", {"x/", "x/y/", "x/y/z"}},
      {"missing destination, folder first",
       {dir("sub/"), file("sub/f")},
       false,
       "",
       {"sub/", "sub/f"}},
      {"dot-slash makes a missing destination", {dir("./"), file("f")}, false, "", {"f"}},
      {"dot-slash on an existing destination", {dir("./"), file("f")}, true, "", {"f"}},
      {"folder entry over a file",
       {file("f"), dir("f/")},
       true,
       "failed to mkdir: D" + sep + "f: ",
       {"f"}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dest = JoinPath({tmp.path(), "D"});
    if (c.dest_exists) {
      ASSERT_TRUE(fs::MakeDir(dest, 0755).ok());
    }
    ZipBuilder builder;
    for (const ZipFixtureEntry& e : c.entries) builder.Add(e);
    Error err = Unzip(builder.Finish(), dest);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
    } else {
      std::string want = c.error;
      // Only the first "D" is replaced, so the fixed part of an expected error must not contain a
      // capital D before the placeholder.
      want.replace(want.find("D"), 1, dest);
      // rfind with position 0 can match only at the start, so this is a prefix test. What follows
      // the prefix is the underlying error's own text, which is not pinned down.
      EXPECT_EQ(err.message().rfind(want, 0), 0u) << c.label << ": " << err.message();
    }
    EXPECT_EQ(ListTree(dest), c.tree) << c.label;
  }
}

TEST(UnzipTest, DirectoryMarkByHostSystem) {
  struct Case {
    uint16_t made_by;
    uint32_t attributes;
    bool is_dir;
  };
  // The high byte of `made_by` is the host system and decides how the attributes are read. Hosts
  // of the DOS family use bit 0x10 of the low half; Unix and OS X use the mode in the high half.
  // 040755 shifted by 16 is 0x41ED0000, whose low half is zero, so each row sets just one of the
  // two marks.
  const Case cases[] = {
      {kMadeByDos, 0x10, true},               // MS-DOS
      {(11 << 8) | 20, 0x10, true},           // NTFS
      {(14 << 8) | 20, 0x10, true},           // VFAT
      {kMadeByUnix, 040755u << 16, true},     // Unix S_IFDIR
      {(19 << 8) | 20, 040755u << 16, true},  // OS X
      {kMadeByUnix, 0x10, false},             // DOS bit means nothing to Unix
      {kMadeByDos, 040755u << 16, false},     // and a Unix mode nothing to DOS
      {(10 << 8) | 20, 0x10, false},          // host 10 marks nothing
      {kMadeByUnix, kUnixSymlink, false},     // a link is a file entry
  };
  for (const Case& c : cases) {
    TempDir tmp;
    ZipBuilder builder;
    // The name has no slash at the end, so the attributes alone decide whether this becomes a
    // folder.
    builder.Add({.name = "entry",
                 .content = "",
                 .method = kStored,
                 .version_made_by = c.made_by,
                 .external_attributes = c.attributes});
    ASSERT_TRUE(Unzip(builder.Finish(), tmp.path()).ok());
    EXPECT_EQ(IsDir(JoinPath({tmp.path(), "entry"})), c.is_dir)
        << "made by " << c.made_by << " attributes " << std::hex << c.attributes;
  }
}

TEST(UnzipTest, ReaderRefusalIsReturnedAsIsWithNoEffect) {
  const std::string good = FileEntries({{"a", "1"}, {"b", "2"}});
  std::string truncated_directory = good;
  // Without an archive comment the end record is the last 22 bytes. Removing 8 bytes that start 30
  // from the end therefore takes the tail of the central directory and leaves the end record
  // whole, so the archive is still recognised but its directory no longer fits.
  truncated_directory.erase(truncated_directory.size() - 30, 8);
  const std::string inputs[] = {"", "<html><body>Not Found</body></html>", truncated_directory};
  for (const std::string& input : inputs) {
    TempDir tmp;
    const std::string dest = tmp.Sub("dest");
    bool called = false;
    Progress progress{[&](int64_t) { called = true; }, [&](int64_t) { called = true; }};
    Error err = Unzip(input, dest, &progress);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind("zip: ", 0), 0u) << err.message();
    EXPECT_TRUE(err.cause().ok()) << "nothing is added to the reader's error";
    // Not even the total is announced: the directory has to be read successfully before the first
    // callback.
    EXPECT_FALSE(called);
    EXPECT_FALSE(Exists(dest));
  }
}

TEST(UnzipTest, EntryFailuresWithTheirMessages) {
  struct Case {
    const char* label;
    std::vector<ZipFixtureEntry> entries;
    // What is there before the extraction, relative to the destination ("" is
    // the destination itself): folders, then files with their content.
    std::vector<std::string> dirs;
    // A file named "" is written at the destination path itself, which is how the last case puts a
    // file where the destination folder should go.
    std::vector<std::pair<std::string, std::string>> files;
    // The error starts with `error`, then the path `error_path` (relative to
    // the destination) and ": " when it is set.
    std::string error;
    // Left unset when the message is checked only up to `error`; an empty string is different and
    // means the destination's own path.
    std::optional<std::string> error_path;
    // Afterwards: the tree below the destination, and some files' content.
    std::vector<std::string> tree;
    std::vector<std::pair<std::string, std::string>> contents;
  };
  // The trees show how far each entry got. With a wrong CRC the data is already written when the
  // mismatch is found, and the file stays; with an unsupported method the file has been created
  // but holds nothing. The NUL case gives the string's length, 7, because a plain literal would
  // end at "cut".
  const Case cases[] = {
      {"wrong CRC: the entry is written, later ones are not",
       {{.name = "ok", .content = "fine"},
        {.name = "bad", .content = "written anyway", .crc32 = 0x1234},
        {.name = "later", .content = "never"}},
       {},
       {},
       "failed to copy from bad to ",
       "bad",
       {"bad", "ok"},
       {{"bad", "written anyway"}}},
      {"unsupported method",
       {{.name = "m", .content = "xyz", .method = 99}},
       {},
       {},
       "failed to open: m: ",
       std::nullopt,
       {"m"},
       {{"m", ""}}},
      {"a folder where the file goes",
       {{.name = "folder", .content = "x"}},
       {"folder"},
       {},
       "failed to create: ",
       "folder",
       {"folder/"},
       {}},
      {"a file where a folder goes",
       {{.name = "file/inner", .content = "x"}},
       {},
       {{"file", "keep"}},
       "failed to mkdir: ",
       "file",
       {"file"},
       {{"file", "keep"}}},
      // A NUL byte in a name must not cut the path short.
      {"NUL in a name",
       {{.name = std::string("cut\0off", 7), .content = "x"}},
       {},
       {},
       "failed to create: ",
       std::nullopt,
       {},
       {}},
      // The first entry below a destination that is a file fails.
      {"destination is a file",
       {{.name = "x", .content = "1"}},
       {},
       {{"", ""}},
       "failed to mkdir: ",
       "",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string dest = JoinPath({tmp.path(), "dest"});
    // MakeDirAll also makes the destination above each folder. Cases without folders leave it to
    // the extraction or to the files below.
    for (const std::string& dir : c.dirs) {
      ASSERT_TRUE(fs::MakeDirAll(JoinPath({dest, dir}), 0755).ok());
    }
    for (const auto& [name, content] : c.files) {
      testing::WriteFileOrDie(JoinPath({dest, name}), content);
    }
    ZipBuilder builder;
    for (const ZipFixtureEntry& e : c.entries) builder.Add(e);
    const Error err = Unzip(builder.Finish(), dest);
    const std::string want =
        c.error + (c.error_path ? JoinPath({dest, *c.error_path}) + ": " : std::string());
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
    // The entry's own failure is kept as the cause.
    EXPECT_FALSE(err.cause().ok());
    EXPECT_EQ(ListTree(dest), c.tree);
    for (const auto& [name, content] : c.contents) {
      EXPECT_EQ(ReadFileOrMissing(JoinPath({dest, name})), content) << name;
    }
  }
}

TEST(UnzipTest, SymlinkEntryAndDuplicateNames) {
  TempDir tmp;
  ZipBuilder builder;
  // The link entry must become a regular file holding the target as text. Were a real link made,
  // whatever later opened that path would be led out of the destination.
  builder.Add({.name = "link",
               .content = "../../etc/passwd",
               .method = kStored,
               .external_attributes = kUnixSymlink});
  builder.Add({.name = "twice", .content = "first"});
  builder.Add({.name = "twice", .content = "second"});
  ASSERT_TRUE(Unzip(builder.Finish(), tmp.path()).ok());
  // Lstat reports on the entry itself; a call that follows links could not tell a link from a
  // file.
  EXPECT_EQ(fs::Lstat(JoinPath({tmp.path(), "link"}))->type, fs::FileType::kRegular);
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "link"})), "../../etc/passwd");
  // Entries are written in archive order, so the later of two equal names wins.
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "twice"})), "second");
}

// More data and more entries than the decompression buffers hold at once,
// so the writer and the decompressing threads take turns many times, and
// entries are decompressed ahead while the writer waits for the large one;
// then a failure late in the archive, while later entries are being
// decompressed.
TEST(UnzipTest, LargeAndManyEntriesStreamThrough) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string big(24u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    // Each 4096-byte block is half random and half one repeated value, so the data shrinks but
    // stays large when compressed. For i = 5000 the remainder is 904, a random byte; for i = 6500
    // it is 2404, so the byte is 6500 / 4096 = 1.
    big[i] = static_cast<char>((i % 4096 < 2048) ? random() : i / 4096);
  }
  struct Case {
    ZipFixtureEntry failing;
    std::string error_prefix;
    // What the failing entry leaves behind: all 5 MiB when only the CRC is wrong, and an empty
    // file when the method is not supported.
    uint64_t failing_size;
  };
  const Case cases[] = {
      {{.name = "bad-late", .content = big.substr(0, 5u << 20), .crc32 = 1},
       "failed to copy from bad-late to ",
       5u << 20},
      {{.name = "bad-late", .content = "abc", .method = 12}, "failed to open: bad-late: ", 0},
  };
  for (const Case& c : cases) {
    ZipBuilder builder;
    builder.Add({.name = "big.bin", .content = big});
    builder.Add({.name = "big-stored.bin", .content = big.substr(0, 3u << 20), .method = kStored});
    // More than the buffers hold, while the writer waits for big.bin.
    const auto middle = [&](int i) { return big.substr(i * 100000u, 600u << 10); };
    for (int i = 0; i < 30; ++i)
      builder.Add({.name = "mid/" + std::to_string(i), .content = middle(i)});
    // 6000 entries is more than kMaxSegments (4096). The content is derived from the index, so a
    // mix-up between entries shows.
    for (int i = 0; i < 6000; ++i) {
      builder.Add({.name = "small/" + std::to_string(i), .content = std::to_string(i * 7)});
    }
    builder.Add(c.failing);
    // These follow the failure and may already be in work when it happens; their 50 MiB must
    // neither appear nor keep the extraction from ending.
    for (int i = 0; i < 50; ++i)
      builder.Add({.name = "after/" + std::to_string(i), .content = big.substr(0, 1u << 20)});
    TempDir tmp;
    Error err = Unzip(builder.Finish(), tmp.path());
    EXPECT_EQ(err.message().rfind(c.error_prefix, 0), 0u) << err.message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, 24 MiB each, on a
    // mismatch.
    EXPECT_TRUE(ReadFileOrMissing(JoinPath({tmp.path(), "big.bin"})) == big);
    EXPECT_TRUE(ReadFileOrMissing(JoinPath({tmp.path(), "big-stored.bin"})) ==
                big.substr(0, 3u << 20));
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(ReadFileOrMissing(JoinPath({tmp.path(), "mid", std::to_string(i)})) == middle(i))
          << i;
    }
    // A sample from the first entry to the last stands for all 6000.
    for (int i : {0, 1, 2047, 4095, 5999}) {
      EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "small", std::to_string(i)})),
                std::to_string(i * 7));
    }
    EXPECT_EQ(fs::Stat(JoinPath({tmp.path(), "bad-late"}))->size, c.failing_size);
    // Nothing after the failure, and nothing of the extraction's own (the
    // entries are decompressed ahead of their turn while the writer waits).
    Result<std::vector<fs::DirEntry>> top = fs::ReadDir(tmp.path());
    ASSERT_TRUE(top.ok()) << top.error().message();
    std::vector<std::string> names;
    for (const fs::DirEntry& entry : *top) names.push_back(entry.name);
    // The list is in byte order, where '-' sorts before '.', so "big-stored.bin" precedes
    // "big.bin". A leftover folder of files decompressed ahead would appear here as an extra name.
    EXPECT_EQ(names,
              (std::vector<std::string>{"bad-late", "big-stored.bin", "big.bin", "mid", "small"}));
  }
}

// An entry whose data inflates to more or less than its declared size is
// refused, whichever way it is unpacked: whole into a worker's buffer, into
// its mapped file, or as a stream when the declared size is more than its
// data can make (no room is reserved for that size).
TEST(UnzipTest, InflatedSizeOtherThanDeclaredIsRefused) {
  std::mt19937 random(3);
  std::string large(3u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i % 512 < 256 ? random() : 'a');
  }
  const std::string small = large.substr(0, 100000);
  struct Case {
    const char* label;
    std::string content;
    uint64_t declared;
  };
  // The declared size steers the route, not the real one: `small` with 2 MiB declared is treated
  // as a large entry. Its random half keeps the compressed data near 50000 bytes, and deflate can
  // expand about 1032 to 1, so 2 MiB is still believable. Nearly 4 GiB from "abc" is not.
  // 0xFFFFFFF0 also stays below 0xFFFFFFFF, which the zip format reserves to point to a ZIP64
  // size.
  const Case cases[] = {
      {"buffered, data short of the size", small, small.size() + 1},
      {"buffered, data past the size", small, small.size() - 1},
      {"buffered, none declared", small, 0},
      {"mapped, data short of the size", large, large.size() + 1},
      {"mapped, data past the size", large, large.size() - 1},
      {"mapped, a large size for small data", small, 2u << 20},
      {"more than the data can make", "abc", 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    ZipBuilder builder;
    builder.Add({.name = "first", .content = "1"});
    builder.Add({.name = "sized", .content = c.content, .uncompressed_size = c.declared});
    builder.Add({.name = "after", .content = "never"});
    const Error err = Unzip(builder.Finish(), tmp.path());
    // The whole message is compared, so every route must report the mismatch in the same words.
    EXPECT_EQ(err.message(), "failed to copy from sized to " + JoinPath({tmp.path(), "sized"}) +
                                 ": zip: size mismatch");
    // The refused file stays on disk under its name, as after a wrong CRC, and the entry after it
    // is not written.
    EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"first", "sized"}));
  }
}

TEST(UnzipTest, PathsLongerThan260) {
  TempDir tmp;
  std::string name;
  // Five folders of 60 letters and a slash make 305 characters, and "file.txt" brings the name to
  // 313. Each element stays short, so only the length of the whole path is put to the test.
  for (int i = 0; i < 5; ++i) name += std::string(60, 'p' + i) + "/";
  name += "file.txt";
  const std::string dest = JoinPath({tmp.path(), "dest"});
  ASSERT_GT(JoinPath({dest, name}).size(), 300u);
  Error err = Unzip(FileEntries({{name, "long"}}), dest);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({dest, name})), "long");
}

}  // namespace
}  // namespace kvln
