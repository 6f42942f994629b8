// Removing an installation: the entry a run registers, what it keeps, and
// -uninstall taking away what the run put in place and nothing else.
#include "cmds/installer/uninstall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/start_menu.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::Exists;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

std::string NestedPackage() {
  ZipBuilder builder = PackageBuilder();
  builder.Add({.name = "locales/en.pak", .content = "en"});
  builder.Add({.name = "locales/de.pak", .content = "de"});
  builder.Add({.name = "resources/icons/app.ico", .content = "icon"});
  return builder.Finish();
}

// A user session on which the browser can be installed and removed; the
// user's own browsing data lies in the profile from the start.
struct Machine {
  Machine() : session(tmp) {
    target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
    profile_data = JoinPath({tmp.path(), "roaming", "kvln-ai-browser", "Default", "History"});
    WriteFileOrDie(profile_data, "the user's history");
    package = tmp.Sub("package.zip");
    WriteFileOrDie(package, NestedPackage());
    session.toolkit.yes_no_answer = true;
  }

  std::string Snapshot() const {
    return MachineSnapshot({tmp.Sub("local"), tmp.Sub("roaming"), tmp.Sub("home")},
                           InstallerStateFolder(session.env));
  }

  Error Install() {
    OpenDialogs dialogs;
    return runMain(session.env, {"", TestExtensionUpdateUrl(), package, target}, dialogs);
  }

  Error Uninstall(Removal& removal) {
    OpenDialogs dialogs;
    return uninstallMain(session.env, {"", "", "", target}, dialogs, removal);
  }

  std::vector<std::string> Boxes() const {
    std::vector<std::string> boxes;
    for (const std::string& line : session.toolkit.log()) {
      if (line.find("-box ") != std::string::npos) boxes.push_back(line);
    }
    return boxes;
  }

  TempDir tmp;
  Session session;
  std::string target;
  std::string profile_data;
  std::string package;
};

std::optional<registry::Value> EntryValue(const std::string& name) {
  Result<std::optional<registry::Value>> value = registry::ReadValue(kUninstallKey, name);
  EXPECT_TRUE(value.ok()) << value.error().message();
  return value.ok() ? *value : std::nullopt;
}

TEST(UninstallTest, TheInstalledFilesListReadsBackAndRefusesAnythingElse) {
  const std::vector<InstalledFile> files = {{"a.exe", 10}, {"dir/sub/b c.txt", 0}};
  Result<std::vector<InstalledFile>> back = ParseInstalledFiles(EncodeInstalledFiles(files));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, files);
  const std::string header = EncodeInstalledFiles({});
  for (const std::string& text :
       {std::string(), std::string("kvln-installed-files 2\n"), header + "10\n", header + "x\ta\n",
        header + "10\t\n", header + "10\ta", header + "10\ta\\b\n",
        header + "12345678901234567890\ta\n"}) {
    EXPECT_FALSE(ParseInstalledFiles(text).ok()) << text;
  }
}

// Install, then remove: the machine is as it was before the install but for
// the user's browsing data in the profile (there before, and made after the
// install), which stays; the entry told where everything was.
TEST(UninstallTest, InstallThenUninstallGivesTheMachineBack) {
  Machine machine;
  const std::string before = machine.Snapshot();
  ASSERT_TRUE(machine.Install().ok());

  const std::string kept =
      JoinPath({machine.tmp.path(), "local", kProductFolder, "installer", kKeptInstallerFile});
  EXPECT_EQ(ReadFileOrMissing(kept), "the installer");
  EXPECT_EQ(EntryValue("DisplayName"), registry::Value::String("KVAD AI Browser"));
  EXPECT_EQ(EntryValue("Publisher"), registry::Value::String("KVAD"));
  EXPECT_EQ(EntryValue("DisplayVersion"), registry::Value::String(kVersion));
  EXPECT_EQ(EntryValue("InstallLocation"), registry::Value::String(machine.target));
  EXPECT_EQ(EntryValue("DisplayIcon"),
            registry::Value::String(JoinPath({machine.target, kBrowserProgram})));
  EXPECT_EQ(EntryValue("UninstallString"), registry::Value::String("\"" + kept + "\" -uninstall"));
  EXPECT_EQ(EntryValue("QuietUninstallString"),
            registry::Value::String("\"" + kept + "\" -uninstall -silent"));
  EXPECT_EQ(EntryValue("NoModify"), registry::Value::Dword(1));
  EXPECT_EQ(EntryValue("NoRepair"), registry::Value::Dword(1));
  // Each of the six files, rounded up to a KiB in all.
  EXPECT_EQ(EntryValue("EstimatedSize"), registry::Value::Dword(1));
  EXPECT_EQ(EntryValue("InstallDate")->text.size(), 8u);
  EXPECT_EQ(RecordedTarget(), machine.target);
  const std::string menu_entry = JoinPath({machine.session.start_menu, kStartMenuEntryFile});
  EXPECT_EQ(ReadFileOrMissing(menu_entry),
            StartMenuEntryBytes(JoinPath({machine.target, kBrowserProgram})).value());

  const std::string cookies =
      JoinPath({machine.tmp.path(), "roaming", "kvln-ai-browser", "Default", "Cookies"});
  WriteFileOrDie(cookies, "the user's cookies");
  Removal removal;
  const Error err = machine.Uninstall(removal);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(removal.kept.empty());
  ASSERT_TRUE(fs::Remove(cookies).ok());
  EXPECT_EQ(machine.Snapshot(), before);
  EXPECT_EQ(ReadFileOrMissing(machine.profile_data), "the user's history");
  EXPECT_EQ(RecordedTarget(), "");
}

// Started from the kept installer, as the entry's UninstallString starts it:
// the kept copy goes too, once the removal is final.
TEST(UninstallTest, ARemovalStartedFromTheKeptCopyRemovesIt) {
  Machine machine;
  const std::string before = machine.Snapshot();
  ASSERT_TRUE(machine.Install().ok());
  const std::string kept = PlacesFor(machine.session.env, machine.target).kept_installer;
  machine.session.env.program_file = [&] { return Result<std::string>(kept); };
  ASSERT_EQ(Main({"-uninstall", "-silent"}, machine.session.env), 0);
  EXPECT_EQ(machine.Snapshot(), before);
}

#ifndef _WIN32
// The desktop entry quotes the program as its Exec key asks: reserved
// characters escaped in double quotes, "%" doubled, then every backslash
// doubled for the file's string value.
TEST(UninstallTest, TheDesktopEntryQuotesTheProgram) {
  Result<std::string> entry = StartMenuEntryBytes("/opt/a b/$x`\"100%\\.exe");
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->find("\nExec=\"/opt/a b/\\\\$x\\\\`\\\\\"100%%\\\\\\\\.exe\"\n"),
            std::string::npos)
      << *entry;
  EXPECT_FALSE(StartMenuEntryBytes("/opt/a\nExec=evil").ok());
}
#endif

// The fault table: the removal fails at each of its changes in turn; every
// time the installation is whole and working, and the last try removes it.
TEST(UninstallTest, AFailureAtEveryChangeLeavesTheInstallationWhole) {
  Machine machine;
  ASSERT_TRUE(machine.Install().ok());
  const std::string installed = machine.Snapshot();
  int changes = 0;
  for (int fail_at = 0;; ++fail_at) {
    int seen = 0;
    machine.session.env.journal_seams.before_change = [&](const Change&) {
      return seen++ == fail_at ? Error("injected fault") : Error();
    };
    Removal removal;
    const Error err = machine.Uninstall(removal);
    if (err.ok()) {
      changes = seen;
      break;
    }
    EXPECT_NE(err.message().find("injected fault"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("could not undo"), std::string::npos) << err.message();
    ASSERT_EQ(machine.Snapshot(), installed) << "failed at change " << fail_at;
  }
  // The browser folder, the two extensions (no checksum file was made), the
  // host value, the shortcut and the programs menu entry, the entry's eleven
  // values, the list and the kept installer.
  EXPECT_EQ(changes, 19);
  EXPECT_FALSE(Exists(machine.target));
  // Installed again, as a working installation would be.
  machine.session.env.journal_seams.before_change = nullptr;
  ASSERT_TRUE(machine.Install().ok());
  EXPECT_EQ(machine.Snapshot(), installed);
}

// A user's files in the install folder stay with the folders on their way;
// everything of ours goes, and the final box names what was kept. A file of
// ours that the user changed is the user's now.
TEST(UninstallTest, AUsersFilesInTheTargetAreKeptAndNamed) {
  Machine machine;
  ASSERT_TRUE(machine.Install().ok());
  WriteFileOrDie(JoinPath({machine.target, "notes.txt"}), "mine");
  WriteFileOrDie(JoinPath({machine.target, "resources", "icons", "custom.ico"}), "mine too");
  WriteFileOrDie(JoinPath({machine.target, "locales", "de.pak"}), "changed by the user");

  ASSERT_EQ(Main({"-uninstall", "-target", machine.target}, machine.session.env), 0);
  EXPECT_EQ(testing::ListTree(machine.target, true),
            (std::vector<std::string>{"locales/", "locales/de.pak=changed by the user",
                                      "notes.txt=mine", "resources/", "resources/icons/",
                                      "resources/icons/custom.ico=mine too"}));
  const std::vector<std::string> boxes = machine.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0],
            "yes-no-box \"KVAD AI Browser Installer\" \"Remove KVAD AI Browser and its extensions? "
            "Your browsing data is kept.\"");
  EXPECT_EQ(boxes[1],
            "info-box \"KVAD AI Browser Installer\" \"KVAD AI Browser was removed.\n\n"
            "Kept in " +
                machine.target +
                ", as the installation did not put them there:\nlocales/de.pak\n"
                "notes.txt\nresources/icons/custom.ico\"");
  EXPECT_FALSE(registry::KeyExists(kUninstallKey).value());
}

// A target that is not an installation is refused and nothing is removed,
// whether the entry names it or -target does.
TEST(UninstallTest, ATargetThatIsNotAnInstallationIsRefused) {
  struct Case {
    std::string label;
    std::string target;  // relative to the scratch folder
    std::vector<std::string> files;
    std::string error;
  };
  const Case cases[] = {
      {"one mark only", "apps/one", {"kvln-ai-browser.exe"}, "it is not a KVAD AI Browser"},
      {"a user's folder",
       "home/Documents",
       {"kvln-ai-browser.exe", "letter.txt"},
       "refusing to remove"},
      {"the home folder", "home", {}, "it is or holds"},
  };
  for (const Case& c : cases) {
    Machine machine;
    ASSERT_TRUE(machine.Install().ok());
    const std::string target = machine.tmp.Sub(c.target);
    for (const std::string& file : c.files) WriteFileOrDie(JoinPath({target, file}), "x");
    const std::string before = machine.Snapshot();
    EXPECT_EQ(Main({"-uninstall", "-target", target}, machine.session.env), 1) << c.label;
    EXPECT_EQ(machine.Snapshot(), before) << c.label;
    ASSERT_EQ(machine.session.errors.size(), 1u) << c.label;
    EXPECT_NE(machine.session.errors[0].find(c.error), std::string::npos)
        << c.label << ": " << machine.session.errors[0];
    EXPECT_EQ(machine.Boxes().size(), 1u) << c.label;  // the error box alone
  }
}

// The outcomes of -uninstall through the entry: nothing installed, the user
// saying No, a console that cannot ask, -silent, and the default target
// taken from the entry.
TEST(UninstallTest, EntryOutcomes) {
  {
    Machine machine;
    const std::string before = machine.Snapshot();
    EXPECT_EQ(Main({"-uninstall"}, machine.session.env), 1);
    EXPECT_EQ(machine.session.errors, std::vector<std::string>{"KVAD AI Browser is not installed"});
    EXPECT_EQ(machine.Boxes(), std::vector<std::string>{"error-box \"KVAD AI Browser Installer\" "
                                                        "\"KVAD AI Browser is not installed\""});
    EXPECT_EQ(machine.Snapshot(), before);
  }
  struct Case {
    std::string label;
    std::optional<bool> answer;
    std::vector<std::string> args;
    int status;
    bool removed;
  };
  const Case cases[] = {
      {"yes, the entry's target", true, {"-uninstall"}, 0, true},
      {"no", false, {"-uninstall"}, 0, false},
      {"no box can ask", std::nullopt, {"-uninstall"}, 1, false},
      {"-silent", std::nullopt, {"-uninstall", "-silent"}, 0, true},
  };
  for (const Case& c : cases) {
    Machine machine;
    // Elsewhere than the default: the entry says where.
    machine.target = machine.tmp.Sub("apps/browser");
    ASSERT_TRUE(machine.Install().ok());
    const std::string installed = machine.Snapshot();
    machine.session.toolkit.yes_no_answer = c.answer;
    EXPECT_EQ(Main(c.args, machine.session.env), c.status) << c.label;
    EXPECT_EQ(Exists(machine.target), !c.removed) << c.label;
    if (!c.removed) {
      EXPECT_EQ(machine.Snapshot(), installed) << c.label;
    }
    EXPECT_EQ(ReadFileOrMissing(machine.profile_data), "the user's history") << c.label;
  }
}

}  // namespace
}  // namespace kvln::installer
