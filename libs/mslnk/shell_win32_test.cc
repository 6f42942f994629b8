// The system's shell reads what our writer writes (Windows, under Wine in
// the tests).
#include <gtest/gtest.h>

#include "libs/base/path.h"
#include "libs/mslnk/mslnk.h"
#include "libs/mslnk/testing/shell_resolve.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::mslnk {
namespace {

TEST(ShellReadsLinkTest, IDListLeadsToTheTarget) {
  kvln::testing::TempDir tmp;
  // A program in a folder with a space and a non-ASCII letter, as an
  // installed program under a user's profile may be.
  const std::string folder = JoinPath({tmp.path(), "Caf\xc3\xa9 app"});
  ASSERT_TRUE(fs::MakeDir(folder, 0755).ok());
  const std::string target = JoinPath({folder, "kvln-ai-browser.exe"});
  kvln::testing::WriteFileOrDie(target, "MZ");
  const std::string link = JoinPath({tmp.path(), "KVAD AI Browser.lnk"});

  ASSERT_TRUE(LinkFile(target, link).ok());
  auto resolved = testing::ResolveWithShell(link);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(*resolved, target);
}

TEST(ShellReadsLinkTest, DesktopFolderIsReported) {
  auto desktop = testing::ShellDesktopFolder();
  ASSERT_TRUE(desktop.ok()) << desktop.error().message();
  EXPECT_FALSE(desktop->empty());
}

}  // namespace
}  // namespace kvln::mslnk
