// Whole runs meeting files that another program holds for a while (a
// scanner opening each new file, a browser still closing): the run waits
// for them, says so in its log, and installs; one held for good fails the
// run, which then leaves the machine as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/system_error.h"
#include "libs/platform/testing/file_faults.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using fs::RetriedOp;
using testing::FileFaults;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

std::string Package(const std::string& version) {
  ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "browser " + version});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = version});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile,
               .content = R"({"name":"host","type":"stdio"})"});
  builder.Add({.name = "locales/en.pak", .content = version});
  return builder.Finish();
}

// A machine with version 1 installed, whose next run installs version 2
// with a log of its own.
struct Upgrade {
  Upgrade() : session(tmp) {
    target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
    EXPECT_TRUE(Install("1").ok());
  }

  Error Install(const std::string& version) {
    const std::string path = tmp.Sub("package-" + version + ".zip");
    WriteFileOrDie(path, Package(version));
    RunLog log;
    log.Open(tmp.Sub("run-" + version + ".log"), false, [](std::string_view) {});
    session.env.log = &log;
    OpenDialogs dialogs;
    Error err = runMain(session.env, {"", TestExtensionUpdateUrl(), path, target}, dialogs);
    session.env.log = &NoLog();
    return err;
  }

  std::string Log(const std::string& version) const {
    return ReadFileOrMissing(tmp.Sub("run-" + version + ".log"));
  }

  std::string Snapshot() const {
    return MachineSnapshot({tmp.Sub("local"), tmp.Sub("roaming"), tmp.Sub("home")},
                           InstallerStateFolder(session.env));
  }

  // The names beside the install folder.
  std::vector<std::string> Beside() const {
    const Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(ParentPath(target));
    if (!entries.ok()) return std::vector<std::string>{entries.error().message()};
    std::vector<std::string> names;
    for (const fs::DirEntry& entry : *entries) names.push_back(entry.name);
    return names;
  }

  TempDir tmp;
  Session session;
  std::string target;
};

struct HeldCase {
  const char* name;
  RetriedOp op;
  // A text of the path held: the first of the run's operations `op` on a
  // path holding it meets the held file.
  const char* subject;
};

const HeldCase kHeldCases[] = {
    {"the new tree's rename into place", RetriedOp::kRename, ".kvln-new-"},
    {"the previous installation's move aside", RetriedOp::kRename, ".kvln-removing-"},
    {"the creation of an entry", RetriedOp::kCreate, "en.pak"},
    {"the deletion of what was set aside", RetriedOp::kDelete, ".kvln-removing-"},
};

// Held for about 5 s (eight tries fail): the run waits, notes each retry
// past the first second in its log, and installs.
TEST(InstallerBusyTest, FilesHeldForAWhileAreWaitedFor) {
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    Upgrade machine;
    std::vector<std::chrono::milliseconds> waits;
    {
      FileFaults faults(c.op, 8, c.subject);
      const Error err = machine.Install("2");
      ASSERT_TRUE(err.ok()) << err.message();
      waits = faults.waits();
    }
    EXPECT_EQ(waits.size(), 8u);
    EXPECT_EQ(ReadFileOrMissing(JoinPath({machine.target, "locales", "en.pak"})), "2");
    EXPECT_EQ(machine.Beside(), std::vector<std::string>{"kvln-ai-browser"});
    const std::string log = machine.Log("2");
    EXPECT_NE(log.find("retrying "), std::string::npos) << log;
    EXPECT_NE(log.find(c.subject), std::string::npos) << log;
    EXPECT_NE(log.find(SystemErrorText(testing::kHeldFileError)), std::string::npos) << log;
  }
}

// Held for good: a step before the commit fails the run after the bound
// with the held file's error, and the machine is as it was; the deletion
// after the commit leaves what it could not delete to the next run, which
// deletes it.
TEST(InstallerBusyTest, FilesHeldForGoodFailTheStepAfterTheBound) {
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    Upgrade machine;
    const std::string before = machine.Snapshot();
    Error err;
    {
      FileFaults faults(c.op, 1000000, c.subject);
      err = machine.Install("2");
    }
    if (c.op == RetriedOp::kDelete) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadFileOrMissing(JoinPath({machine.target, "locales", "en.pak"})), "2");
      EXPECT_EQ(machine.Beside().size(), 2u);
      EXPECT_NE(machine.Log("2").find("could not delete"), std::string::npos);
      ASSERT_TRUE(machine.Install("3").ok());
      EXPECT_EQ(machine.Beside(), std::vector<std::string>{"kvln-ai-browser"});
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(SystemErrorText(testing::kHeldFileError)), std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find(c.subject), std::string::npos) << err.message();
    EXPECT_EQ(machine.Snapshot(), before);
  }
}

// Files that a program keeps open after the retries: the previous
// installation (a browser still running) or the desktop shortcut (a file
// manager's preview). The user is asked to close the program and retry
// (Windows: a Retry/Cancel box naming it; here no program can be named):
// Retry after closing it installs, Cancel undoes the run quietly, and
// where no box can ask (-silent, the console) the run fails with the
// held file's error, changing nothing.
TEST(InstallerBusyTest, FilesInUseAskToCloseTheProgramAndRetry) {
  const struct {
    const char* name;
    const char* subject;  // what the program holds: its move aside fails
  } held[] = {
      {"the previous installation", "kvln-ai-browser.kvln-removing-"},
      {"the shortcut", "lnk.kvln-removing-"},
  };
  const std::string box = std::string("retry-box \"") + title +
                          "\" \"KVAD AI Browser cannot replace files in use by: another program. "
                          "Close them, then press Retry.\"";
  for (const auto& c : held) {
    SCOPED_TRACE(c.name);
    for (const int answers : {0, 1, 2}) {  // no box; Retry; Cancel
      SCOPED_TRACE(answers);
      Upgrade machine;
      const std::string before = machine.Snapshot();
      std::optional<FileFaults> program;
      program.emplace(RetriedOp::kRename, 1000000, c.subject);
      if (answers == 1) machine.session.toolkit.retry_answers = {true};
      if (answers == 2) machine.session.toolkit.retry_answers = {false};
      // The program is closed while the box shows.
      machine.session.toolkit.on_retry_box = [&](int) { program.reset(); };
      const Error err = machine.Install("2");
      program.reset();
      const std::vector<std::string> log = machine.session.toolkit.log();
      EXPECT_EQ(std::count(log.begin(), log.end(), box), 1) << ::testing::PrintToString(log);
      if (answers == 1) {
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(ReadFileOrMissing(JoinPath({machine.target, "locales", "en.pak"})), "2");
        continue;
      }
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(Is(err, CanceledError()), answers == 2) << err.message();
      if (answers == 0) {
        EXPECT_NE(err.message().find(SystemErrorText(testing::kHeldFileError)), std::string::npos)
            << err.message();
      }
      EXPECT_EQ(machine.Snapshot(), before);
    }
  }
}

// The same files denied for good (read-only, or not this user's to
// change): no program holds them, so none is asked to close; the run fails
// at once, saying so, and changes nothing.
TEST(InstallerBusyTest, FilesDeniedForGoodFailWithoutABox) {
#ifdef _WIN32
  constexpr uint32_t kDenied = 5;  // ERROR_ACCESS_DENIED
#else
  constexpr uint32_t kDenied = EACCES;
#endif
  for (const char* subject : {"kvln-ai-browser.kvln-removing-", "lnk.kvln-removing-"}) {
    SCOPED_TRACE(subject);
    Upgrade machine;
    const std::string before = machine.Snapshot();
    machine.session.toolkit.retry_answers = {true};
    Error err;
    {
      FileFaults denied(RetriedOp::kRename, 1000000, subject, kDenied);
      err = machine.Install("2");
    }
    ASSERT_FALSE(err.ok());
    const std::vector<std::string> log = machine.session.toolkit.log();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& line) { return line.rfind("retry-box", 0) == 0; }),
        0)
        << ::testing::PrintToString(log);
    EXPECT_NE(err.message().find(SystemErrorText(kDenied)), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("; no program is using "), std::string::npos) << err.message();
    EXPECT_EQ(machine.Snapshot(), before);
  }
}

#ifdef _WIN32
// A file of the previous installation that a program holds open without
// delete sharing once it is set aside: the run installs, the commit deletes
// the rest of it, and the next run, once the program has let go, deletes
// what was left; nothing of ours stays.
TEST(InstallerBusyTest, AFileHeldInWhatWasSetAsideIsDeletedByALaterRun) {
  Upgrade machine;
  std::optional<fs::File> held;
  machine.session.env.journal_seams.before_change = [&](const Change& change) {
    if (change.kind != Change::Kind::kMoved || change.to != machine.target || held) {
      return Error();
    }
    for (const std::string& name : machine.Beside()) {
      if (name.find(kAsideMarker) == std::string::npos) continue;
      Result<fs::File> file =
          fs::OpenForRead(JoinPath({ParentPath(machine.target), name, "locales", "en.pak"}));
      if (file.ok()) held = std::move(file).value();
    }
    return Error();
  };
  {
    FileFaults no_waits(RetriedOp::kDelete, 0);
    const Error err = machine.Install("2");
    ASSERT_TRUE(err.ok()) << err.message();
  }
  machine.session.env.journal_seams.before_change = nullptr;
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(ReadFileOrMissing(JoinPath({machine.target, "locales", "en.pak"})), "2");
  const std::vector<std::string> beside = machine.Beside();
  ASSERT_EQ(beside.size(), 2u);
  const std::string aside = JoinPath({ParentPath(machine.target), beside[1]});
  const Result<std::vector<fs::DirEntry>> left = fs::ReadDir(aside);
  ASSERT_TRUE(left.ok()) << left.error().message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().name, "locales");

  ASSERT_TRUE(held->Close().ok());
  ASSERT_TRUE(machine.Install("3").ok());
  EXPECT_EQ(machine.Beside(), std::vector<std::string>{"kvln-ai-browser"});
}
#endif

}  // namespace
}  // namespace kvln::installer
