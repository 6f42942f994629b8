#include "libs/mslnk/shllink.h"

#include <gtest/gtest.h>

#include "libs/base/path.h"
#include "libs/mslnk/testing/hex.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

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
TEST(ShellLinkTest, SaveReportsAFailedWrite) {
  // A device that accepts the open and refuses every write.
  if (!fs::Stat("/dev/full").ok()) GTEST_SKIP() << "no /dev/full";
  const Error err = ShellLink().Save("/dev/full");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("write /dev/full: ", 0), 0u) << err.message();
}
#endif

}  // namespace
}  // namespace kvln::mslnk
