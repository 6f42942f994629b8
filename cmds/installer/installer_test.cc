#include "cmds/installer/installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/fake_toolkit.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;
using testing::ZipBuilder;

std::string SmallPackage() {
  ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "browser"});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = "{}"});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile,
               .content = R"({"name":"host","type":"stdio"})"});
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
      {"undeclared option", {"-nope"}, Error(), 2, {}, 1},
      {"help", {"-help"}, Error(), 0, {}, 1},
  };
  for (const Case& c : cases) {
    Session session(tmp);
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
    if (c.label == "failure, box fails") {
      EXPECT_EQ(session.errors[0].rfind(failed_open, 0), 0u) << session.errors[0];
      EXPECT_EQ(session.errors[1], "no desktop");
    }
    if (c.status == 2) {
      EXPECT_NE(session.errors[0].find("-nope"), std::string::npos);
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
  EXPECT_EQ(session.toolkit.log(), (std::vector<std::string>{
                                       "open#1 \"KVAD AI Browser Installer\" 4",
                                       "text#1 \"Unpacking KVAD AI Browser...\"",
                                       "value#1 0",
                                       "value#1 1",
                                       "value#1 2",
                                       "value#1 3",
                                       "close#1",
                                   }));
  EXPECT_TRUE(session.errors.empty());
}

TEST(InstallerTest, CancelInUnpackingDialogGoesOn) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, SmallPackage());
  session.toolkit.cancel_dialog = 1;
  session.toolkit.cancel_at_value = 1;
  OpenDialogs dialogs;
  const std::string target = JoinPath({tmp.path(), "target"});
  Error err = runMain(session.env, {"", TestExtensionUpdateUrl(), package, target}, dialogs);
  ASSERT_TRUE(err.ok()) << err.message();
  // One line for each entry after the cancel.
  EXPECT_EQ(session.errors,
            std::vector<std::string>(3, "Failed to set dialog value: dialog canceled"));
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "locales", "en.pak"})), "en");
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

}  // namespace
}  // namespace kvln::installer
