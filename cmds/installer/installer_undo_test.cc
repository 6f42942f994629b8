// Whole runs that fail, are cancelled or fail at every change they make:
// the machine is as it was before the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

std::string Package(const std::string& version, bool with_host_manifest = true) {
  ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "browser " + version});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = version});
  if (with_host_manifest) {
    builder.Add({.name = std::string("extensions/") + kHostManifestFile,
                 .content = R"({"name":"host","type":"stdio"})"});
  }
  builder.Add({.name = "locales/en.pak", .content = version});
  return builder.Finish();
}

// A machine with a user session, optionally with version 1 installed and a
// checksum file and a registry value of their own.
struct Machine {
  Machine(bool installed) : session(tmp) {
    target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
    session.env.desktop_folder = [this] { return Result<std::string>(desktop); };
    desktop = session.desktop;
    if (!installed) return;
    const std::string v1 = tmp.Sub("v1.zip");
    WriteFileOrDie(v1, Package("1"));
    OpenDialogs dialogs;
    const Error err = runMain(session.env, {"", TestExtensionUpdateUrl(), v1, target}, dialogs);
    EXPECT_TRUE(err.ok()) << err.message();
    WriteFileOrDie(JoinPath({tmp.path(), "roaming", "kvln-ai-browser", kProfileExtensionsFolder,
                             kAiExtensionChecksumFile}),
                   "checksum 1");
    dialogs_opened = 2;  // version 1's unpacking and extensions
  }

  // The user cancels the next run's unpacking when it reaches entry `at`.
  void CancelUnpackingAt(int64_t at) {
    session.toolkit.cancel_dialog = dialogs_opened + 1;
    session.toolkit.cancel_at_value = at;
  }

  std::string Snapshot() const {
    return MachineSnapshot({tmp.Sub("local"), tmp.Sub("roaming"), tmp.Sub("home")},
                           InstallerStateFolder(session.env));
  }

  Error Run(const std::string& package, const std::string& exturl) {
    const std::string path = tmp.Sub("package.zip");
    WriteFileOrDie(path, package);
    OpenDialogs dialogs;
    return runMain(session.env, {"", exturl, path, target}, dialogs);
  }

  TempDir tmp;
  Session session;
  std::string target;
  std::string desktop;
  int dialogs_opened = 0;
};

// The sweep: the run fails before each of its changes in turn, so right
// after the one before; every time, the machine is as it was.
TEST(InstallerUndoTest, AFailureAtEveryChangeLeavesTheMachineAsItWas) {
  for (const bool installed : {false, true}) {
    Machine machine(installed);
    int changes = 0;
    for (int fail_at = 0;; ++fail_at) {
      const std::string before = machine.Snapshot();
      int seen = 0;
      machine.session.env.journal_seams.before_change = [&](const Change&) {
        return seen++ == fail_at ? Error("injected fault") : Error();
      };
      const Error err = machine.Run(Package("2"), TestExtensionUpdateUrl());
      if (err.ok()) {
        changes = seen;
        break;
      }
      EXPECT_NE(err.message().find("injected fault"), std::string::npos) << err.message();
      EXPECT_EQ(err.message().find("could not undo"), std::string::npos) << err.message();
      ASSERT_EQ(machine.Snapshot(), before)
          << "installed " << installed << ", failed at change " << fail_at << ": " << err.message();
    }
    // Staging, two renames for each of the three trees, the checksum, the
    // registry value and the shortcut at least.
    EXPECT_GE(changes, 11) << "installed " << installed;
    EXPECT_EQ(ReadFileOrMissing(JoinPath({machine.target, kBrowserProgram})), "browser 2");
  }
}

// Failures the world brings, and a cancel, each after some changes.
TEST(InstallerUndoTest, FailedAndCancelledRunsLeaveTheMachineAsItWas) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  const std::string files = GetEnv("KVLN_TEST_FILES");
  ASSERT_FALSE(server.empty() || files.empty()) << "the test server is not running";
  // An AI extension archive whose last entry leaves its folder.
  ZipBuilder bad_archive;
  bad_archive.Add({.name = "manifest.json", .content = "{}"});
  bad_archive.Add({.name = "js/main.js", .content = "main"});
  bad_archive.Add({.name = "../../escape.txt", .content = "out"});
  WriteFileOrDie(JoinPath({files, "bad-extension.zip"}), bad_archive.Finish());

  struct Case {
    std::string label;
    std::string package;
    std::string exturl;
    bool desktop_missing = false;
    bool cancel = false;
    std::string error;
  };
  const Case cases[] = {
      {"update manifest server down", Package("2"), kRefusedUpdateUrl, false, false,
       "Failed to get latest extension URL: "},
      {"AI archive with a bad last entry", Package("2"),
       "http://" + server + "/update-manifest?codebase=/files/bad-extension.crx", false, false,
       "Failed to unzip package: malicious zip path: ../../escape.txt"},
      {"package without the host manifest", Package("2", false), TestExtensionUpdateUrl(), false,
       false, "Failed to read native messaging host manifest file: "},
      {"desktop that cannot take the shortcut", Package("2"), TestExtensionUpdateUrl(), true, false,
       "Failed to create lnk file: "},
      {"cancel while unpacking", Package("2"), TestExtensionUpdateUrl(), false, true, ""},
  };
  for (const bool installed : {false, true}) {
    for (const Case& c : cases) {
      Machine machine(installed);
      if (c.desktop_missing) machine.desktop = machine.tmp.Sub("no-such-desktop");
      if (c.cancel) machine.CancelUnpackingAt(2);
      const std::string before = machine.Snapshot();
      const Error err = machine.Run(c.package, c.exturl);
      ASSERT_FALSE(err.ok()) << c.label;
      if (c.cancel) {
        EXPECT_TRUE(Is(err, CanceledError())) << err.message();
        // Two entries were written, the rest never were.
        EXPECT_TRUE(machine.session.errors.empty()) << machine.session.errors[0];
      } else {
        EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.label << ": " << err.message();
      }
      EXPECT_EQ(machine.Snapshot(), before) << c.label << ", installed " << installed;
    }
  }
}

// A cancelled unpacking ends the program quietly, with status 0.
TEST(InstallerUndoTest, CancelWhileUnpackingEndsQuietly) {
  Machine machine(true);
  const std::string before = machine.Snapshot();
  WriteFileOrDie(machine.tmp.Sub("package.zip"), Package("2"));
  machine.CancelUnpackingAt(1);
  EXPECT_EQ(Main({"-path", machine.tmp.Sub("package.zip"), "-exturl", TestExtensionUpdateUrl(),
                  "-target", machine.target, "-log", machine.tmp.Sub("run.log")},
                 machine.session.env),
            0);
  const std::vector<std::string> log = machine.session.toolkit.log();
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("-box"), std::string::npos) << line;
  }
  EXPECT_EQ(machine.Snapshot(), before);
  // The undo runs under a dialog of its own, which cannot be cancelled.
  const std::string undo = std::to_string(machine.dialogs_opened + 2);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"open#" + undo + " \"KVAD AI Browser Installer\" -1",
                                      "no-cancel#" + undo,
                                      "text#" + undo + " \"Undoing the changes...\"",
                                      "close#" + undo}));
}

// A successful upgrade leaves nothing of ours beside what it replaced.
TEST(InstallerUndoTest, AnUpgradeLeavesNothingBeside) {
  Machine machine(true);
  ASSERT_TRUE(machine.Run(Package("2"), TestExtensionUpdateUrl()).ok());
  const auto names = [](const std::string& folder) {
    std::vector<std::string> listed;
    const Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
    if (!entries.ok()) return std::vector<std::string>{entries.error().message()};
    for (const fs::DirEntry& entry : *entries) listed.push_back(entry.name);
    return listed;
  };
  EXPECT_EQ(names(ParentPath(machine.target)), std::vector<std::string>{"kvln-ai-browser"});
  EXPECT_EQ(names(machine.tmp.Sub("roaming/kvln-ai-browser/Extensions")),
            (std::vector<std::string>{kAiExtensionFolder, "kovaline-autologin"}));
  EXPECT_EQ(names(machine.desktop), std::vector<std::string>{kShortcutFile});
  EXPECT_EQ(ReadFileOrMissing(machine.tmp.Sub(
                "roaming/kvln-ai-browser/Extensions/kovaline-autologin/manifest.json")),
            "2");
}

// A journal that is not one a run of ours wrote stops the run before it
// changes anything, with a message naming the journal and the line; what
// it names is never touched, and the journal stays for the user to see.
TEST(InstallerUndoTest, AJournalOfSomeoneElsesStopsTheRun) {
  Machine machine(true);
  const std::string home = machine.tmp.Sub("home");
  const std::string docs = JoinPath({home, "Documents"});
  WriteFileOrDie(JoinPath({docs, "letter.txt"}), "the user's");
  const std::string id = "\t" + EncodeFileId(fs::IdentityOf(docs).value());
  const std::string own = "0123456789abcdef";
  struct Case {
    std::string label;
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"the home folder as the install folder", JournalHeader(home) + "create\t" + home +
                                                    ".kvln-new-" + own + id + "\n",
       "line 1: its install folder: refusing to remove " + home + ": it is or holds"},
      {"a relative install folder",
       JournalHeader("Programs/app") + "create\tPrograms/app.kvln-new-" + own + id + "\n",
       "line 1: its install folder Programs/app is not a full path"},
      {"the user's documents deleted",
       JournalHeader(machine.target) + "create\t" + docs + id + "\n", "line 2: it names " + docs},
  };
#ifndef _WIN32
  // On Windows the documents folder is the shell's, not this made-up one.
  cases.push_back(
      {"the user's documents as the install folder",
       JournalHeader(docs) + "move\t" + docs + ".kvln-new-" + own + "\t" + docs + id + "\n",
       "line 1: its install folder: refusing to remove " + docs + ": it is or holds"});
#endif
  const std::string journal = JournalOf(machine.session.env);
  for (const Case& c : cases) {
    WriteFileOrDie(journal, c.text);
    const std::string before = machine.Snapshot();
    const Error err = machine.Run(Package("2"), TestExtensionUpdateUrl());
    ASSERT_FALSE(err.ok()) << c.label;
    EXPECT_EQ(err.message().rfind("Failed to undo an interrupted earlier installation: cannot use " +
                                      journal + ", the journal of an earlier run: " + c.error,
                                  0),
              0u)
        << c.label << ": " << err.message();
    EXPECT_EQ(machine.Snapshot(), before) << c.label;
    EXPECT_EQ(ReadFileOrMissing(journal), c.text) << c.label;
  }
}

}  // namespace
}  // namespace kvln::installer
