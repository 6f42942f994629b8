/*
 * Runs the shortcut phase alone inside temporary folders and checks the link bytes it leaves on
 * the desktop, the errors it reports, and how the desktop and XDG folders are looked up. The phase
 * tests put a Session on a TempDir, pass an install folder through RunShortcutPhase and, where a
 * link is expected, examine what then lies in session.desktop. The lookup tests skip the phase:
 * they change session.variables first, then call the folder functions with session.env, so the
 * order of those two steps matters. Windows and native builds compile different sets of tests
 * after the common ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cmds/installer/run.h"
#include "cmds/installer/test_session.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/mslnk/mslnk.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"
#ifdef _WIN32
#include "libs/mslnk/testing/shell_resolve.h"
#endif

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

// Runs the shortcut phase alone for `target` (absolute, as the run gives it).
Error RunShortcutPhase(Session& session, const std::string& target) {
  // Only the target is named, so the other options keep their defaults.
  const RunOptions options{.target = target};
  OpenDialogs dialogs;
  // The target need not exist.
  return RunOnePhase(session.env, options, dialogs, shortcutPhase);
}

// The phase gets its bytes from the same library, so a match shows that the right target was
// chosen and the file written whole; the format itself is left to the tests that use the shell or
// lnkinfo. A failed record comes back as its message in angle brackets, which cannot equal a link,
// whose first byte is 4C hex ("L"), and so appears in the test's output.
std::string ExpectedLink(const std::string& target) {
  // The program's name is spelled out instead of taken from kBrowserProgram, so changing that
  // constant makes the comparisons fail.
  auto link = mslnk::LinkRecord(JoinPath({target, "kvln-ai-browser.exe"}));
  if (!link.ok()) return "<" + link.error().message() + ">";
  const std::vector<uint8_t> bytes = link->Bytes();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ShortcutPhaseTest, ReplacesTheShortcutOnTheDesktop) {
  TempDir tmp;
  Session session(tmp);
  // The package held no program: the shortcut is written all the same.
  const std::string target = JoinPath({tmp.path(), "Programs", "kvln-ai-browser"});
  const std::string shortcut = JoinPath({session.desktop, "KVAD AI Browser.lnk"});
  // The old content is a run of one letter: if a shorter link were written over it in place, a
  // tail of "o" would remain and the bytes would differ.
  WriteFileOrDie(shortcut, std::string(1000, 'o'));

  const Error err = RunShortcutPhase(session, target);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrMissing(shortcut), ExpectedLink(target));
  auto entries = fs::ReadDir(session.desktop);
  ASSERT_TRUE(entries.ok());
  // One entry means that neither the new file made beside the shortcut nor the old one set aside
  // outlives the run.
  EXPECT_EQ(entries->size(), 1u);
}

// A link planted at the shortcut's name is replaced by the shortcut; the
// user's file it led to keeps its bytes.
TEST(ShortcutPhaseTest, ALinkAtTheShortcutIsReplacedNotWrittenThrough) {
  TempDir tmp;
  Session session(tmp);
  const std::string target = JoinPath({tmp.path(), "Programs", "kvln-ai-browser"});
  const std::string shortcut = JoinPath({session.desktop, "KVAD AI Browser.lnk"});
  const std::string users_file = JoinPath({tmp.path(), "photo.jpg"});
  WriteFileOrDie(users_file, "mine");
  const Error made = testing::MakeHostLink(users_file, shortcut);
  // An Error is true when it holds a failure, so a host that cannot make the link skips the test.
  if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();
  const Error err = RunShortcutPhase(session, target);
  ASSERT_TRUE(err.ok()) << err.message();
  // Reading the shortcut would give the expected bytes even if the phase had written through the
  // link; only this check tells the two apart.
  EXPECT_EQ(ReadFileOrMissing(users_file), "mine");
  EXPECT_EQ(ReadFileOrMissing(shortcut), ExpectedLink(target));
}

// The three failures share one session and depend on their order: the desktop is removed, made
// again empty, and then its lookup is replaced.
TEST(ShortcutPhaseTest, Failures) {
  TempDir tmp;
  Session session(tmp);
  const std::string target = JoinPath({tmp.path(), "app"});

  ASSERT_TRUE(fs::RemoveTree(session.desktop).ok());
  Error err = RunShortcutPhase(session, target);
  const std::string shortcut = JoinPath({session.desktop, "KVAD AI Browser.lnk"});
  // rfind from position 0 can match only at the start, so this compares a prefix and leaves open
  // the rest of the temporary name and the system's reason.
  EXPECT_EQ(err.message().rfind("Failed to create lnk file: create " + shortcut + ".kvln-new-", 0),
            0u)
      << err.message();
  // The code must survive the wrapping with %w, since callers choose by code and not by text.
  EXPECT_TRUE(HasCode(err, ErrorCode::kNotFound)) << err.message();

  // A target the code page cannot hold: no shortcut, and the run says why.
  ASSERT_TRUE(fs::MakeDir(session.desktop, 0755).ok());
  // The length 2 is needed: without it the string would end at the zero byte and the target would
  // stay a valid one.
  err = RunShortcutPhase(session, target + std::string("\0x", 2));
  EXPECT_EQ(err.message(), "Failed to create lnk file: name holds a zero byte");
  EXPECT_FALSE(fs::Stat(shortcut).ok());

  const Error lookup("no desktop here");
  // The lambda holds `lookup` by reference, so `lookup` must live until the last run that calls
  // it.
  session.env.desktop_folder = [&] { return Result<std::string>(lookup); };
  err = RunShortcutPhase(session, target);
  EXPECT_EQ(err.message(), "Failed to get desktop path: no desktop here");
  // Checks that the lookup's own error is in the chain, beyond its text being repeated in the
  // message.
  EXPECT_TRUE(Is(err, lookup));
}

#ifdef _WIN32
// The shell of the system finds the browser program through the shortcut.
TEST(ShortcutPhaseTest, TheShellResolvesTheShortcut) {
  TempDir tmp;
  Session session(tmp);
  const std::string target = JoinPath({tmp.path(), "Programs", "kvln-ai-browser"});
  // The phase would write the link without this file; it is here for the shell to find.
  WriteFileOrDie(JoinPath({target, "kvln-ai-browser.exe"}), "MZ");
  ASSERT_TRUE(RunShortcutPhase(session, target).ok());
  auto resolved =
      mslnk::testing::ResolveWithShell(JoinPath({session.desktop, "KVAD AI Browser.lnk"}));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(*resolved, JoinPath({target, "kvln-ai-browser.exe"}));
}
#else
// With no desktop path the phase returns at its first check, before it writes the shortcut or the
// menu entry.
TEST(ShortcutPhaseTest, FailsWithoutAnyDesktop) {
  TempDir tmp;
  Session session(tmp);
  session.variables["HOME"] = "";
  const Error err = RunShortcutPhase(session, "/opt/app");
  EXPECT_EQ(err.message().rfind("Failed to get desktop path: ", 0), 0u) << err.message();
}

// An independent reader of the format takes the installer's shortcut apart.
TEST(ShortcutPhaseTest, LnkinfoReadsTheShortcut) {
  if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lnkinfo";
  TempDir tmp;
  Session session(tmp);
  // A native target has no drive: all of it is the one name.
  ASSERT_TRUE(RunShortcutPhase(session, "/home/ann/.local/share/Programs/kvln-ai-browser").ok());
  const std::string out_file = tmp.Sub("lnkinfo.out");
  // The quotes keep the spaces in the shortcut's name within one argument. Both output streams go
  // to the file, so a failure can show what the tool said.
  const std::string command = "lnkinfo '" + JoinPath({session.desktop, "KVAD AI Browser.lnk"}) +
                              "' >'" + out_file + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFileOrMissing(out_file);
  const std::string out = ReadFileOrMissing(out_file);
  for (const char* want : {"Volume name\t\t: C:\\",
                           "Name\t\t\t: /home/ann/.local/share/Programs/kvln-ai-browser/"
                           "kvln-ai-browser.exe"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  }
}
#endif

#ifdef _WIN32
// The desktop's place differs between machines, so the test asks only that the answer is an
// existing folder.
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
  // The contents are escaped once more for C++: in "escapes" the file itself reads "$HOME/My
  // \"Desk\"", which must give the folder My "Desk" below home. A line that is turned down leaves
  // the default, Desktop below home.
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
    // An empty value stands for an unset one, so the lookup must go on to .config below HOME.
    session.variables["XDG_CONFIG_HOME"] = c.xdg_config_home;
    const std::string folder = c.xdg_config_home.empty() ? JoinPath({home, ".config"}) : config;
    // home and config are shared by the cases, unlike the session, so a file from an earlier case
    // must go before this one looks.
    ASSERT_TRUE(fs::RemoveTree(folder).ok());
    if (!c.file.empty()) WriteFileOrDie(JoinPath({folder, "user-dirs.dirs"}), c.file);
    // A file in the other place must not be read.
    if (!c.xdg_config_home.empty()) {
      WriteFileOrDie(JoinPath({home, ".config", "user-dirs.dirs"}), "XDG_DESKTOP_DIR=\"/wrong\"\n");
    }
    auto desktop = DesktopFolder(session.env);
    ASSERT_TRUE(desktop.ok()) << c.label << ": " << desktop.error().message();
    EXPECT_EQ(*desktop, c.want) << c.label;
    // The first case writes nothing here, so this relies on RemoveTree succeeding for a missing
    // folder.
    ASSERT_TRUE(fs::RemoveTree(JoinPath({home, ".config"})).ok());
  }
}

TEST(DesktopFolderTest, WithoutHome) {
  TempDir tmp;
  Session session(tmp);
  session.variables["HOME"] = "";
  EXPECT_FALSE(DesktopFolder(session.env).ok());

  // HOME is still empty: XDG_CONFIG_HOME alone leads to the file, and an absolute value in it
  // needs no home.
  session.variables["XDG_CONFIG_HOME"] = tmp.path();
  WriteFileOrDie(tmp.Sub("user-dirs.dirs"), "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  auto desktop = DesktopFolder(session.env);
  ASSERT_TRUE(desktop.ok()) << desktop.error().message();
  EXPECT_EQ(*desktop, "/srv/desk");
  // "$HOME" cannot be expanded without a home.
  WriteFileOrDie(tmp.Sub("user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  // The lookup must fail here, not return a path with the home part missing or left as text.
  EXPECT_FALSE(DesktopFolder(session.env).ok());
}

// A relative XDG folder would name another place from every working folder:
// the run's lock and journal among them. It is ignored, as the XDG rules say.
TEST(UserFoldersTest, RelativeXdgFoldersAreIgnored) {
  TempDir tmp;
  Session session(tmp);
  session.variables["HOME"] = tmp.Sub("home");
  // Emptied, as APPDATA is below, so that the answers can come only from the XDG variables and
  // HOME.
  session.variables["LOCALAPPDATA"] = "";
  session.variables["APPDATA"] = "";
  for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    session.variables[name] = "relative/state";
  }
  EXPECT_EQ(StateFolder(session.env), JoinPath({tmp.Sub("home"), ".local/state"}));
  EXPECT_EQ(LocalAppDataFolder(session.env), JoinPath({tmp.Sub("home"), ".local/share"}));
  EXPECT_EQ(RoamingAppDataFolder(session.env), JoinPath({tmp.Sub("home"), ".config"}));
  // An absolute value is taken as it stands, which shows that the relative spelling was turned
  // down above and not the variable.
  session.variables["XDG_STATE_HOME"] = tmp.Sub("state");
  EXPECT_EQ(StateFolder(session.env), tmp.Sub("state"));
}
#endif

}  // namespace
}  // namespace kvln::installer
