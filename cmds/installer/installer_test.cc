#include "cmds/installer/installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "cmds/installer/test_session.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/base/quote.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/http.h"
#include "libs/platform/testing/fake_toolkit.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

// The body of a GET of `url`, as text.
Result<std::string> FetchText(const std::string& url) {
  KVLN_ASSIGN_OR_RETURN(http::Response response, http::Get(url));
  std::string text;
  uint8_t buffer[4096];
  for (;;) {
    KVLN_ASSIGN_OR_RETURN(const size_t n, response.Read(buffer, sizeof buffer));
    if (n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), n);
  }
}

std::string SmallPackage() {
  ZipBuilder builder = PackageBuilder();
  builder.Add({.name = "locales/en.pak", .content = "en"});
  return builder.Finish();
}

TEST(InstallerTest, DefaultTargetFromLocalAppData) {
  TempDir tmp;
  Session session(tmp);
  EXPECT_EQ(DefaultTarget(session.env),
            JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"}));
  session.variables["LOCALAPPDATA"] = "";
  session.variables["XDG_DATA_HOME"] = "";
#ifdef _WIN32
  EXPECT_EQ(DefaultTarget(session.env), "Programs\\kvln-ai-browser");
#else
  EXPECT_EQ(DefaultTarget(session.env),
            JoinPath({tmp.path(), "home", ".local/share", "Programs", "kvln-ai-browser"}));
  session.variables["XDG_DATA_HOME"] = "/xdg";
  EXPECT_EQ(DefaultTarget(session.env), "/xdg/Programs/kvln-ai-browser");
#endif
}

// The outcome of the entry for each way a run and its final box can end.
TEST(InstallerTest, EntryOutcomes) {
  TempDir tmp;
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  const std::string missing = JoinPath({tmp.path(), "missing.zip"});
  const std::string target = JoinPath({tmp.path(), "target"});
  struct Case {
    std::string label;
    std::vector<std::string> args;
    Error fail_box;
    int status;
    std::vector<std::string> boxes;  // the toolkit's box lines
    size_t error_lines;              // lines on standard error
    // The boxes go where the error lines go (one terminal).
    bool shared = false;
  };
  const std::string failed_open = "Failed to open: " + missing + ": open " + missing + ": ";
  const Case cases[] = {
      {"success",
       {"-path", package, "-exturl", TestExtensionUpdateUrl(), "-target", target},
       Error(),
       0,
       {"info-box \"KVAD AI Browser Installer\" \"KVAD AI Browser is installed\""},
       0},
      {"success, box fails",
       {"-path", package, "-exturl", TestExtensionUpdateUrl(), "-target", target},
       Error("no desktop"),
       1,
       {"info-box \"KVAD AI Browser Installer\" \"KVAD AI Browser is installed\""},
       1},
      {"failure",
       {"-path", missing, "-exturl", kRefusedUpdateUrl, "-target", target},
       Error(),
       1,
       {"error-box \"KVAD AI Browser Installer\" \"Failed to install KVAD AI Browser: " +
        failed_open},
       1},
      {"failure, box fails",
       {"-path", missing, "-exturl", kRefusedUpdateUrl, "-target", target},
       Error("no desktop"),
       1,
       {"error-box \"KVAD AI Browser Installer\" \"Failed to install KVAD AI Browser: " +
        failed_open},
       2},
      // The message shows once: in the box alone, unless the box fails.
      {"failure, one terminal",
       {"-path", missing, "-exturl", kRefusedUpdateUrl, "-target", target},
       Error(),
       1,
       {"error-box \"KVAD AI Browser Installer\" \"Failed to install KVAD AI Browser: " +
        failed_open},
       0,
       true},
      {"failure, box fails, one terminal",
       {"-path", missing, "-exturl", kRefusedUpdateUrl, "-target", target},
       Error("no desktop"),
       1,
       {"error-box \"KVAD AI Browser Installer\" \"Failed to install KVAD AI Browser: " +
        failed_open},
       2,
       true},
      {"failure, silent, one terminal",
       {"-silent", "-path", missing, "-exturl", kRefusedUpdateUrl, "-target", target},
       Error(),
       1,
       {},
       1,
       true},
  };
  for (const Case& c : cases) {
    Session session(tmp);
    session.env.box_shares_error_lines = c.shared;
    session.toolkit.fail_info_box = c.fail_box;
    session.toolkit.fail_error_box = c.fail_box;
    EXPECT_EQ(Main(c.args, session.env), c.status) << c.label;
    std::vector<std::string> boxes;
    for (const std::string& line : session.toolkit.log()) {
      if (line.find("-box ") != std::string::npos) boxes.push_back(line);
    }
    ASSERT_EQ(boxes.size(), c.boxes.size()) << c.label;
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].rfind(c.boxes[i], 0), 0u) << c.label << ": " << boxes[i];
    }
    EXPECT_EQ(session.errors.size(), c.error_lines) << c.label;
    if (c.fail_box && !c.boxes.empty() && c.label.rfind("failure", 0) == 0) {
      EXPECT_EQ(session.errors[0].rfind(failed_open, 0), 0u) << session.errors[0];
      EXPECT_EQ(session.errors[1], "no desktop");
    }
  }
}

TEST(InstallerTest, LocalPackageReplacesTargetWithProgress) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  const std::string target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});
  WriteFileOrDie(JoinPath({target, "kvln-ai-browser.exe"}), "previous browser");
  WriteFileOrDie(JoinPath({target, "extensions", kHostManifestFile}), "{}");
  WriteFileOrDie(JoinPath({target, "old", "stale.dll"}), "old");
  ASSERT_TRUE(fs::Chmod(JoinPath({target, "old", "stale.dll"}), 0444).ok());

  OpenDialogs dialogs;
  Error err =
      runMain(session.env, {"http://127.0.0.1:9/unused", TestExtensionUpdateUrl(), package, target},
              dialogs);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::Lstat(JoinPath({target, "old"})).ok()) << "the previous version is gone";
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})), "browser");
  EXPECT_TRUE(fs::Stat(JoinPath({session.desktop, kShortcutFile})).ok()) << "no shortcut";
  // The unpacking's dialog with its files and bytes, ending full; then the
  // extension phase's, connecting.
  const std::vector<std::string> log = session.toolkit.log();
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + std::min<size_t>(log.size(), 13)),
            (std::vector<std::string>{
                "open#1 \"KVAD AI Browser Installer\" 4",
                "text#1 \"Unpacking KVAD AI Browser...\"",
                "detail#1 \"0 of 4 files, 0 bytes of 41 bytes\"",
                "value#1 0",
                "value#1 1",
                "value#1 2",
                "value#1 3",
                "detail#1 \"4 of 4 files, 41 bytes of 41 bytes\"",
                "value#1 4",
                "close#1",
                "open#2 \"KVAD AI Browser Installer\" -1",
                "text#2 \"Installing the KVAD AI extension...\"",
                "detail#2 \"Connecting...\"",
            }));
  EXPECT_EQ(log.back(), "close#2");
  EXPECT_TRUE(session.errors.empty());
}

// A folder entry that only its attributes mark as one (no trailing "/") is
// unpacked as a folder, and the figures count it as one: not as a file.
TEST(InstallerTest, UnpackingFiguresCountFoldersAsTheUnpackingDoes) {
  TempDir tmp;
  Session session(tmp);
  ZipBuilder builder = PackageBuilder();
  builder.Add({.name = "locales", .method = testing::kStored,
               .external_attributes = testing::kUnixDir});
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, builder.Finish());
  const std::string target = JoinPath({tmp.path(), "local", "Programs", "kvln-ai-browser"});

  OpenDialogs dialogs;
  Error err =
      runMain(session.env, {"http://127.0.0.1:9/unused", TestExtensionUpdateUrl(), package, target},
              dialogs);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(fs::Lstat(JoinPath({target, "locales"})).value().is_dir());
  const std::vector<std::string> log = session.toolkit.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "detail#1 \"3 of 3 files, 39 bytes of 39 bytes\""),
            log.end())
      << ::testing::PrintToString(log);
}

TEST(InstallerTest, LocalPackageFailures) {
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "target"});
  const std::string excerpt_source = std::string(127, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string label;
    std::string content;  // the package file's bytes; "<none>" for no file
    std::string error_prefix;
    std::string error_suffix;
  };
  const Case cases[] = {
      {"missing file", "<none>", "Failed to open: ", ""},
      {"html page", "<html>\n<body>404</body></html>",
       "Failed to unzip package: zip: ", ", content: \"<html>\\n<body>404</body></html>\""},
      {"empty file", "", "Failed to unzip package: ", ", content: \"\""},
      {"truncated zip", SmallPackage().substr(0, 100), "Failed to unzip package: zip: ", ""},
      {"128th byte inside a character", excerpt_source,
       "Failed to unzip package: ", ", content: \"" + std::string(127, 'a') + "\\xc3\""},
  };
  for (const Case& c : cases) {
    Session session(tmp);
    const std::string package = JoinPath({tmp.path(), "pkg-" + std::to_string(&c - cases)});
    if (c.content != "<none>") WriteFileOrDie(package, c.content);
    WriteFileOrDie(JoinPath({target, "kvln-ai-browser.exe"}), "previous browser");
    WriteFileOrDie(JoinPath({target, "extensions", kHostManifestFile}), "{}");
    WriteFileOrDie(JoinPath({target, "previous.txt"}), "previous");
    OpenDialogs dialogs;
    Error err = runMain(session.env, {"", kRefusedUpdateUrl, package, target}, dialogs);
    ASSERT_FALSE(err.ok()) << c.label;
    EXPECT_EQ(err.message().rfind(c.error_prefix, 0), 0u) << c.label << ": " << err.message();
    const std::string& text = err.message();
    EXPECT_TRUE(
        text.size() >= c.error_suffix.size() &&
        text.compare(text.size() - c.error_suffix.size(), std::string::npos, c.error_suffix) == 0)
        << c.label << ": " << text;
    // Nothing is touched before the package is known to be an archive.
    EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "previous.txt"})), "previous") << c.label;
    EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})), "previous browser")
        << c.label;
    Result<std::vector<fs::DirEntry>> left = fs::ReadDir(target);
    ASSERT_TRUE(left.ok()) << c.label;
    EXPECT_EQ(left->size(), 3u) << c.label;  // with extensions/
    EXPECT_TRUE(session.toolkit.log().empty()) << c.label << ": no unpacking dialog";
  }
}

// A package path that names a folder: POSIX opens it and fails to read it,
// Windows refuses to open it. Either way nothing on disk changes.
TEST(InstallerTest, UnreadablePackageFile) {
  TempDir tmp;
  Session session(tmp);
  const std::string folder = JoinPath({tmp.path(), "not-a-file"});
  ASSERT_TRUE(fs::MakeDir(folder, 0755).ok());
  const std::string target = JoinPath({tmp.path(), "target"});
  WriteFileOrDie(JoinPath({target, "previous.txt"}), "previous");
  OpenDialogs dialogs;
  Error err = runMain(session.env, {"", kRefusedUpdateUrl, folder, target}, dialogs);
#ifdef _WIN32
  const std::string expected = "Failed to open: " + folder + ": open " + folder + ": ";
#else
  const std::string expected = "Failed to read file: " + folder + ": read " + folder + ": ";
#endif
  EXPECT_EQ(err.message().rfind(expected, 0), 0u) << err.message();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "previous.txt"})), "previous");
}

// A mistyped target must not take a drive or a profile with it.
TEST(InstallerTest, RefusesToRemoveRootsAndProfileFolders) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  WriteFileOrDie(JoinPath({tmp.path(), "home", "precious.txt"}), "keep");
  WriteFileOrDie(JoinPath({tmp.path(), "local", "data.txt"}), "keep");
  std::string root = tmp.path();
  while (ParentPath(root) != root) root = ParentPath(root);
  const std::string cases[] = {
      JoinPath({tmp.path(), "home"}),
      tmp.path(),  // holds the home folder
      JoinPath({tmp.path(), "local"}),
      JoinPath({tmp.path(), "roaming"}),
      root,
  };
  for (const std::string& target : cases) {
    OpenDialogs dialogs;
    Error err = runMain(session.env, {"", kRefusedUpdateUrl, package, target}, dialogs);
    EXPECT_EQ(err.message().rfind(
                  "Failed to uninstall previous version's browser: refusing to remove ", 0),
              0u)
        << target << ": " << err.message();
  }
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "home", "precious.txt"})), "keep");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "local", "data.txt"})), "keep");
}

TEST(InstallerTest, RelativeTargetBecomesAbsolute) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  const std::string before = fs::AbsolutePath(".").value();
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  const int status =
      Main({"-path", package, "-exturl", TestExtensionUpdateUrl(), "-target", "relative/app"},
           session.env);
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileOrMissing(JoinPath({tmp.path(), "relative", "app", "kvln-ai-browser.exe"})),
            "browser");
}

// Help and bad options: the usage as its lines on standard error, or in a
// box when standard error leads nowhere, unless the run is to be silent.
TEST(InstallerTest, UsageLinesAndBoxes) {
  TempDir tmp;
  const std::string not_defined = "option provided but not defined: -nope";
  struct Case {
    std::vector<std::string> args;
    bool connected;
    int status;
    std::string first_line;  // "" for none; the usage follows it
    std::string box;         // "" for none, else its kind; the text is checked
  };
  const Case cases[] = {
      {{"-h"}, true, 0, "Usage of kvln-ai-browser-installer:", ""},
      {{"-nope"}, true, 2, not_defined, ""},
      {{"-h"}, false, 0, "", "info-box"},
      {{"-nope"}, false, 2, "", "error-box"},
      {{"-silent", "-nope"}, false, 2, not_defined, ""},
      {{"-nope", "-silent"}, false, 2, not_defined, ""},  // past where parsing stops
      {{"-silent", "-h"}, false, 0, "Usage of kvln-ai-browser-installer:", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    label += c.connected ? "(connected)" : "(nowhere)";
    Session session(tmp);
    session.env.standard_error_connected = c.connected;
    EXPECT_EQ(Main(c.args, session.env), c.status) << label;
    std::string written;
    for (const std::string& line : session.errors) written += line + "\n";
    if (c.box.empty()) {
      EXPECT_TRUE(session.toolkit.log().empty()) << label;
      ASSERT_FALSE(session.errors.empty()) << label;
      EXPECT_EQ(session.errors[0], c.first_line) << label;
      // The lines as they are: tabs kept, nothing escaped.
      EXPECT_NE(written.find("Usage of kvln-ai-browser-installer:\n  -url string\n    \t"
                             "KVAD AI Browser Package URL (default \"https://"),
                std::string::npos)
          << label << ": " << written;
      EXPECT_NE(written.find("\n  -silent\n    \tShow no window"), std::string::npos) << label;
      EXPECT_NE(written.find("\n  -log string\n"), std::string::npos) << label;
      EXPECT_EQ(written.find("\\x"), std::string::npos) << label << ": " << written;
    } else {
      EXPECT_TRUE(session.errors.empty()) << label;
      ASSERT_EQ(session.toolkit.log().size(), 1u) << label;
      const std::string box = session.toolkit.log()[0];
      const std::string head = c.box + " \"KVAD AI Browser Installer\" \"" +
                               (c.status == 2 ? not_defined + "\n" : std::string()) +
                               "Usage of kvln-ai-browser-installer:\n  -url string\n    KVAD";
      EXPECT_EQ(box.rfind(head, 0), 0u) << label << ": " << box;
      EXPECT_EQ(box.find('\t'), std::string::npos) << label << ": " << box;
    }
  }
}

// An argument left over after the options ends the program before anything
// runs: status 2, the argument named with the usage after it, no request
// made (the package address counts what it is asked) and nothing created,
// not even the installer's own folder; an unattended run shows no box.
TEST(InstallerTest, LeftoverArgumentsRunNothing) {
  if (GetEnv("KVLN_TEST_HTTP").empty()) GTEST_SKIP() << "needs the test server";
  TempDir tmp;
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  const std::string url = "http://" + server + "/resumable?size=10&key=leftover";
  const std::string target = JoinPath({tmp.path(), "target"});
  const std::string hint = "; options start with -, for example -silent";
  const struct {
    std::vector<std::string> args;
    bool connected;
    std::string named;
  } cases[] = {
      {{"/S", "-url", url, "-target", target}, true, "/S"},
      {{"-url", url, "extra", "-target", target}, true, "extra"},
      {{"-url", url, "-target", target, "--", "word"}, true, "word"},
      {{"/S", "-silent", "-url", url, "-target", target}, false, "/S"},
      {{"-url", url, "/S"}, false, "/S"},
  };
  for (const auto& c : cases) {
    Session session(tmp);
    session.env.standard_error_connected = c.connected;
    const std::string before = MachineSnapshot({tmp.path()});
    EXPECT_EQ(Main(c.args, session.env), 2) << c.named;
    const std::string message = "unexpected argument: " + c.named + hint;
    const bool silent = std::find(c.args.begin(), c.args.end(), "-silent") != c.args.end();
    if (c.connected || silent) {
      EXPECT_TRUE(session.toolkit.log().empty()) << c.named;
      ASSERT_FALSE(session.errors.empty()) << c.named;
      EXPECT_EQ(session.errors[0], message);
      EXPECT_EQ(session.errors[1], "Usage of kvln-ai-browser-installer:");
    } else {
      ASSERT_EQ(session.toolkit.log().size(), 1u) << c.named;
      EXPECT_EQ(session.toolkit.log()[0].rfind(
                    "error-box \"KVAD AI Browser Installer\" \"" + message + "\nUsage of ", 0),
                0u)
          << session.toolkit.log()[0];
    }
    EXPECT_EQ(MachineSnapshot({tmp.path()}), before) << c.named;
  }
  Result<std::string> asked = FetchText("http://" + server + "/resume-log?key=leftover");
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  EXPECT_EQ(*asked, "") << "the package address was asked for";
}

// A log folder that cannot be made: the run goes on, with one line saying why.
TEST(InstallerTest, UnwritableLogNeverFailsTheRun) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  const std::string blocker = JoinPath({tmp.path(), "a-file"});
  WriteFileOrDie(blocker, "");
  const std::string target = JoinPath({tmp.path(), "target"});
  const int status = Main({"-path", package, "-exturl", TestExtensionUpdateUrl(), "-target", target,
                           "-log", JoinPath({blocker, "sub", "x.log"})},
                          session.env);
  EXPECT_EQ(status, TestExtensionUpdateUrl() == kRefusedUpdateUrl ? 1 : 0);
  ASSERT_FALSE(session.errors.empty());
  EXPECT_EQ(session.errors[0].rfind("The log cannot be written, the run goes on without it: ", 0),
            0u)
      << session.errors[0];
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})), "browser");
}

// The lines of a log file, without their times.
std::vector<std::string> LogEvents(const std::string& path) {
  std::vector<std::string> events;
  const std::string text = ReadFileOrMissing(path);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // "2026-12-16T15:40:01.123Z kind text"
    EXPECT_EQ(line.size() > 25 && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ', true)
        << line;
    events.push_back(line.substr(25));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return events;
}

bool HasEventStarting(const std::vector<std::string>& events, const std::string& start) {
  for (const std::string& e : events) {
    if (e.rfind(start, 0) == 0) return true;
  }
  return false;
}

// A successful run, then a failed one in the same place: each leaves its
// log, the earlier one kept as installer.log.1; no password reaches either.
TEST(InstallerTest, LogOfSuccessfulAndFailedRuns) {
  if (GetEnv("KVLN_TEST_HTTP").empty()) GTEST_SKIP() << "needs the test server";
  TempDir tmp;
  Session session(tmp);
  session.env.box_names_log = true;
  session.variables["HTTPS_PROXY"] = "http://proxyuser:proxysecret@127.0.0.1:9";
  session.variables["NO_PROXY"] = "127.0.0.1";
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  const std::string target = JoinPath({tmp.path(), "target"});
  const std::string log = JoinPath({StateFolder(session.env), "kvln-ai-browser", "installer.log"});
  const std::string server = GetEnv("KVLN_TEST_HTTP");
  const std::string exturl =
      "http://user:hunter2@" + server + "/update-manifest?codebase=/extension.crx";

  ASSERT_EQ(Main({"-path", package, "-exturl", exturl, "-target", target}, session.env), 0);
  const std::vector<std::string> first = LogEvents(log);
  for (const char* kind :
       {"start kvln-ai-browser-installer ", "setting HTTPS_PROXY: http://proxyuser:xxxxx@",
        "folder target: ", "folder profile: ", "phase browser package: start",
        "phase browser package: end after ", "phase shortcut: end after ",
        "request GET http://user:xxxxx@", "outcome installed"}) {
    EXPECT_TRUE(HasEventStarting(first, kind)) << kind;
  }
  EXPECT_EQ(first.back(), "outcome installed");
  // Each request with its status, declared length and the bytes read: the
  // update manifest's and the archive's.
  const std::string manifest_size = std::to_string(FetchText("http://" + server +
                                    "/update-manifest?codebase=/extension.crx")->size());
  const std::string archive_size =
      std::to_string(FetchText("http://" + server + "/extension.zip")->size());
  for (const std::string& line :
       {"request GET http://user:xxxxx@" + server +
            "/update-manifest?codebase=/extension.crx: status 200, declared " + manifest_size +
            " bytes, read " + manifest_size + " bytes in ",
        "request GET http://" + server + "/extension.zip: status 200, declared " +
            archive_size + " bytes, read " + archive_size + " bytes in "}) {
    EXPECT_TRUE(HasEventStarting(first, line)) << line << "\n" << ReadFileOrMissing(log);
  }

  // The error message quotes this address; the log still drops its password.
  const std::string url = "http://user:hunter2@" + server + "/status/404";
  ASSERT_EQ(Main({"-url", url, "-exturl", exturl, "-target", target}, session.env), 1);
  EXPECT_EQ(LogEvents(log + ".1"), first);
  const std::vector<std::string> second = LogEvents(log);
  for (const char* kind : {"phase browser package: failed after ", "request GET http://user:xxxxx@",
                           "outcome failed: HTTP status code: 404: "}) {
    EXPECT_TRUE(HasEventStarting(second, kind)) << kind;
  }
  EXPECT_FALSE(HasEventStarting(second, "phase extensions"));
  for (const std::string& text : {ReadFileOrMissing(log), ReadFileOrMissing(log + ".1")}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("proxysecret"), std::string::npos);
  }
  // The box names the log on a line of its own; standard error has the error alone.
  const std::string box = session.toolkit.log().back();
  EXPECT_EQ(box.substr(box.size() - log.size() - 8), "\n\nLog: " + log + "\"") << box;
  EXPECT_EQ(session.errors.back().rfind("HTTP status code: 404: ", 0), 0u);
}

TEST(InstallerTest, PasswordsDroppedFromAnyText) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"http://host/p", "http://host/p"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://u:p@host", "http://u:xxxxx@host"},
      {"Get \"https://u:p@h:8/x?a=b@c\": refused, via http://q:r@proxy:3128",
       "Get \"https://u:xxxxx@h:8/x?a=b@c\": refused, via http://q:xxxxx@proxy:3128"},
      {"ftp://a:b:c@h/ x", "ftp://a:xxxxx@h/ x"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPasswords(c.text), c.want);
}

// The whole chain of a failure, one cause a line.
TEST(InstallerTest, LogOfFailureHasTheErrorChain) {
  TempDir tmp;
  Session session(tmp);
  const std::string log = JoinPath({tmp.path(), "my.log"});
  const std::string missing = JoinPath({tmp.path(), "missing.zip"});
  ASSERT_EQ(
      Main({"-path", missing, "-target", JoinPath({tmp.path(), "t"}), "-log", log}, session.env),
      1);
  const std::vector<std::string> events = LogEvents(log);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].rfind("outcome failed: Failed to open: " + missing, 0), 0u);
  EXPECT_EQ(events.back().rfind("cause open " + missing + ": ", 0), 0u) << events.back();
  // The box of a console stays one line.
  ASSERT_EQ(session.toolkit.log().size(), 1u);
  EXPECT_EQ(session.toolkit.log()[0].find('\n'), std::string::npos);
  EXPECT_FALSE(fs::Lstat(log + ".1").ok()) << "only the default log keeps the previous one";
}

// Silent: the toolkit is never called; the error line and the status tell.
TEST(InstallerTest, SilentShowsNothing) {
  TempDir tmp;
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  const std::string target = JoinPath({tmp.path(), "target"});
  const std::string missing = JoinPath({tmp.path(), "missing.zip"});
  const bool server = !GetEnv("KVLN_TEST_HTTP").empty();
  struct Case {
    std::vector<std::string> args;
    int status;
    size_t error_lines;
  };
  const Case cases[] = {
      {{"-silent", "-path", package, "-exturl", TestExtensionUpdateUrl(), "-target", target},
       server ? 0 : 1,
       server ? 0u : 1u},
      {{"-silent", "-path", missing, "-target", target}, 1, 1},
  };
  for (const Case& c : cases) {
    Session session(tmp);
    session.env.standard_error_connected = false;
    EXPECT_EQ(Main(c.args, session.env), c.status);
    EXPECT_TRUE(session.toolkit.log().empty());
    EXPECT_EQ(session.errors.size(), c.error_lines);
  }
}

#ifndef _WIN32
// A target that cannot be made absolute (the working folder was deleted)
// fails the run rather than installing somewhere unknown.
TEST(InstallerTest, TargetThatCannotBeMadeAbsoluteFailsTheRun) {
  TempDir tmp;
  Session session(tmp);
  const std::string gone = JoinPath({tmp.path(), "gone"});
  ASSERT_TRUE(fs::MakeDir(gone, 0755).ok());
  const std::string before = fs::AbsolutePath(".").value();
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_TRUE(fs::Remove(gone).ok());
  const int status = Main({"-path", "p.zip", "-target", "relative"}, session.env);
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(session.errors.size(), 1u);
  EXPECT_EQ(session.errors[0].rfind("Failed to resolve the target folder: relative: getcwd", 0), 0u)
      << session.errors[0];
}
#endif

}  // namespace
}  // namespace kvln::installer
