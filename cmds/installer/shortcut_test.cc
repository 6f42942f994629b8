#include <gtest/gtest.h>

#include "cmds/installer/test_session.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

#ifdef _WIN32
TEST(DesktopFolderTest, TheShellsDesktop) {
  TempDir tmp;
  Session session(tmp);
  auto desktop = DesktopFolder(session.env);
  ASSERT_TRUE(desktop.ok()) << desktop.error().message();
  auto info = fs::Stat(*desktop);
  ASSERT_TRUE(info.ok()) << *desktop << ": " << info.error().message();
  EXPECT_TRUE(info->is_dir()) << *desktop;
}
#else
TEST(DesktopFolderTest, UserDirsOrHome) {
  TempDir tmp;
  const std::string home = tmp.Sub("home");
  const std::string config = tmp.Sub("config");
  struct Case {
    std::string label;
    std::string xdg_config_home;  // "" leaves it unset
    std::string file;             // user-dirs.dirs content; "" writes none
    std::string want;
  };
  const Case cases[] = {
      {"no file", "", "", JoinPath({home, "Desktop"})},
      {"home-relative", "",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       JoinPath({home, "Schreibtisch"})},
      {"absolute, indented, last one wins", "",
       "XDG_DESKTOP_DIR=\"$HOME/first\"\n  XDG_DESKTOP_DIR = \"/srv/desk top\"\n", "/srv/desk top"},
      {"escapes", "", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n",
       JoinPath({home, "My \"Desk\""})},
      {"home itself", "", "XDG_DESKTOP_DIR=\"$HOME/\"\n", home},
      {"relative value ignored", "", "XDG_DESKTOP_DIR=\"desk\"\n", JoinPath({home, "Desktop"})},
      {"$HOMEX is no expansion", "", "XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", JoinPath({home, "Desktop"})},
      {"unquoted ignored", "", "XDG_DESKTOP_DIR=/srv/x\n", JoinPath({home, "Desktop"})},
      {"another name", "", "XDG_DESKTOP_DIRS=\"/srv/x\"\n", JoinPath({home, "Desktop"})},
      {"XDG_CONFIG_HOME", config, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", JoinPath({home, "Bureau"})},
  };
  for (const Case& c : cases) {
    TempDir case_tmp;
    Session session(case_tmp);
    session.variables["HOME"] = home;
    session.variables["XDG_CONFIG_HOME"] = c.xdg_config_home;
    const std::string folder = c.xdg_config_home.empty() ? JoinPath({home, ".config"}) : config;
    ASSERT_TRUE(fs::RemoveTree(folder).ok());
    if (!c.file.empty()) WriteFileOrDie(JoinPath({folder, "user-dirs.dirs"}), c.file);
    // A file in the other place must not be read.
    if (!c.xdg_config_home.empty()) {
      WriteFileOrDie(JoinPath({home, ".config", "user-dirs.dirs"}), "XDG_DESKTOP_DIR=\"/wrong\"\n");
    }
    auto desktop = DesktopFolder(session.env);
    ASSERT_TRUE(desktop.ok()) << c.label << ": " << desktop.error().message();
    EXPECT_EQ(*desktop, c.want) << c.label;
    ASSERT_TRUE(fs::RemoveTree(JoinPath({home, ".config"})).ok());
  }
}

TEST(DesktopFolderTest, WithoutHome) {
  TempDir tmp;
  Session session(tmp);
  session.variables["HOME"] = "";
  EXPECT_FALSE(DesktopFolder(session.env).ok());

  session.variables["XDG_CONFIG_HOME"] = tmp.path();
  WriteFileOrDie(tmp.Sub("user-dirs.dirs"), "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  auto desktop = DesktopFolder(session.env);
  ASSERT_TRUE(desktop.ok()) << desktop.error().message();
  EXPECT_EQ(*desktop, "/srv/desk");
  // "$HOME" cannot be expanded without a home.
  WriteFileOrDie(tmp.Sub("user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_FALSE(DesktopFolder(session.env).ok());
}
#endif

}  // namespace
}  // namespace kvln::installer
