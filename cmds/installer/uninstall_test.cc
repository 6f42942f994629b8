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

// A record names its folder, whatever bytes the folder's name holds; the
// earlier version's list reads as a record of no folder.
TEST(UninstallTest, TheRecordReadsBackAndRefusesAnythingElse) {
  const std::vector<InstalledFile> files = {{"a.exe", 10}, {"dir/sub/b c.txt", 0}};
  const std::string folder = "/opt/a\tb\n%c";
  Result<std::string> text = EncodeRecord(folder, files);
  ASSERT_TRUE(text.ok()) << text.error().message();
  Result<InstallRecord> back = ParseRecord(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->folder, folder);
  EXPECT_EQ(back->files, files);
  Result<InstallRecord> legacy = ParseRecord("kvln-installed-files 1\n10\ta.exe\n");
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_EQ(legacy->folder, "");
  EXPECT_EQ(legacy->files, (std::vector<InstalledFile>{{"a.exe", 10}}));

  const std::string header = EncodeRecord("/opt/a", {}).value();
  for (const std::string& bad :
       {std::string(), std::string("kvln-installed-files 2\n"),
        std::string("kvln-installed-files 2\t\n"), std::string("kvln-installed-files 2\t%0\n"),
        std::string("kvln-installed-files 3\t/opt/a\n"), header + "10\n", header + "x\ta\n",
        header + "10\t\n", header + "10\ta", header + "10\ta\\b\n",
        header + "12345678901234567890\ta\n"}) {
    EXPECT_FALSE(ParseRecord(bad).ok()) << bad;
  }
  EXPECT_TRUE(IsRecordFileName(RecordFileName("/opt/a")));
  EXPECT_NE(RecordFileName("/opt/a"), RecordFileName("/opt/b"));
  for (const std::string name : {"installed-files", "installed-files-0123456789abcdeF",
                                 "installed-files-0123456789abcde", "x-0123456789abcdef"}) {
    EXPECT_FALSE(IsRecordFileName(name)) << name;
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
  // host value, the shortcut and the programs menu entry, the record, the
  // entry's eleven values and the kept installer; then the levels to remove
  // once empty: the folders above the install folder, the extensions, the
  // programs menu entry (three natively, two in the test's Windows menu) and
  // the kept installer, and the nine registry keys above the host's value
  // and the entry.
#ifdef _WIN32
  EXPECT_EQ(changes, 19 + 7 + 9);
#else
  EXPECT_EQ(changes, 19 + 8 + 9);
#endif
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

// Two install folders on one user session: A at the default folder, B
// elsewhere, each with files of the user's. Whatever the order, an
// uninstall of one folder takes exactly that folder's package files; the
// user's stay; the per-user pieces (entry, host registration, extensions,
// shortcut, kept installer) go with the folder they name: the last
// installed one.
TEST(UninstallTest, TwoInstallFoldersKeepTheirOwnRecords) {
  struct Step {
    std::vector<std::string> args;  // "A" and "B" stand for the folders
    int status;
  };
  struct Story {
    std::string label;
    std::vector<Step> steps;
    // What is left of each folder after the steps, as ListTree gives it.
    std::vector<std::string> a_left, b_left;
    // The folder the per-user pieces still name ("" for none left).
    std::string pieces;
  };
  const std::vector<std::string> a_user = {"notes.txt=A's notes", "saved/",
                                           "saved/page.html=A's page"};
  const std::vector<std::string> b_user = {"notes.txt=B's notes", "saved/",
                                           "saved/page.html=B's page"};
  const Story stories[] = {
      {"B named", {{{"-target", "B"}, 0}, {{"-target", "A"}, 0}}, a_user, b_user, ""},
      {"A named first", {{{"-target", "A"}, 0}}, a_user, {}, "B"},
      {"A named, then the entry's", {{{"-target", "A"}, 0}, {{}, 0}}, a_user, b_user, ""},
      // With no entry left, the default folder: A.
      {"the entry's, twice", {{{}, 0}, {{}, 0}}, a_user, b_user, ""},
      {"B, then A again", {{{"-target", "B"}, 0}, {{"-target", "A"}, 0}, {{"-target", "A"}, 1}},
       a_user, b_user, ""},
  };
  for (const Story& story : stories) {
    Machine machine;
    const std::string a = machine.target;
    const std::string b = machine.tmp.Sub("apps/browser");
    ASSERT_TRUE(machine.Install().ok()) << story.label;
    WriteFileOrDie(JoinPath({a, "notes.txt"}), "A's notes");
    WriteFileOrDie(JoinPath({a, "saved", "page.html"}), "A's page");
    machine.target = b;
    ASSERT_TRUE(machine.Install().ok()) << story.label;
    WriteFileOrDie(JoinPath({b, "notes.txt"}), "B's notes");
    WriteFileOrDie(JoinPath({b, "saved", "page.html"}), "B's page");
    const std::vector<std::string> b_installed = testing::ListTree(b, true);

    for (const Step& step : story.steps) {
      std::vector<std::string> args = {"-uninstall", "-silent"};
      for (const std::string& arg : step.args) {
        args.push_back(arg == "A" ? a : arg == "B" ? b : arg);
      }
      EXPECT_EQ(Main(args, machine.session.env), step.status) << story.label;
    }
    EXPECT_EQ(testing::ListTree(a, true), story.a_left) << story.label;
    EXPECT_EQ(testing::ListTree(b, true), story.b_left.empty() ? b_installed : story.b_left)
        << story.label;

    const std::string owner = story.pieces == "B" ? b : "";
    const std::optional<registry::Value> location = EntryValue("InstallLocation");
    EXPECT_EQ(location ? location->text : "", owner) << story.label;
    Result<std::optional<std::string>> host = registry::ReadDefaultValue(kNativeMessagingKey);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host->value_or(""),
              owner.empty() ? "" : JoinPath({owner, kExtensionsFolder, kHostManifestFile}))
        << story.label;
    const Places places = PlacesFor(machine.session.env, b);
    EXPECT_EQ(Exists(places.shortcut), !owner.empty()) << story.label;
    EXPECT_EQ(Exists(places.autologin), !owner.empty()) << story.label;
    EXPECT_EQ(Exists(places.kept_installer), !owner.empty()) << story.label;
  }
}

// A -target spelled as the default folder is that folder, not "wherever the
// entry says": with A at the default folder and B installed after it, a
// removal of A leaves B whole and registered.
TEST(UninstallTest, AnExplicitDefaultTargetIsThatFolder) {
  Machine machine;
  const std::string a = machine.target;
  ASSERT_TRUE(machine.Install().ok());
  machine.target = machine.tmp.Sub("apps/browser");
  ASSERT_TRUE(machine.Install().ok());
  const std::string b_before = MachineSnapshot({machine.target});

  ASSERT_EQ(Main({"-uninstall", "-silent", "-target", a}, machine.session.env), 0);
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(MachineSnapshot({machine.target}), b_before);
  EXPECT_EQ(RecordedTarget(), machine.target);
}

// A folder without a record (the earlier version's list belongs to another
// folder) loses only what both marks prove ours; one whose browser program a
// scanner took away is still removed by its record.
TEST(UninstallTest, TheRecordAloneDecides) {
  {
    Machine machine;
    ASSERT_TRUE(machine.Install().ok());
    const Places places = PlacesFor(machine.session.env, machine.target);
    ASSERT_TRUE(fs::Remove(places.installed_list).ok());
    ASSERT_EQ(Main({"-uninstall", "-silent", "-target", machine.target}, machine.session.env), 0);
    EXPECT_EQ(testing::ListTree(machine.target, true),
              (std::vector<std::string>{"extensions/", "extensions/kovaline-autologin/",
                                        "extensions/kovaline-autologin/manifest.json={}",
                                        "locales/", "locales/de.pak=de", "locales/en.pak=en",
                                        "resources/", "resources/icons/",
                                        "resources/icons/app.ico=icon"}));
  }
  {
    Machine machine;
    ASSERT_TRUE(machine.Install().ok());
    ASSERT_TRUE(fs::Remove(JoinPath({machine.target, kBrowserProgram})).ok());
    ASSERT_TRUE(fs::RemoveTree(JoinPath({machine.target, "locales"})).ok());
    WriteFileOrDie(JoinPath({machine.target, "notes.txt"}), "mine");
    ASSERT_EQ(Main({"-uninstall", "-silent"}, machine.session.env), 0);
    EXPECT_EQ(testing::ListTree(machine.target, true),
              std::vector<std::string>{"notes.txt=mine"});
    EXPECT_FALSE(registry::KeyExists(kUninstallKey).value());
  }
}

}  // namespace
}  // namespace kvln::installer
