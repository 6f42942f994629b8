#include "libs/mslnk/shllink.h"

#include <gtest/gtest.h>

#include "libs/base/path.h"
#include "libs/mslnk/testing/hex.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"
#ifndef _WIN32
#include "libs/platform/testing/file_size_limit.h"
#endif

namespace kvln::mslnk {
namespace {

using testing::BytesOf;
using testing::Hex;
using testing::ToHex;

// The 76 header bytes and the 4 bytes of an empty ID list, as every record
// starts.
std::vector<uint8_t> EmptyRecordStart() {
  std::vector<uint8_t> out = Header().Bytes();
  out.insert(out.end(), 4, 0);
  return out;
}

TEST(ShellLinkTest, SectionsInOrderWithoutLinkInfoOrTerminalBlock) {
  ShellLink link;
  EXPECT_EQ(ToHex(link.Bytes()), ToHex(EmptyRecordStart()));

  // Written although no flag asks for it, and in table order.
  link.StringData.Entries["IconLocation"] = BytesOf("icon");
  link.StringData.Entries["NameString"] = BytesOf("name");
  link.StringData.Entries["WorkingDir"] = {};
  link.StringData.Entries["Comment"] = BytesOf("never");
  link.LinkInfo.LinkInfoSize = {0x1C, 0, 0, 0};
  link.LinkInfo.LocalBasePath = BytesOf("never");
  link.ExtraData = Hex("0A 00 00 00 FF EE");

  std::vector<uint8_t> want = EmptyRecordStart();
  for (const std::vector<uint8_t>& part : {BytesOf("nameicon"), Hex("0A 00 00 00 FF EE")}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(ToHex(link.Bytes()), ToHex(want));
}

TEST(ShellLinkTest, StringDataAlone) {
  StringData strings;
  EXPECT_TRUE(strings.Bytes().empty());
  strings.Entries["CommandLineArguments"] = Hex("02 00 2D 00 78 00");
  strings.Entries["RelativePath"] = Hex("01 00 61 00");
  EXPECT_EQ(ToHex(strings.Bytes()), "01 00 61 00 02 00 2D 00 78 00");
}

TEST(ShellLinkTest, SaveReplacesAnExistingFile) {
  kvln::testing::TempDir tmp;
  const std::string path = tmp.Sub("x.lnk");
  kvln::testing::WriteFileOrDie(path, std::string(4096, 'z'));
  ShellLink link;
  link.ExtraData = BytesOf("tail");
  ASSERT_TRUE(link.Save(path).ok());
  const std::vector<uint8_t> bytes = link.Bytes();
  EXPECT_EQ(kvln::testing::ReadFileOrMissing(path), std::string(bytes.begin(), bytes.end()));
  // Not made read-only: a second run can replace it.
  ASSERT_TRUE(link.Save(path).ok());
}

TEST(ShellLinkTest, SaveIntoAMissingFolderCreatesNothing) {
  kvln::testing::TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "missing", "x.lnk"});
  const Error err = ShellLink().Save(path);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(HasCode(err, ErrorCode::kNotFound)) << err.message();
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_FALSE(fs::Stat(JoinPath({tmp.path(), "missing"})).ok());
}

#ifndef _WIN32
// A write cut short (a file-size limit, as a full disk) is reported and
// leaves the previous shortcut whole.
TEST(ShellLinkTest, SaveReportsAFailedWriteAndKeepsThePreviousFile) {
  kvln::testing::TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "app.lnk"});
  kvln::testing::WriteFileOrDie(path, "previous");
  Error err;
  {
    kvln::testing::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.active());
    err = ShellLink().Save(path);
  }
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("write " + path + ".kvln-tmp-", 0), 0u) << err.message();
  EXPECT_EQ(kvln::testing::ReadFileOrMissing(path), "previous");
}

// A device at the name is refused, never replaced.
TEST(ShellLinkTest, SaveRefusesADevice) {
  if (!fs::Stat("/dev/null").ok()) GTEST_SKIP() << "no /dev/null";
  const Error err = ShellLink().Save("/dev/null");
  EXPECT_TRUE(HasCode(err, ErrorCode::kInvalidArgument)) << err.message();
  EXPECT_EQ(fs::Lstat("/dev/null")->type, fs::FileType::kOther);
}
#endif

}  // namespace
}  // namespace kvln::mslnk
