// Runs interrupted the hard way, on the native build: the installer killed
// at several points (the next run puts the machine back as it was), and a
// file system that fills up while the package is unpacked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/test_session.h"
#include "cmds/installer/uninstall.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/fake_toolkit.h"
#include "libs/platform/testing/scratch_registry.h"
#include "libs/platform/testing/small_volume.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::MountSmallVolume;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

std::string Package(const std::string& version, int extra_files = 0) {
  ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "browser " + version});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = version});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile,
               .content = R"({"name":"host","type":"stdio"})"});
  for (int i = 0; i < extra_files; ++i) {
    builder.Add({.name = "locales/l" + std::to_string(i) + ".pak", .content = version});
  }
  return builder.Finish();
}

// The installer program as a user's session starts it: its own home,
// application-data folders and registry stand-in under `root`, no terminal.
class Installer {
 public:
  explicit Installer(const std::string& root) : root_(root) {}

  // Later runs may have at most `most` descriptors open, as under a
  // desktop's common limit.
  void LimitDescriptors(rlim_t most) { descriptors_ = most; }

  // Starts the installer with `args`; returns at once.
  void Start(const std::vector<std::string>& args) {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setsid();  // no terminal: no progress drawn
      if (descriptors_ != 0) {
        const rlimit limit{descriptors_, descriptors_};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      const int null = open("/dev/null", O_RDWR);
      const std::string log = JoinPath({root_, "installer.out"});
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<std::string> env = {
          "HOME=" + JoinPath({root_, "home"}),
          "LOCALAPPDATA=" + JoinPath({root_, "local"}),
          "APPDATA=" + JoinPath({root_, "roaming"}),
          "XDG_CONFIG_HOME=" + JoinPath({root_, "config"}),
          // The run's log is not part of what a run changes.
          "XDG_STATE_HOME=" + JoinPath({root_, "state"}),
          "PATH=/usr/bin:/bin",
      };
      std::vector<std::string> argv = {KVLN_INSTALLER_PROGRAM};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> argv_c;
      std::vector<char*> env_c;
      for (std::string& a : argv) argv_c.push_back(a.data());
      for (std::string& e : env) env_c.push_back(e.data());
      argv_c.push_back(nullptr);
      env_c.push_back(nullptr);
      execve(argv_c[0], argv_c.data(), env_c.data());
      _exit(127);
    }
  }

  // Waits for the installer to end; its exit status.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }

  // What the last run wrote to standard output and standard error.
  std::string Output() const { return ReadFileOrMissing(JoinPath({root_, "installer.out"})); }

 private:
  std::string root_;
  pid_t pid_ = -1;
  rlim_t descriptors_ = 0;
};

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(InstallerInterruptTest, AKilledRunIsUndoneByTheNextOne) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  const std::string good_exturl = "http://" + server + "/update-manifest?codebase=/extension.crx";
  // The archive's address leads to a body that never ends: the run is
  // held after it has replaced the browser and the autologin extension.
  const std::string stalled_archive =
      "http://" + server + "/update-manifest?codebase=" + UrlEncode("/stall?x=.crx");
  // A manifest whose body never comes.
  const std::string stalled_manifest =
      "http://" + server + "/mismatch?declared=1000&sent=0&then=hold";

  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
  const std::string journal = tmp.Sub("state/kvln-ai-browser/installer.journal");
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
  WriteFileOrDie(tmp.Sub("v2.zip"), Package("2", 3000));
  fs::MakeDirAll(tmp.Sub("home/Desktop"), 0755).ok();
  const auto snapshot = [&] {
    return MachineSnapshot(
        {tmp.Sub("local"), tmp.Sub("roaming"), tmp.Sub("home"), tmp.Sub("config")});
  };
  Installer installer(tmp.path());

  struct KillPoint {
    std::string label;
    std::string exturl;
    // The journal's text when the run is to be killed.
    std::function<bool(const std::string&)> reached;
  };
  // The autologin extension has been moved into place.
  const auto after_autologin = [](const std::string& text) {
    for (size_t at = text.find("\nmove\t"); at != std::string::npos;
         at = text.find("\nmove\t", at + 1)) {
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      if (line.find("/kovaline-autologin\t") != std::string::npos) return true;
    }
    return false;
  };
  const KillPoint points[] = {
      // Held later all the same, so that a late kill finds a run still going.
      {"while unpacking", stalled_manifest,
       [](const std::string& text) { return text.find("\ncreate\t") != std::string::npos; }},
      {"while the update manifest is fetched", stalled_manifest, after_autologin},
      {"while the AI archive is downloaded", stalled_archive, after_autologin},
  };
  for (const bool installed : {false, true}) {
    if (installed) {
      ASSERT_EQ(
          installer.Run({"-path", tmp.Sub("v1.zip"), "-exturl", good_exturl, "-target", target}),
          0);
    }
    const std::string before = snapshot();
    for (const KillPoint& point : points) {
      installer.Start({"-path", tmp.Sub("v2.zip"), "-exturl", point.exturl, "-target", target});
      const bool reached = WaitFor([&] { return point.reached(ReadFileOrMissing(journal)); });
      if (point.label != "while unpacking") {
        // Held for good: give it time to be deep in the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      installer.Kill();
      ASSERT_TRUE(reached) << point.label;
      const std::string left = ReadFileOrMissing(journal);
      ASSERT_NE(left, "<missing>") << point.label << ": " << installer.Output();
      // A run that fails at once, before it touches anything of its own.
      EXPECT_EQ(installer.Run(
                    {"-path", tmp.Sub("missing.zip"), "-exturl", good_exturl, "-target", target}),
                1);
      EXPECT_NE(installer.Output().find("Failed to open: " + tmp.Sub("missing.zip")),
                std::string::npos)
          << installer.Output() << "\nthe killed run's journal:\n"
          << left;
      EXPECT_EQ(snapshot(), before) << point.label << ", installed " << installed;
    }
  }
  // Killed, then a run that succeeds.
  installer.Start({"-path", tmp.Sub("v2.zip"), "-exturl", stalled_archive, "-target", target});
  ASSERT_TRUE(WaitFor([&] { return points[2].reached(ReadFileOrMissing(journal)); }));
  installer.Kill();
  EXPECT_EQ(installer.Run({"-path", tmp.Sub("v2.zip"), "-exturl", good_exturl, "-target", target}),
            0);
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, kBrowserProgram})), "browser 2");
  EXPECT_FALSE(fs::Lstat(journal).ok());
  EXPECT_EQ(fs::ReadDir(ParentPath(target))->size(), 1u);
}

TEST(InstallerInterruptTest, AFullDiskWhileUnpackingKeepsThePreviousInstallation) {
  struct Case {
    std::string label;
    std::string options;
    std::string package;
    std::string error;
  };
  const Case cases[] = {
      // The bytes fit; the file system runs out of files.
      {"no more files", "size=8m,nr_inodes=64", Package("2", 200),
       "Failed to unzip package: failed to create: "},
      // The free space reported is a lie: the writes find out.
      {"no more bytes", "size=2m",
       [] {
         ZipBuilder builder;
         builder.Add({.name = "kvln-ai-browser.exe", .content = std::string(3 << 20, 'b')});
         return builder.Finish();
       }(),
       "Failed to unzip package: failed to copy from kvln-ai-browser.exe to "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Session session(tmp);
    const std::string volume = tmp.Sub("volume");
    ASSERT_TRUE(fs::MakeDir(volume, 0755).ok());
    if (!MountSmallVolume(volume, c.options)) GTEST_SKIP() << "cannot mount a small volume here";
    const std::string target = JoinPath({volume, "app"});
    WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
    WriteFileOrDie(tmp.Sub("v2.zip"), c.package);
    OpenDialogs dialogs;
    ASSERT_TRUE(
        runMain(session.env, {"", TestExtensionUpdateUrl(), tmp.Sub("v1.zip"), target}, dialogs)
            .ok());
    session.env.free_space = [](const std::string&) -> Result<uint64_t> { return 1ull << 40; };
    const std::string before = MachineSnapshot({volume, tmp.Sub("roaming"), tmp.Sub("home")});
    const Error err =
        runMain(session.env, {"", TestExtensionUpdateUrl(), tmp.Sub("v2.zip"), target}, dialogs);
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.label << ": " << err.message();
    EXPECT_EQ(MachineSnapshot({volume, tmp.Sub("roaming"), tmp.Sub("home")}), before) << c.label;
    umount2(volume.c_str(), MNT_DETACH);
  }
}


// A second run started while the first works (as users do when nothing
// seems to happen) changes nothing and says so; the first completes.
TEST(InstallerInterruptTest, ASecondRunAtOnceWaitsItsTurn) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  // The first run is held for a while in its extension phase.
  const std::string slow_exturl =
      "http://" + server + "/update-manifest?delay=3&codebase=/extension.crx";
  const std::string exturl = "http://" + server + "/update-manifest?codebase=/extension.crx";
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
  const std::string journal = tmp.Sub("state/kvln-ai-browser/installer.journal");
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
  WriteFileOrDie(tmp.Sub("v2.zip"), Package("2", 50));
  ASSERT_TRUE(fs::MakeDirAll(tmp.Sub("home/Desktop"), 0755).ok());
  Installer first(tmp.path());
  ASSERT_EQ(first.Run({"-path", tmp.Sub("v1.zip"), "-exturl", exturl, "-target", target}), 0);

  first.Start({"-path", tmp.Sub("v2.zip"), "-exturl", slow_exturl, "-target", target});
  ASSERT_TRUE(WaitFor([&] { return ReadFileOrMissing(journal).find("\nmove\t") != std::string::npos; }));
  // The same user, the same folders.
  Installer second(tmp.path());
  EXPECT_EQ(second.Run({"-path", tmp.Sub("v1.zip"), "-exturl", exturl, "-target", target, "-log",
                        tmp.Sub("second.log")}),
            1);
  EXPECT_NE(second.Output().find(kAnotherRunMessage), std::string::npos) << second.Output();
  EXPECT_FALSE(fs::Lstat(tmp.Sub("second.log")).ok()) << "it did not even start its log";
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, kBrowserProgram})), "browser 2");
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("roaming/kvln-ai-browser/Extensions/kovaline-autologin/"
                                      "manifest.json")),
            "2");
  EXPECT_TRUE(fs::Lstat(JoinPath({tmp.Sub("roaming/kvln-ai-browser/Extensions"),
                                  kAiExtensionFolder}))
                  .ok());
  EXPECT_FALSE(fs::Lstat(journal).ok());
  EXPECT_EQ(fs::ReadDir(ParentPath(target))->size(), 1u);
}

// Runs for two install folders share the profile, the desktop and the
// registry: a run for one that was killed is undone by a run for the other,
// and nothing of the profile is lost on the way.
TEST(InstallerInterruptTest, AKilledRunForOneFolderThenAnotherThenTheFirst) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  const std::string exturl = "http://" + server + "/update-manifest?codebase=/extension.crx";
  const std::string stalled_archive =
      "http://" + server + "/update-manifest?codebase=" + UrlEncode("/stall?x=.crx");
  TempDir tmp;
  const std::string a = JoinPath({tmp.path(), "local", "Programs", "a"});
  const std::string b = JoinPath({tmp.path(), "local", "Programs", "b"});
  const std::string journal = tmp.Sub("state/kvln-ai-browser/installer.journal");
  const std::string extensions = tmp.Sub("roaming/kvln-ai-browser/Extensions");
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
  WriteFileOrDie(tmp.Sub("v2.zip"), Package("2"));
  ASSERT_TRUE(fs::MakeDirAll(tmp.Sub("home/Desktop"), 0755).ok());
  Installer installer(tmp.path());
  ASSERT_EQ(installer.Run({"-path", tmp.Sub("v1.zip"), "-exturl", exturl, "-target", a}), 0);

  installer.Start({"-path", tmp.Sub("v2.zip"), "-exturl", stalled_archive, "-target", a});
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFileOrMissing(journal);
    return text.find("kovaline-autologin\t") != std::string::npos &&
           text.find("\nmove\t" + extensions) != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  installer.Kill();
  EXPECT_EQ(installer.Run({"-path", tmp.Sub("v2.zip"), "-exturl", exturl, "-target", b}), 0)
      << installer.Output();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({a, kBrowserProgram})), "browser 1") << "a is put back";
  EXPECT_EQ(installer.Run({"-path", tmp.Sub("v2.zip"), "-exturl", exturl, "-target", a}), 0)
      << installer.Output();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({extensions, "kovaline-autologin", "manifest.json"})), "2");
  EXPECT_TRUE(fs::Lstat(JoinPath({extensions, kAiExtensionFolder})).ok());
  EXPECT_EQ(fs::ReadDir(extensions)->size(), 2u);
  EXPECT_EQ(fs::ReadDir(ParentPath(a))->size(), 2u) << "a and b, nothing beside";
}

// The crash sweep: a run stopped dead right before each change and right
// after each journal line, on a fresh machine and over an installation;
// then a fresh run's recovery, itself stopped before each of its steps
// where it has the most to do. Every time the machine ends as it was
// before the run or as a whole successful run leaves it, never otherwise.
class CrashSweep {
 public:
  CrashSweep(const std::string& root, const std::string& exturl) : root_(root), exturl_(exturl) {
    variables_ = {{"LOCALAPPDATA", Sub("local")},
                  {"APPDATA", Sub("roaming")},
                  {"HOME", Sub("home")},
                  {"XDG_STATE_HOME", Sub("state")}};
    env_.toolkit = &toolkit_;
    env_.error_line = [](std::string_view) {};
    env_.getenv = [this](const char* name) {
      auto it = variables_.find(name);
      return it == variables_.end() ? std::string() : it->second;
    };
    env_.desktop_folder = [this] {
      return Result<std::string>(Sub(moved_ ? "home/Moved Desktop" : "home/Desktop"));
    };
  }

  // Moves the roaming folder and the desktop elsewhere, as folder
  // redirection does between two logons; false puts them back.
  void MoveUserFolders(bool moved) {
    moved_ = moved;
    variables_["APPDATA"] = Sub(moved ? "redirected/roaming" : "roaming");
  }

  std::string Sub(const std::string& relative) const { return JoinPath({root_, relative}); }
  std::string Target() const { return Sub("local/Programs/kvln-ai-browser"); }
  std::string Journal() const { return Sub("state/kvln-ai-browser/installer.journal"); }

  // A fresh user, with `installed` version 1 in place.
  void Reset(bool installed, const std::string& v1) {
    registry_.reset();
    ASSERT_TRUE(fs::RemoveTree(root_).ok());
    registry_.emplace();
    ASSERT_TRUE(fs::MakeDirAll(Sub("home/Desktop"), 0755).ok());
    ASSERT_TRUE(fs::MakeDirAll(Sub("local"), 0755).ok());
    if (installed) {
      const Error err = Run(v1);
      ASSERT_TRUE(err.ok()) << err.message();
    }
  }

  std::string Snapshot() const {
    return MachineSnapshot({Sub("local"), Sub("roaming"), Sub("home")});
  }

  // Installs `package`; "-uninstall" in its place removes the installation.
  Error Run(const std::string& package, const JournalSeams& seams = {}) {
    Environment env = env_;
    env.journal_seams = seams;
    OpenDialogs dialogs;
    if (package == kUninstall) {
      toolkit_.yes_no_answer = true;
      Removal removal;
      return uninstallMain(env, {"", "", "", Target()}, dialogs, removal);
    }
    return runMain(env, {"", exturl_, package, Target()}, dialogs);
  }

  static constexpr char kUninstall[] = "-uninstall";

  // The run that recovers: given a package that does not exist, it fails
  // at once after its recovery, having changed nothing of its own, and
  // leaves no journal.
  void ExpectRecovered(const std::string& label) {
    const std::string missing = Sub("missing.zip");
    const Error err = Run(missing);
    EXPECT_EQ(err.message().rfind("Failed to open: " + missing, 0), 0u)
        << label << ": " << err.message();
    EXPECT_FALSE(fs::Lstat(Journal()).ok()) << label;
  }

  // True when the journal holds its run's commit line.
  bool Committed() const {
    return ReadFileOrMissing(Journal()).find("\ncommit\n") != std::string::npos;
  }

  // Runs in a child process that is stopped dead at its `stop`-th seam
  // call of the kinds `seams` asks for. True when it was stopped there,
  // false when it ran to its end first.
  bool RunStoppedAt(const std::string& package, int stop, bool at_changes, bool at_undo) {
    const pid_t pid = fork();
    if (pid == 0) {
      int seen = 0;
      const auto maybe_stop = [&] {
        if (seen++ == stop) _exit(kStopped);
      };
      JournalSeams seams;
      if (at_changes) {
        seams.before_change = [&](const Change&) {
          maybe_stop();
          return Error();
        };
        seams.after_record = maybe_stop;
      }
      if (at_undo) seams.before_undo = maybe_stop;
      (void)Run(package, seams);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == kStopped;
  }

 private:
  static constexpr int kStopped = 42;
  bool moved_ = false;
  std::string root_;
  std::string exturl_;
  std::map<std::string, std::string> variables_;
  std::optional<testing::ScratchRegistry> registry_;
  testing::FakeToolkit toolkit_;
  Environment env_;
};

TEST(InstallerInterruptTest, AStopAtEveryJournalStepIsUndoneOrFinished) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
  WriteFileOrDie(tmp.Sub("v2.zip"), Package("2", 20));
  const std::string v1 = tmp.Sub("v1.zip");
  const std::string v2 = tmp.Sub("v2.zip");
  const std::string missing = tmp.Sub("missing.zip");
  CrashSweep machine(tmp.Sub("m"),
                     "http://" + server + "/update-manifest?codebase=/extension.crx");
  int stop_points = 0;
  for (const bool installed : {false, true}) {
    machine.Reset(installed, v1);
    const std::string before = machine.Snapshot();
    ASSERT_TRUE(machine.Run(v2).ok());
    const std::string after = machine.Snapshot();
    // The stop that comes right before the commit line, and the one right
    // after it: where a recovery has the most to undo, and to finish.
    int last_before_commit = -1;
    for (int stop = 0;; ++stop) {
      machine.Reset(installed, v1);
      if (!machine.RunStoppedAt(v2, stop, true, false)) break;
      ++stop_points;
      const std::string label =
          (installed ? "upgrade" : "fresh") + std::string(", stopped at ") + std::to_string(stop);
      const bool committed = machine.Committed();
      if (!committed) last_before_commit = stop;
      machine.ExpectRecovered(label);
      const std::string now = machine.Snapshot();
      EXPECT_EQ(now, committed ? after : before) << label;
    }
    ASSERT_GT(last_before_commit, 10);
    for (const int stop : {last_before_commit, last_before_commit + 1}) {
      for (int undo_stop = 0;; ++undo_stop) {
        machine.Reset(installed, v1);
        ASSERT_TRUE(machine.RunStoppedAt(v2, stop, true, false));
        const std::string label = (installed ? "upgrade" : "fresh") + std::string(", stopped at ") +
                                  std::to_string(stop) + ", its recovery stopped at " +
                                  std::to_string(undo_stop);
        if (!machine.RunStoppedAt(missing, undo_stop, false, true)) break;
        ++stop_points;
        machine.ExpectRecovered(label);
        EXPECT_EQ(machine.Snapshot(), stop == last_before_commit ? before : after) << label;
      }
    }
  }
  RecordProperty("stop_points", stop_points);
  std::printf("crash sweep: %d stop points\n", stop_points);
}

// A run killed right before and right after its commit, then the user's
// roaming folder and desktop moved elsewhere before the next run: the next
// run finishes the journal where its run worked, never refuses it.
TEST(InstallerInterruptTest, AJournalIsFinishedWhereItsRunWorked) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
  WriteFileOrDie(tmp.Sub("v2.zip"), Package("2", 5));
  const std::string v1 = tmp.Sub("v1.zip");
  const std::string v2 = tmp.Sub("v2.zip");
  CrashSweep machine(tmp.Sub("m"),
                     "http://" + server + "/update-manifest?codebase=/extension.crx");
  machine.Reset(true, v1);
  const std::string before = machine.Snapshot();
  int records = 0;
  JournalSeams counting;
  counting.after_record = [&] { ++records; };
  ASSERT_TRUE(machine.Run(v2, counting).ok());
  const std::string after = machine.Snapshot();
  // Each change has its seam call before it and its line after; the
  // commit line is the last record.
  int calls = 0;
  JournalSeams all;
  all.before_change = [&](const Change&) {
    ++calls;
    return Error();
  };
  all.after_record = [&] { ++calls; };
  machine.Reset(true, v1);
  ASSERT_TRUE(machine.Run(v2, all).ok());
  ASSERT_GT(records, 5);
  for (const int stop : {calls - 2, calls - 1}) {
    machine.Reset(true, v1);
    ASSERT_TRUE(machine.RunStoppedAt(v2, stop, true, false)) << stop;
    const bool committed = machine.Committed();
    EXPECT_EQ(committed, stop == calls - 1);
    machine.MoveUserFolders(true);
    machine.ExpectRecovered(std::to_string(stop));
    machine.MoveUserFolders(false);
    EXPECT_EQ(machine.Snapshot(), committed ? after : before) << stop;
  }
}

// The crash sweep of a removal: an installation of 40 files among which
// the user keeps a file of their own, so that the package's files are set
// aside one by one. Stopped at each journal step, and its recovery at each
// undo step: the next run always finishes or undoes it, and the journal
// stays small however many files the removal sets aside.
TEST(InstallerInterruptTest, AStopAtEveryStepOfARemovalIsUndoneOrFinished) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1", 40));
  const std::string v1 = tmp.Sub("v1.zip");
  const std::string missing = tmp.Sub("missing.zip");
  CrashSweep machine(tmp.Sub("m"),
                     "http://" + server + "/update-manifest?codebase=/extension.crx");
  const auto reset = [&] {
    machine.Reset(true, v1);
    WriteFileOrDie(JoinPath({machine.Target(), "locales", "mine.txt"}), "the user's");
  };
  reset();
  const std::string before = machine.Snapshot();
  ASSERT_TRUE(machine.Run(CrashSweep::kUninstall).ok());
  const std::string after = machine.Snapshot();
  ASSERT_EQ(testing::ListTree(machine.Target(), true),
            (std::vector<std::string>{"locales/", "locales/mine.txt=the user's"}));

  int stop_points = 0;
  int last_before_commit = -1;
  for (int stop = 0;; ++stop) {
    reset();
    if (!machine.RunStoppedAt(CrashSweep::kUninstall, stop, true, false)) break;
    ++stop_points;
    const std::string label = "stopped at " + std::to_string(stop);
    EXPECT_LT(ReadFileOrMissing(machine.Journal()).size(), 16u << 10) << label;
    const bool committed = machine.Committed();
    if (!committed) last_before_commit = stop;
    machine.ExpectRecovered(label);
    EXPECT_EQ(machine.Snapshot(), committed ? after : before) << label;
  }
  ASSERT_GT(last_before_commit, 10);
  for (const int stop : {last_before_commit, last_before_commit + 1}) {
    for (int undo_stop = 0;; ++undo_stop) {
      reset();
      ASSERT_TRUE(machine.RunStoppedAt(CrashSweep::kUninstall, stop, true, false));
      const std::string label = "stopped at " + std::to_string(stop) +
                                ", its recovery stopped at " + std::to_string(undo_stop);
      if (!machine.RunStoppedAt(missing, undo_stop, false, true)) break;
      ++stop_points;
      machine.ExpectRecovered(label);
      EXPECT_EQ(machine.Snapshot(), stop == last_before_commit ? before : after) << label;
    }
  }
  RecordProperty("stop_points", stop_points);
  std::printf("removal crash sweep: %d stop points\n", stop_points);
}

// A package 1,500 folders deep whose last entry is refused, under a
// 1,024-descriptor limit: the new tree is removed all the same, and the
// next run is not held up by anything left of it.
TEST(InstallerInterruptTest, ADeepTreeIsUndoneUnderADescriptorLimit) {
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  ASSERT_FALSE(server.empty()) << "the test server is not running";
  const std::string exturl = "http://" + server + "/update-manifest?codebase=/extension.crx";
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "browser 2"});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile, .content = "{}"});
  builder.Add({.name = deep + "bottom.txt", .content = "deep"});
  builder.Add({.name = "../escape.txt", .content = "out"});
  WriteFileOrDie(tmp.Sub("deep.zip"), builder.Finish());
  WriteFileOrDie(tmp.Sub("v1.zip"), Package("1"));
  ASSERT_TRUE(fs::MakeDirAll(tmp.Sub("home/Desktop"), 0755).ok());
  Installer installer(tmp.path());
  installer.LimitDescriptors(1024);
  EXPECT_EQ(installer.Run({"-path", tmp.Sub("deep.zip"), "-exturl", exturl, "-target", target}),
            1);
  EXPECT_NE(installer.Output().find("malicious zip path: ../escape.txt"), std::string::npos)
      << installer.Output();
  EXPECT_NE(installer.Output().find("Failed to unzip package"), std::string::npos)
      << installer.Output();
  EXPECT_EQ(installer.Output().find("could not undo"), std::string::npos) << installer.Output();
  EXPECT_FALSE(fs::Lstat(tmp.Sub("local")).ok()) << "the folders it made are gone too";
  EXPECT_EQ(installer.Run({"-path", tmp.Sub("v1.zip"), "-exturl", exturl, "-target", target}), 0)
      << installer.Output();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, kBrowserProgram})), "browser 1");
}

}  // namespace
}  // namespace kvln::installer
