#include "libs/mslnk/mslnk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "libs/base/path.h"
#include "libs/mslnk/testing/hex.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::mslnk {
namespace {

using testing::BytesOf;
using testing::Hex;
using testing::ToHex;

std::vector<uint8_t> Saved(const std::string& path) {
  const std::string content = kvln::testing::ReadFileOrMissing(path);
  return std::vector<uint8_t>(content.begin(), content.end());
}

// The file LinkFile writes: the fixed header, the ID list size, the My
// Computer item, the drive item holding `drive` and the file item holding
// `name` (both in the ANSI code page, without their terminators; no name at
// all when the text could not be converted).
std::vector<uint8_t> Want(std::string_view drive, const std::optional<std::string>& name) {
  const std::vector<uint8_t> text =
      name ? BytesOf(std::string_view(name->c_str(), name->size() + 1)) : std::vector<uint8_t>();
  const size_t n = text.size();
  std::vector<uint8_t> out =
      Hex("4C000000 01140200 00000000 C0000000 00000046 01010000 80000000 00*32 01000000 00*12");
  const size_t list = n + 65;
  out.push_back(static_cast<uint8_t>(list & 0xFF));
  out.push_back(static_cast<uint8_t>(list >> 8));
  for (const std::vector<uint8_t>& part :
       {Hex("14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30 30 9D"), Hex("1C 00 2F"),
        BytesOf(drive), std::vector<uint8_t>(25 - drive.size(), 0)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(static_cast<uint8_t>((n + 15) & 0xFF));
  out.push_back(static_cast<uint8_t>((n + 15) >> 8));
  for (const std::vector<uint8_t>& part : {Hex("32 00*9 20 00"), text, Hex("00 00 00")}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

const char kWorkedExample[] =
    "4C 00 00 00 01 14 02 00 00 00 00 00 C0 00 00 00 00 00 00 46 01 01 00 00 80 00 00 00 "
    "00*32 01 00 00 00 00*12 "
    "4F 00 "
    "14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30 30 9D "
    "1C 00 2F 44 3A 5C 00 00*21 "
    "1D 00 32 00*9 20 00 54 6F 6F 6C 73 5C 61 70 70 2E 65 78 65 00 00 "
    "00 00";

TEST(LinkFileTest, WorkedExample) {
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("app.lnk");
  ASSERT_TRUE(LinkFile("D:\\Tools\\app.exe", path).ok());
  const std::vector<uint8_t> bytes = Saved(path);
  EXPECT_EQ(bytes.size(), 157u);
  EXPECT_EQ(ToHex(bytes), ToHex(Hex(kWorkedExample)));
}

TEST(LinkFileTest, Targets) {
  struct Case {
    std::string target;
    std::string drive;                // as the drive item holds it
    std::optional<std::string> name;  // as the file item holds it
  };
  const std::string long239(239, 'p');
  const Case cases[] = {
      {"  D:\\Tools\\app.exe  ", "D:\\", "Tools\\app.exe"},
      {"\t\n\xc2\xa0\xe3\x80\x80"
       "D:\\Tools\\app.exe\r\n\xe2\x80\xa8",
       "D:\\", "Tools\\app.exe"},
      {"d:\\x.exe", "d:\\", "x.exe"},
      {"D:/Tools/app.exe", "C:\\", "D:/Tools/app.exe"},
      {"\\\\server\\share\\app.exe", "C:\\", "\\\\server\\share\\app.exe"},
      {"Tools\\app.exe", "C:\\", "Tools\\app.exe"},
      {"C:\\", "C:\\", ""},
      {"", "C:\\", ""},
      {"   ", "C:\\", ""},
      {"1:\\x", "1:\\", "x"},  // the first byte is not examined
      {"D:\\" + long239, "D:\\", long239},
      {"D:\\" + long239 + "q", "D:\\", long239 + "q"},
      // A zero byte cannot be converted: the name is empty, the link written.
      {std::string("D:\\a\0b.exe", 10), "D:\\", std::nullopt},
      // The ANSI code page of the test systems is Windows-1252.
      {"D:\\Caf\xc3\xa9\\\xe2\x82\xac.exe", "D:\\", "Caf\xe9\\\x80.exe"},
      {"D:\\\xe4\xb8\xad\\\xf0\x9f\x98\x80.exe", "D:\\", "?\\??.exe"},
      {"D:\\a\xff.exe", "D:\\", "a?.exe"},  // an invalid byte is U+FFFD
  };
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("t.lnk");
  for (const Case& c : cases) {
    ASSERT_TRUE(LinkFile(c.target, path).ok()) << c.target;
    const std::vector<uint8_t> bytes = Saved(path);
    EXPECT_EQ(bytes.size(), c.name ? c.name->size() + 144 : 143) << c.target;
    EXPECT_EQ(ToHex(bytes), ToHex(Want(c.drive, c.name))) << c.target;
  }
}

TEST(LinkFileTest, SizeFieldsAroundOneByte) {
  struct Case {
    size_t length;
    std::string item_size;
    std::string list_size;
  };
  const Case cases[] = {{0, "10 00", "42 00"}, {239, "FF 00", "31 01"}, {240, "00 01", "32 01"}};
  for (const Case& c : cases) {
    auto link = LinkRecord("C:\\" + std::string(c.length, 'a'));
    ASSERT_TRUE(link.ok());
    const LinkTargetIDList& ids = link->LinkTargetIDList;
    EXPECT_EQ(ToHex(ids.IDListSize), c.list_size);
    EXPECT_EQ(ToHex(ids.ItemIDList.at(2).Size), c.item_size);
  }
}

TEST(LinkFileTest, RefusesAnIDListPastSixteenBits) {
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("long.lnk");
  // 65469 bytes make an ID list of exactly 65535 bytes.
  ASSERT_TRUE(LinkFile("C:\\" + std::string(65469, 'a'), path).ok());
  const std::vector<uint8_t> bytes = Saved(path);
  ASSERT_EQ(bytes.size(), 65469u + 144);
  EXPECT_EQ(bytes[76], 0xFF);
  EXPECT_EQ(bytes[77], 0xFF);
  ASSERT_TRUE(fs::Remove(path).ok());

  const Error err = LinkFile("C:\\" + std::string(65470, 'a'), path);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(HasCode(err, ErrorCode::kInvalidArgument)) << err.message();
  EXPECT_NE(err.message().find("too long"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::Stat(path).ok());
}

TEST(LinkFileTest, SaveErrorsAreReturnedUnchanged) {
  kvln::testing::TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "missing", "app.lnk"});
  const Error err = LinkFile("D:\\Tools\\app.exe", path);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("create " + path + ".kvln-tmp-", 0), 0u) << err.message();
  EXPECT_FALSE(fs::Stat(JoinPath({tmp.path(), "missing"})).ok());
}

#ifndef _WIN32
// Output of a command, with its exit status.
struct CommandOutput {
  int status = -1;
  std::string text;
};

CommandOutput RunCommand(const std::string& command) {
  CommandOutput out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, got);
  out.status = pclose(pipe);
  return out;
}

// An independent reader of the format accepts what we write.
TEST(LinkFileTest, LnkinfoReadsTheLink) {
  if (RunCommand("command -v lnkinfo").status != 0) GTEST_SKIP() << "lnkinfo is not installed";
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("app.lnk");
  ASSERT_TRUE(LinkFile("D:\\Tools\\app.exe", path).ok());
  const CommandOutput out = RunCommand("lnkinfo '" + path + "'");
  EXPECT_EQ(out.status, 0) << out.text;
  for (const char* want :
       {"Number of items\t\t: 3", "Shell folder name\t: My Computer", "Volume name\t\t: D:\\",
        "Name\t\t\t: Tools\\app.exe", "FILE_ATTRIBUTE_NORMAL"}) {
    EXPECT_NE(out.text.find(want), std::string::npos) << want << " in\n" << out.text;
  }
}
#endif

}  // namespace
}  // namespace kvln::mslnk
