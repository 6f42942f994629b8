#include "libs/mslnk/mslnk.h"

#include <gtest/gtest.h>

#include <cstdio>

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

void AppendLe16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The file LinkFile writes: the fixed header, the ID list size, the My
// Computer item, the drive item holding `drive` (in the ANSI code page,
// without its terminator), `file_item` and the terminator.
std::vector<uint8_t> WantFile(std::string_view drive, const std::vector<uint8_t>& file_item) {
  std::vector<uint8_t> out =
      Hex("4C000000 01140200 00000000 C0000000 00000046 01010000 80000000 00*32 01000000 00*12");
  AppendLe16(out, file_item.size() + 50);
  for (const std::vector<uint8_t>& part :
       {Hex("14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30 30 9D"), Hex("1C 00 2F"),
        BytesOf(drive), std::vector<uint8_t>(25 - drive.size(), 0), file_item, Hex("00 00")}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The file item holding `name` (in the ANSI code page, without its
// terminator; no name at all when the text could not be converted).
std::vector<uint8_t> AnsiFileItem(const std::optional<std::string>& name) {
  const std::vector<uint8_t> text =
      name ? BytesOf(std::string_view(name->c_str(), name->size() + 1)) : std::vector<uint8_t>();
  std::vector<uint8_t> out;
  AppendLe16(out, text.size() + 15);
  for (const std::vector<uint8_t>& part : {Hex("32 00*9 20 00"), text, Hex("00")}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The file item of a name outside the ANSI code page: `ansi` as the code page
// gives it, with its terminator, padded to an even offset, then the extension
// block with `name` in UTF-16 and the block's offset.
std::vector<uint8_t> UnicodeFileItem(const std::string& ansi, std::u16string name) {
  std::vector<uint8_t> head = Hex("32 00*9 20 00");
  head.insert(head.end(), ansi.begin(), ansi.end());
  head.push_back(0);
  if (head.size() % 2 != 0) head.push_back(0);
  name.push_back(u'\0');
  const size_t block_size = 22 + 2 * name.size();
  std::vector<uint8_t> out;
  AppendLe16(out, 2 + head.size() + block_size);
  out.insert(out.end(), head.begin(), head.end());
  AppendLe16(out, block_size);
  const std::vector<uint8_t> fixed = Hex("03 00 04 00 EF BE 00*8 14 00 00 00");
  out.insert(out.end(), fixed.begin(), fixed.end());
  for (const char16_t unit : name) AppendLe16(out, unit);
  AppendLe16(out, 2 + head.size());
  return out;
}

std::vector<uint8_t> Want(std::string_view drive, const std::optional<std::string>& name) {
  return WantFile(drive, AnsiFileItem(name));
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
    std::string drive;  // as the drive item holds it
    std::string name;   // as the file item holds it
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
      // The ANSI code page of the test systems is Windows-1252.
      {"D:\\Caf\xc3\xa9\\\xe2\x82\xac.exe", "D:\\", "Caf\xe9\\\x80.exe"},
  };
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("t.lnk");
  for (const Case& c : cases) {
    ASSERT_TRUE(LinkFile(c.target, path).ok()) << c.target;
    const std::vector<uint8_t> bytes = Saved(path);
    EXPECT_EQ(bytes.size(), c.name.size() + 144) << c.target;
    EXPECT_EQ(ToHex(bytes), ToHex(Want(c.drive, c.name))) << c.target;
  }
}

// A path the ANSI code page cannot hold (a user name in another script) also
// goes in UTF-16, where the shell looks first; the rest of the file is as for
// any other path.
TEST(LinkFileTest, TargetsOutsideTheCodePage) {
  struct Case {
    std::string target;
    std::string ansi;  // as the file item's ANSI name holds it
    std::u16string name;
  };
  const Case cases[] = {
      {"C:\\Users\\\xe4\xb8\xad\xe6\x96\x87\\app.exe", "Users\\??\\app.exe",
       u"Users\\\u4e2d\u6587\\app.exe"},
      {"D:\\\xe4\xb8\xad\\\xf0\x9f\x98\x80.exe", "?\\??.exe", u"\u4e2d\\\U0001F600.exe"},
      {"D:\\a\xff.exe", "a?.exe", u"a\uFFFD.exe"},  // an invalid byte is U+FFFD
      {"  D:\\\xd0\x96\r\n", "?", u"\u0416"},       // trimmed first
  };
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("t.lnk");
  for (const Case& c : cases) {
    ASSERT_TRUE(LinkFile(c.target, path).ok()) << c.target;
    const std::string drive = c.target.substr(c.target.find(':') - 1, 3);
    EXPECT_EQ(ToHex(Saved(path)), ToHex(WantFile(drive, UnicodeFileItem(c.ansi, c.name))))
        << c.target;
  }
  // Worked through: the file item of "C:\\Users\\\xe4\xb8\xad\xe6\x96\x87\\app.exe".
  auto link = LinkRecord(cases[0].target);
  ASSERT_TRUE(link.ok()) << link.error().message();
  std::vector<uint8_t> item(link->LinkTargetIDList.ItemIDList.at(2).Size.begin(),
                            link->LinkTargetIDList.ItemIDList.at(2).Size.end());
  item.insert(item.end(), link->LinkTargetIDList.ItemIDList.at(2).Data.begin(),
              link->LinkTargetIDList.ItemIDList.at(2).Data.end());
  EXPECT_EQ(ToHex(item),
            ToHex(Hex("58 00 32 00*9 20 00 55 73 65 72 73 5C 3F 3F 5C 61 70 70 2E 65 78 65 00 00 "
                      "38 00 03 00 04 00 EF BE 00*8 14 00 00 00 "
                      "55 00 73 00 65 00 72 00 73 00 5C 00 2D 4E 87 65 5C 00 "
                      "61 00 70 00 70 00 2E 00 65 00 78 00 65 00 00 00 20 00")));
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

TEST(LinkFileTest, AnUnconvertibleTargetWritesNothing) {
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("app.lnk");
  for (const std::string& target : {std::string("D:\\Tools\\a\0pp.exe", 17),
                                    std::string("D:\0\\Tools\\app.exe", 16)}) {
    const Error err = LinkFile(target, path);
    EXPECT_EQ(err.message(), "name holds a zero byte");
    EXPECT_TRUE(HasCode(err, ErrorCode::kInvalidArgument));
    EXPECT_FALSE(fs::Stat(path).ok());
  }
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

  // Outside the code page, the name in UTF-16 as well.
  ASSERT_TRUE(LinkFile("C:\\Users\\\xc5\x81ukasz \xe4\xb8\xad\xe6\x96\x87\\app.exe", path).ok());
  const CommandOutput unicode = RunCommand("lnkinfo '" + path + "'");
  EXPECT_EQ(unicode.status, 0) << unicode.text;
  for (const char* want :
       {"Name\t\t\t: Users\\?ukasz ??\\app.exe", "Signature\t\t: 0xbeef0004 (File entry extension)",
        "Long name\t\t: Users\\\xc5\x81ukasz \xe4\xb8\xad\xe6\x96\x87\\app.exe"}) {
    EXPECT_NE(unicode.text.find(want), std::string::npos) << want << " in\n" << unicode.text;
  }
}
#endif

}  // namespace
}  // namespace kvln::mslnk
