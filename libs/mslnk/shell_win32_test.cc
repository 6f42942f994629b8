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
  // A program in a folder with a space and non-ASCII letters, as an installed
  // program under a user's profile may be: inside the ANSI code page
  // (Windows-1252 here), and outside it, as a user name in another script is.
  for (const char* name : {"Caf\xc3\xa9 app", "\xc5\x81ukasz \xe4\xb8\xad\xe6\x96\x87",
                           "\xd0\x9e\xd0\xbb\xd1\x8f \xf0\x9f\x98\x80"}) {
    SCOPED_TRACE(name);
    kvln::testing::TempDir tmp;
    const std::string folder = JoinPath({tmp.path(), name});
    ASSERT_TRUE(fs::MakeDir(folder, 0755).ok());
    const std::string target = JoinPath({folder, "kvln-ai-browser.exe"});
    kvln::testing::WriteFileOrDie(target, "MZ");
    const std::string link = JoinPath({tmp.path(), "KVAD AI Browser.lnk"});

    ASSERT_TRUE(LinkFile(target, link).ok());
    auto resolved = testing::ResolveWithShell(link);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message();
    EXPECT_EQ(*resolved, target);
  }
}

TEST(ShellReadsLinkTest, DesktopFolderIsReported) {
  auto desktop = testing::ShellDesktopFolder();
  ASSERT_TRUE(desktop.ok()) << desktop.error().message();
  EXPECT_FALSE(desktop->empty());
}

}  // namespace
}  // namespace kvln::mslnk
