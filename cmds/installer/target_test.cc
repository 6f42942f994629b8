#include "cmds/installer/target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/run.h"
#include "cmds/installer/test_session.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::installer {
namespace {

using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

std::string Package() {
  testing::ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "new browser"});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = "{}"});
  return builder.Finish();
}

// Runs the package phase from a local package file into `target`.
Error InstallInto(Session& session, const std::string& package, const std::string& target) {
  const RunOptions options{"http://127.0.0.1:9/unused", "", package, target};
  RunScope scope;
  OpenDialogs dialogs;
  Run run{session.env, options, scope, dialogs};
  return browserPackagePhase(run);
}

// Every file below `folder` with its content, as "relative=content" lines.
std::vector<std::string> Snapshot(const std::string& folder) {
  std::vector<std::string> out;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string dir = relative.empty() ? folder : JoinPath({folder, relative});
    Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
    if (!entries.ok()) continue;
    for (const fs::DirEntry& entry : *entries) {
      const std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (entry.type == fs::FileType::kDirectory) {
        pending.push_back(child);
        out.push_back(child + "/");
      } else {
        out.push_back(child + "=" + ReadFileOrMissing(JoinPath({folder, child})));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const char kRefused[] = "Failed to uninstall previous version's browser: refusing to remove ";

TEST(TargetTest, WhatMayBeReplacedAndWhatStays) {
  struct Case {
    std::string label;
    // Makes the target under `base` and returns its path as given.
    std::function<std::string(const std::string& base)> make;
    bool installs;
    std::string reason;  // part of the refusal's text
  };
  const std::string mark_manifest = std::string("extensions/") + kHostManifestFile;
  const Case cases[] = {
      {"missing folder",
       [](const std::string& b) {
         return JoinPath({b, "new", "app"});
       },
       true, ""},
      {"empty folder",
       [](const std::string& b) {
         const std::string t = JoinPath({b, "empty"});
         EXPECT_TRUE(fs::MakeDir(t, 0755).ok());
         return t;
       },
       true, ""},
      {"installation marked by the browser",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", "kvln-ai-browser.exe"}), "old");
         WriteFileOrDie(JoinPath({b, "app", "stale.dll"}), "old");
         return JoinPath({b, "app"});
       },
       true, ""},
      {"installation marked by the host program",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", "kvln-ai-browser-extension.exe"}), "old");
         return JoinPath({b, "app"});
       },
       true, ""},
      {"installation marked by the host manifest",
       [&](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", mark_manifest}), "{}");
         return JoinPath({b, "app"});
       },
       true, ""},
      {"a file",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "notes.txt"}), "mine");
         return JoinPath({b, "notes.txt"});
       },
       false, "it is a file"},
      {"a folder of the user's",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "work", "report.docx"}), "mine");
         WriteFileOrDie(JoinPath({b, "work", "sub", "data.csv"}), "mine");
         return JoinPath({b, "work"});
       },
       false, "it is not a KVAD AI Browser installation (it holds report.docx)"},
      {"an installation's name inside a user's folder is not enough",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "work", "sub", "kvln-ai-browser.exe"}), "mine");
         return JoinPath({b, "work"});
       },
       false, "(it holds sub)"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Session session(tmp);
    const std::string package = JoinPath({tmp.path(), "package.zip"});
    WriteFileOrDie(package, Package());
    const std::string base = JoinPath({tmp.path(), "base"});
    ASSERT_TRUE(fs::MakeDirAll(base, 0755).ok());
    const std::string target = c.make(base);
    const std::vector<std::string> before = Snapshot(base);

    const Error err = InstallInto(session, package, target);
    if (c.installs) {
      ASSERT_TRUE(err.ok()) << c.label << ": " << err.message();
      EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})), "new browser")
          << c.label;
      EXPECT_EQ(Snapshot(target), (std::vector<std::string>{
                                      "extensions/",
                                      "extensions/kovaline-autologin/",
                                      "extensions/kovaline-autologin/manifest.json={}",
                                      "kvln-ai-browser.exe=new browser",
                                  }))
          << c.label << ": nothing of the previous installation is left";
      // Nothing moved aside stays beside it.
      Result<std::vector<fs::DirEntry>> beside = fs::ReadDir(ParentPath(target));
      ASSERT_TRUE(beside.ok());
      for (const fs::DirEntry& entry : *beside) {
        EXPECT_EQ(entry.name.find(".kvln-removing-"), std::string::npos) << c.label;
      }
    } else {
      ASSERT_FALSE(err.ok()) << c.label;
      EXPECT_EQ(err.message().rfind(kRefused + target + ": ", 0), 0u)
          << c.label << ": " << err.message();
      EXPECT_NE(err.message().find(c.reason), std::string::npos)
          << c.label << ": " << err.message();
      EXPECT_EQ(Snapshot(base), before) << c.label << ": nothing touched";
    }
  }
}

// "" and "." name whatever folder the program was started in: refused from
// the command line, before they can be made absolute.
TEST(TargetTest, EmptyAndDotTargetsAreRefused) {
  TempDir tmp;
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  const std::string work = JoinPath({tmp.path(), "work"});
  WriteFileOrDie(JoinPath({work, "kvln-ai-browser.exe"}), "looks like ours, still refused");
  WriteFileOrDie(JoinPath({work, "thesis.tex"}), "mine");
  const std::vector<std::string> before = Snapshot(work);
  const std::string home = fs::AbsolutePath(".").value();
  ASSERT_EQ(chdir(work.c_str()), 0);
  for (const std::string target : {"", ".", "./", "sub/..//.", "sub/."}) {
    Session session(tmp);
    const int status = Main({"-path", package, "-target", target}, session.env);
    EXPECT_EQ(status, 1) << "[" << target << "]";
    ASSERT_EQ(session.errors.size(), 1u) << "[" << target << "]";
    EXPECT_EQ(session.errors[0].rfind(kRefused + std::string("\"") + target + "\": ", 0), 0u)
        << session.errors[0];
  }
  ASSERT_EQ(chdir(home.c_str()), 0);
  EXPECT_EQ(Snapshot(work), before);
}

TEST(TargetTest, DotOrEmptyRecognised) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},         {".", true},   {"./", true},  {"a/.", true},
      {"a/./", true},     {"C:.", true}, {"..", false}, {"a/..", false},
      {".hidden", false}, {"a.", false}, {"/", false},  {"a/b", false},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(IsDotOrEmptyTarget(target), expected) << "[" << target << "]";
  }
}

TEST(TargetTest, ProtectedFoldersByAnySpelling) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  // The home folder holds a file that would pass for an installation.
  WriteFileOrDie(JoinPath({tmp.path(), "home", "kvln-ai-browser.exe"}), "mine");
  std::vector<std::string> spellings = {
      JoinPath({tmp.path(), "home"}), JoinPath({tmp.path(), "home", "."}) + "/",
      JoinPath({tmp.path(), "local", "..", "home"}),
      tmp.path(),  // holds the home folder
  };
#ifndef _WIN32
  // A link in the path: base/up is base itself.
  ASSERT_TRUE(fs::Symlink(tmp.path(), JoinPath({tmp.path(), "up"})).ok());
  spellings.push_back(JoinPath({tmp.path(), "up", "home"}));
  spellings.push_back(JoinPath({tmp.path(), "up", "up"}));
#endif
  const std::vector<std::string> before = Snapshot(JoinPath({tmp.path(), "home"}));
  for (const std::string& target : spellings) {
    const Error err = InstallInto(session, package, target);
    EXPECT_NE(err.message().find("refusing to remove"), std::string::npos)
        << target << ": " << err.message();
  }
#ifndef _WIN32
  // The variable names the home folder through a link; the real folder is
  // refused by its own name.
  ASSERT_TRUE(
      fs::Symlink(JoinPath({tmp.path(), "home"}), JoinPath({tmp.path(), "home-link"})).ok());
  session.variables["HOME"] = JoinPath({tmp.path(), "home-link"});
  const Error err = InstallInto(session, package, JoinPath({tmp.path(), "home"}));
  EXPECT_NE(err.message().find("refusing to remove"), std::string::npos) << err.message();
#endif
  EXPECT_EQ(Snapshot(JoinPath({tmp.path(), "home"})), before);
}

#ifndef _WIN32
// A link to an installation: the link is replaced by the new installation;
// the folder it pointed at is not ours to delete and stays.
TEST(TargetTest, LinkToAnInstallationIsReplacedNotFollowed) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  const std::string real = JoinPath({tmp.path(), "real"});
  WriteFileOrDie(JoinPath({real, "kvln-ai-browser.exe"}), "old");
  const std::string target = JoinPath({tmp.path(), "app"});
  ASSERT_TRUE(fs::Symlink(real, target).ok());
  const Error err = InstallInto(session, package, target);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(fs::Lstat(target)->type, fs::FileType::kDirectory);
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})), "new browser");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({real, "kvln-ai-browser.exe"})), "old");
}
#endif

TEST(TargetTest, LeftoversOfEarlierRunsAreDeletedFirst) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  const std::string target = JoinPath({tmp.path(), "app"});
  const std::string leftover = JoinPath({tmp.path(), "app.kvln-removing-0123456789abcdef"});
  const std::string other = JoinPath({tmp.path(), "app-notes.kvln-removing-1"});
  WriteFileOrDie(JoinPath({leftover, "in-use.dll"}), "left behind");
  WriteFileOrDie(JoinPath({other, "keep.txt"}), "another folder's name");
  ASSERT_TRUE(InstallInto(session, package, target).ok());
  EXPECT_FALSE(fs::Lstat(leftover).ok());
  EXPECT_EQ(ReadFileOrMissing(JoinPath({other, "keep.txt"})), "another folder's name");
}

TEST(TargetTest, NotEnoughRoomTouchesNothingAndNamesBothFigures) {
  TempDir tmp;
  Session session(tmp);
  testing::ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = std::string(3 << 20, 'x')});
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, builder.Finish());
  const std::string target = JoinPath({tmp.path(), "app"});
  WriteFileOrDie(JoinPath({target, "kvln-ai-browser.exe"}), std::string(1 << 20, 'o'));
  std::string asked;
  session.env.free_space = [&](const std::string& path) -> Result<uint64_t> {
    asked = path;
    return uint64_t{1} << 20;
  };
  const Error err = InstallInto(session, package, target);
  EXPECT_EQ(asked, target);
  EXPECT_EQ(err.message().rfind("Not enough disk space to unpack the package: it needs 3.0 MiB "
                                "(3145728 bytes) in " +
                                    target + ", and the drive has 2.0 MiB (2097152 bytes) free",
                                0),
            0u)
      << err.message();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})).size(), 1u << 20);

  // With room enough (the previous installation's megabyte counted), it goes on.
  session.env.free_space = [](const std::string&) -> Result<uint64_t> { return uint64_t{2} << 20; };
  EXPECT_TRUE(InstallInto(session, package, target).ok());
}

TEST(TargetTest, InUseMessageNamesThePrograms) {
  const std::pair<std::vector<FileUser>, std::string> cases[] = {
      {{{"KVAD AI Browser", 4120}},
       "KVAD AI Browser (process 4120) is using D:\\app; close it and run the installer again"},
      {{{"KVAD AI Browser", 4120}, {"Explorer", 77}},
       "KVAD AI Browser (process 4120) and Explorer (process 77) are using D:\\app; close them "
       "and run the installer again"},
      {{{"a", 1}, {"b", 2}, {"c", 3}},
       "a (process 1), b (process 2) and c (process 3) are using D:\\app; close them and run the "
       "installer again"},
  };
  for (const auto& [users, expected] : cases) {
    EXPECT_EQ(InUseMessage("D:\\app", users), expected);
  }
}

}  // namespace
}  // namespace kvln::installer
