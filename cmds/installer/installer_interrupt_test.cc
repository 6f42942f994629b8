// Runs interrupted the hard way, on the native build: the installer killed
// at several points (the next run puts the machine back as it was), and a
// file system that fills up while the package is unpacked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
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

  // Starts the installer with `args`; returns at once.
  void Start(const std::vector<std::string>& args) {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setsid();  // no terminal: no progress drawn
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
  const std::string journal = target + ".kvln-journal";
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
    return text.find("kovaline-autologin\n") != std::string::npos;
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

}  // namespace
}  // namespace kvln::installer
