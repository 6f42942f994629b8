// The package phase's download, against the loopback test server that
// cmake/with-test-server starts (its addresses arrive in KVLN_TEST_*).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cmds/installer/installer.h"
#include "cmds/installer/run_log.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/fake_toolkit.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::FakeToolkit;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = GetEnv("KVLN_TEST_HTTP");
    files_ = GetEnv("KVLN_TEST_FILES");
    if (server_.empty() || files_.empty()) GTEST_SKIP() << "run through cmake/with-test-server";
    target_ = JoinPath({tmp_.path(), "target"});
    // A previous installation: its browser program and host manifest mark it
    // as ours.
    WriteFileOrDie(JoinPath({target_, "kvln-ai-browser.exe"}), "previous browser");
    WriteFileOrDie(JoinPath({target_, "extensions", kHostManifestFile}), "{}");
    WriteFileOrDie(JoinPath({target_, "previous.txt"}), "previous");
  }

  std::string Url(const std::string& route) const { return "http://" + server_ + route; }

  // Serves `content` under /files/NAME; returns its address.
  std::string Serve(const std::string& name, const std::string& content) {
    WriteFileOrDie(JoinPath({files_, name}), content);
    return Url("/files/" + name);
  }

  Error Run(const std::string& url) {
    return runMain(env_, {url, TestExtensionUpdateUrl(), "", target_}, dialogs_);
  }

  bool TargetUntouched() const {
    return ReadFileOrMissing(JoinPath({target_, "previous.txt"})) == "previous";
  }

  TempDir tmp_;
  std::string server_;
  std::string files_;
  std::string target_;
  Session session_{tmp_};
  FakeToolkit& toolkit_ = session_.toolkit;
  std::vector<std::string>& errors_ = session_.errors;
  Environment& env_ = session_.env;
  OpenDialogs dialogs_;
};

TEST_F(DownloadTest, PackageIsDownloadedThenUnpacked) {
  testing::ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = std::string(300000, 'b')});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile, .content = "{}"});
  builder.Add({.name = "locales/en.pak", .content = "en"});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = "{}"});
  const std::string package = builder.Finish();
  Error err = Run(Serve("package.zip", package));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target_, "locales", "en.pak"})), "en");
  EXPECT_FALSE(TargetUntouched());
  // The dialog opens before the request; the answer gives its maximum.
  const std::vector<std::string> expected = {
      "open#1 \"KVAD AI Browser Installer\" -1",
      "text#1 \"Downloading KVAD AI Browser...\"",
      "maximum#1 " + std::to_string(package.size()),
      "close#1",
      "open#2 \"KVAD AI Browser Installer\" 4",
      "text#2 \"Unpacking KVAD AI Browser...\"",
      "close#2",
      // The extension phase's, whose maxima (the manifest's and the
      // archive's lengths) depend on the server's address.
      "open#3 \"KVAD AI Browser Installer\" -1",
      "text#3 \"Installing the KVAD AI extension...\"",
      "close#3",
  };
  std::vector<std::string> shown = toolkit_.LogWithoutValues();
  std::erase_if(shown, [](const std::string& line) { return line.rfind("maximum#3 ", 0) == 0; });
  EXPECT_EQ(shown, expected);
  // The download's bar ends at the package's size.
  std::string last_value;
  for (const std::string& line : toolkit_.log()) {
    if (line.rfind("value#1 ", 0) == 0) last_value = line;
  }
  EXPECT_EQ(last_value, "value#1 " + std::to_string(package.size()));
}

// The bar moves at the first chunk, then at most every 100 ms, and last at
// the whole size: a package of hundreds of chunks takes few moves.
TEST_F(DownloadTest, TheBarMovesAtMostTenTimesASecond) {
  constexpr int64_t kSize = 20000000;
  std::vector<std::chrono::steady_clock::time_point> moves;
  toolkit_.on_value = [&](int dialog, int64_t) {
    if (dialog == 1) moves.push_back(std::chrono::steady_clock::now());
  };
  Error err = Run(Url("/large?size=" + std::to_string(kSize)));
  EXPECT_EQ(err.message().rfind("Failed to unzip package: ", 0), 0u) << err.message();
  std::vector<int64_t> values;
  for (const std::string& line : toolkit_.log()) {
    if (line.rfind("value#1 ", 0) == 0) values.push_back(std::stoll(line.substr(8)));
  }
  // Zero when the answer comes, then the first chunk.
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values[0], 0);
  EXPECT_GT(values[1], 0);
  EXPECT_LT(values[1], kSize);
  EXPECT_EQ(values.back(), kSize);
  // Between the first chunk's move and the last (the end), the moves are
  // 100 ms apart, give or take the clocks' granularity (Wine's is coarser).
  for (size_t i = 2; i + 1 < moves.size(); ++i) {
    EXPECT_GE(moves[i] - moves[i - 1], std::chrono::milliseconds(95)) << "move " << i;
  }
}

TEST_F(DownloadTest, FailuresLeaveTheTargetAsItWas) {
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {Url("/status/404"), "HTTP status code: 404: <"},
      {Url("/redirect/10"), "Failed to get URL: Get \"" + Url("/redirect/10") + "\": "},
      // The password of an address is never shown.
      {"http://user:s3cret@127.0.0.1:1/package.zip",
       "Failed to get URL: Get \"http://user:xxxxx@127.0.0.1:1/package.zip\": "},
  };
  for (const Case& c : cases) {
    FakeToolkit fresh;
    env_.toolkit = &fresh;
    Error err = Run(c.url);
    EXPECT_EQ(err.message().rfind(c.error_prefix, 0), 0u) << c.url << ": " << err.message();
    EXPECT_TRUE(TargetUntouched()) << c.url;
    // The dialog was there from the first moment.
    const std::vector<std::string> log = fresh.LogWithoutValues();
    EXPECT_FALSE(log.empty()) << c.url;
    for (const std::string& line : log) {
      EXPECT_EQ(line.rfind("close", 0), std::string::npos) << c.url << ": stays on screen";
    }
  }
  env_.toolkit = &toolkit_;
}

// An error page is shown up to its first KiB, then its length; the rest is
// never held.
TEST_F(DownloadTest, LargeErrorPageIsShownByItsHead) {
  const std::string page = "<html><body><h1>503</h1><p>status page</p></body></html>\n";
  std::string head;
  while (head.size() < 1024) head += page;
  head.resize(1024);
  for (const std::string route :
       {"/status/503?size=1048576", "/status/503?size=1048576&chunked=1"}) {
    Error err = Run(Url(route));
    EXPECT_EQ(err.message(), "HTTP status code: 503: " + head + "... (1048576 bytes)") << route;
    EXPECT_TRUE(TargetUntouched()) << route;
  }
  // A short page is shown whole.
  EXPECT_EQ(Run(Url("/status/503?size=100")).message(),
            "HTTP status code: 503: " + (page + page).substr(0, 100));
}

TEST_F(DownloadTest, BodiesThatAreNoPackage) {
  struct Case {
    std::string url;
    std::string maximum_line;
    std::string error_suffix;
  };
  const Case cases[] = {
      // No declared length: the dialog's maximum is 0 (shown as 100).
      {Url("/chunked"), "maximum#1 0", ", content: \"hello from the test server\\n\""},
      {Serve("empty.zip", ""), "maximum#1 0", ", content: \"\""},
  };
  for (const Case& c : cases) {
    FakeToolkit fresh;
    env_.toolkit = &fresh;
    Error err = Run(c.url);
    const std::string& text = err.message();
    EXPECT_EQ(text.rfind("Failed to unzip package: ", 0), 0u) << c.url << ": " << text;
    EXPECT_TRUE(text.size() > c.error_suffix.size() &&
                text.substr(text.size() - c.error_suffix.size()) == c.error_suffix)
        << c.url << ": " << text;
    const std::vector<std::string> log = fresh.LogWithoutValues();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], c.maximum_line);
    // Nothing on disk is touched before the package is known to be an archive.
    EXPECT_TRUE(TargetUntouched()) << c.url;
    EXPECT_EQ(ReadFileOrMissing(JoinPath({target_, "kvln-ai-browser.exe"})), "previous browser");
  }
  env_.toolkit = &toolkit_;
}

// A cancel between chunks ends the run quietly, with nothing on disk changed.
TEST_F(DownloadTest, CancelAtAChunkEndsQuietly) {
  toolkit_.cancel_dialog = 1;
  toolkit_.cancel_at_value = 1;
  Error err = Run(Url("/large?size=5000000"));
  EXPECT_TRUE(Is(err, CanceledError())) << err.message();
  EXPECT_EQ(err.message().rfind("Failed to read response body: failed to set dialog value: ", 0),
            0u)
      << err.message();
  EXPECT_TRUE(TargetUntouched());
}

// A cancel while the server sends nothing aborts the waiting read at once.
// The user presses Cancel a little after the first bytes came, from a thread
// of their own as a dialog's UI thread would.
// When the server pauses, the bar and the figures show what has come
// although no further read completes.
TEST_F(DownloadTest, TheBarShowsWhatCameWhileTheServerPauses) {
  constexpr int64_t kSent = 300 << 10;
  // A read that WinHTTP fills from many receives may show what it took in
  // a little short of all of it.
  constexpr int64_t kLeast = 256 << 10;
  std::mutex mutex;
  std::condition_variable shown_all;
  bool bar = false;
  bool figures = false;
  toolkit_.on_value = [&](int dialog, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    bar = bar || (dialog == 1 && value >= kLeast && value <= kSent);
    shown_all.notify_all();
  };
  std::thread user([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Generous for a loaded machine; the server holds the rest for 60 s.
    shown_all.wait_for(lock, std::chrono::seconds(10), [&] { return bar; });
    lock.unlock();
    // The figures follow within half a second of the bar.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (const std::string& line : toolkit_.log()) {
      double kilobytes = 0;
      figures = figures || (std::sscanf(line.c_str(), "detail#1 \"%lf kB of 1.0 MB", &kilobytes) == 1 &&
                            kilobytes * 1000 >= kLeast && kilobytes * 1000 <= kSent + 100);
    }
    toolkit_.CancelDialog(1);
  });
  Error err = Run(Url("/mismatch?declared=1000000&sent=" + std::to_string(kSent) + "&then=hold"));
  user.join();
  std::string shown;
  for (const std::string& line : toolkit_.log()) shown += line + "\n";
  EXPECT_TRUE(Is(err, CanceledError())) << err.message();
  EXPECT_TRUE(bar) << "the bar never showed the 300 KiB that came:\n" << shown;
  EXPECT_TRUE(figures) << "the figures never showed the 300 KiB that came:\n" << shown;
}

TEST_F(DownloadTest, CancelDuringStalledReadEndsPromptly) {
  std::thread user;
  toolkit_.on_value = [&](int dialog, int64_t) {
    if (user.joinable()) return;
    user = std::thread([this, dialog] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      toolkit_.CancelDialog(dialog);
    });
  };
  const auto start = std::chrono::steady_clock::now();
  Error err = Run(Url("/stall"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(user.joinable());
  user.join();
  EXPECT_TRUE(Is(err, CanceledError())) << err.message();
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(TargetUntouched());

  // The entry ends such a run with status 0, no box and no output.
  const int status =
      Main({"-url", Url("/stall"), "-exturl", kRefusedUpdateUrl, "-target", target_}, env_);
  ASSERT_TRUE(user.joinable());
  user.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(errors_.empty());
  for (const std::string& line : toolkit_.log()) {
    EXPECT_EQ(line.find("-box"), std::string::npos) << line;
  }
  EXPECT_TRUE(TargetUntouched());
}

// A download that breaks is asked for again from where it broke: the run
// installs, the dialog said it was reconnecting, and the log says why.
TEST_F(DownloadTest, BrokenDownloadGoesOnWhereItBroke) {
  testing::ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = std::string(300000, 'b')});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile, .content = "{}"});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = "{}"});
  const std::string package = builder.Finish();
  Serve("resumed.zip", package);
  RunLog log;
  const std::string log_path = JoinPath({tmp_.path(), "installer.log"});
  log.Open(log_path, false, [](std::string_view) {});
  env_.log = &log;
  Error err = Run(Url("/files/resumed.zip?key=installer-resume&cut=300&cuts=1"));
  env_.log = &NoLog();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target_, "kvln-ai-browser.exe"})),
            std::string(300000, 'b'));
  const std::vector<std::string> calls = toolkit_.log();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "detail#1 \"Reconnecting (1 of 5)...\""),
            calls.end());
  const std::string written = ReadFileOrMissing(log_path);
  EXPECT_NE(written.find("asking again (1 of 5) after: the connection closed after 300 of " +
                         std::to_string(package.size()) + " bytes"),
            std::string::npos)
      << written;
}

// The line under the text gives the figures of the download.
TEST_F(DownloadTest, TheDialogShowsTheFigures) {
  Error err = Run(Url("/large?size=2000"));
  EXPECT_EQ(err.message().rfind("Failed to unzip package: ", 0), 0u) << err.message();
  const std::vector<std::string> calls = toolkit_.log();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "detail#1 \"0 bytes of 2.0 kB\""), calls.end());
}

// The dialog is there while the request connects and waits for its answer:
// a cancel then ends the run at once, quietly, with nothing changed.
TEST_F(DownloadTest, CancelWhileWaitingForTheAnswerEndsQuietly) {
  const std::string silent = GetEnv("KVLN_TEST_TLS_STALL");
  ASSERT_FALSE(silent.empty());
  std::thread user([this] {
    while (toolkit_.log().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    toolkit_.CancelDialog(1);
  });
  const auto start = std::chrono::steady_clock::now();
  const int status = Main({"-url", "http://" + silent + "/package.zip", "-exturl",
                           kRefusedUpdateUrl, "-target", target_},
                          env_);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  user.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_TRUE(errors_.empty());
  for (const std::string& line : toolkit_.log()) {
    EXPECT_EQ(line.find("-box"), std::string::npos) << line;
  }
  EXPECT_TRUE(TargetUntouched());
}

}  // namespace
}  // namespace kvln::installer
