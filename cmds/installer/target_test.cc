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
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"
#endif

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
  OpenDialogs dialogs;
  return RunOnePhase(session.env, options, dialogs, browserPackagePhase);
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

// The browser program's full path is counted in UTF-16 units, as the
// shell counts it: up to 259 it may be installed, from 260 on it is refused
// with the limit and the length, before the package is even read.
TEST(TargetTest, AProgramPathTooLongForAShortcutIsRefused) {
  TempDir tmp;
  // JoinPath adds a separator and the program's name.
  const size_t fixed = tmp.path().size() + 2 + std::string(kBrowserProgram).size();
  ASSERT_LT(fixed, kMostProgramPath - 10);
  const size_t room = kMostProgramPath - fixed;
  const struct {
    std::string last;  // the install folder's name
    size_t length;     // the program's path, in UTF-16 units
  } cases[] = {
      {std::string(room, 'a'), kMostProgramPath},
      {std::string(room + 1, 'a'), kMostProgramPath + 1},
      // Two bytes of UTF-8, one unit; four bytes, two units.
      {std::string(room - 1, 'a') + "\xc3\xa9", kMostProgramPath},
      {std::string(room - 1, 'a') + "\xf0\x9f\x98\x80", kMostProgramPath + 1},
  };
  for (const auto& c : cases) {
    const std::string target = JoinPath({tmp.path(), c.last});
    SCOPED_TRACE(c.length);
    const Error err = CheckProgramPathLength(target);
    if (c.length <= kMostProgramPath) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("would be " + std::to_string(c.length) + " characters long"),
              std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("at most 259"), std::string::npos) << err.message();

    Session session(tmp);
    const Error run = InstallInto(session, tmp.Sub("missing.zip"), target);
    EXPECT_EQ(run.message(), err.message());
    EXPECT_FALSE(testing::Exists(target));
  }
}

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
      {"installation: the browser and the host manifest",
       [&](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", "kvln-ai-browser.exe"}), "old");
         WriteFileOrDie(JoinPath({b, "app", mark_manifest}), "{}");
         WriteFileOrDie(JoinPath({b, "app", "stale.dll"}), "old");
         return JoinPath({b, "app"});
       },
       true, ""},
      {"the browser alone is not enough",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", "kvln-ai-browser.exe"}), "planted");
         WriteFileOrDie(JoinPath({b, "app", "photo.jpg"}), "mine");
         return JoinPath({b, "app"});
       },
       false, "it is not a KVAD AI Browser installation"},
      {"the host program alone is not enough",
       [](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", "kvln-ai-browser-extension.exe"}), "planted");
         return JoinPath({b, "app"});
       },
       false, "it is not a KVAD AI Browser installation"},
      {"the host manifest alone is not enough",
       [&](const std::string& b) {
         WriteFileOrDie(JoinPath({b, "app", mark_manifest}), "{}");
         return JoinPath({b, "app"});
       },
       false, "it is not a KVAD AI Browser installation"},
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
    const int status =
        Main({"-path", package, "-exturl", kRefusedUpdateUrl, "-target", target}, session.env);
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
  WriteFileOrDie(JoinPath({tmp.path(), "home", "extensions", kHostManifestFile}), "mine");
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
  WriteFileOrDie(JoinPath({real, "extensions", kHostManifestFile}), "{}");
  const std::string target = JoinPath({tmp.path(), "app"});
  ASSERT_TRUE(fs::Symlink(real, target).ok());
  const Error err = InstallInto(session, package, target);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(fs::Lstat(target)->type, fs::FileType::kDirectory);
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})), "new browser");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({real, "kvln-ai-browser.exe"})), "old");
}
#endif

// Only "<target name>" with one of our markers and 16 lower-case hex digits
// is a leftover of ours, whatever it is (a folder, a file, a link); every
// other name is left alone, and so is what a run set aside: it goes on the
// word of its journal alone.
TEST(TargetTest, LeftoversAreMatchedExactly) {
  const std::pair<std::string, bool> names[] = {
      {"app.kvln-removing-0123456789abcdef", false},
      {"app.previous-0123456789abcdef", false},
      {"app.kvln-new-0123456789abcdef", true},
      {"app.kvln-tmp-0123456789abcdef", true},
      {"app.kvln-new-0123456789abcdef.kvln-tmp-fedcba9876543210", true},
      {"app.kvln-removing-0123456789abcdef.deleting-fedcba9876543210", true},
      {"app.deleting-fedcba9876543210", false},
      {"app.kvln-removing-notes", false},
      {"app.kvln-removing-0123456789ABCDEF", false},
      {"app.kvln-removing-0123456789abcde", false},
      {"app.kvln-removing-0123456789abcdef0", false},
      {"app.kvln-new-0123456789abcdef.kvln-tmp-", false},
      {"app.kvln-journal", false},
      {"app-notes.kvln-removing-0123456789abcdef", false},
      {"xapp.kvln-removing-0123456789abcdef", false},
  };
  for (const auto& [name, ours] : names) {
    EXPECT_EQ(IsOwnName(name, "app"), ours) << name;
  }

  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  const std::string target = JoinPath({tmp.path(), "app"});
  const std::string leftover = JoinPath({tmp.path(), "app.kvln-new-0123456789abcdef"});
  const std::string file_so_named = JoinPath({tmp.path(), "app.kvln-new-fedcba9876543210"});
  const std::string set_aside = JoinPath({tmp.path(), "app.kvln-removing-0123456789abcdef"});
  const std::string notes = JoinPath({tmp.path(), "app.kvln-removing-notes"});
  WriteFileOrDie(JoinPath({leftover, "in-use.dll"}), "left behind");
  WriteFileOrDie(file_so_named, "a shortcut a killed run was making");
  WriteFileOrDie(JoinPath({set_aside, "program.exe"}), "no journal says it may go");
  WriteFileOrDie(JoinPath({notes, "keep.txt"}), "another folder's name");
  ASSERT_TRUE(InstallInto(session, package, target).ok());
  EXPECT_FALSE(fs::Lstat(leftover).ok());
  EXPECT_FALSE(fs::Lstat(file_so_named).ok());
  EXPECT_EQ(ReadFileOrMissing(JoinPath({set_aside, "program.exe"})), "no journal says it may go");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({notes, "keep.txt"})), "another folder's name");
}

// Leftover names planted as links to the user's folders, or leftovers
// holding such links (natively symbolic links; under Wine host links, which
// Wine shows as plain folders): the user's folders stay whole.
TEST(TargetTest, PlantedLinksInLeftoversLeadNowhere) {
  struct Case {
    std::string label;
    std::string link;  // below the scratch folder, to the user's folder
  };
  const Case cases[] = {
      {"a leftover that is a link", "app.kvln-removing-0123456789abcdef"},
      {"a leftover holding a link", "app.kvln-removing-0123456789abcdef/photos"},
      {"a link deep in a leftover", "app.kvln-removing-0123456789abcdef/a/b/photos"},
      {"a link deep in the previous installation", "app/locales/photos"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Session session(tmp);
    const std::string package = JoinPath({tmp.path(), "package.zip"});
    WriteFileOrDie(package, Package());
    const std::string target = JoinPath({tmp.path(), "app"});
    WriteFileOrDie(JoinPath({target, "kvln-ai-browser.exe"}), "old");
    WriteFileOrDie(JoinPath({target, "extensions", kHostManifestFile}), "{}");
    const std::string users = JoinPath({tmp.path(), "Pictures"});
    WriteFileOrDie(JoinPath({users, "holiday.jpg"}), "mine");
    WriteFileOrDie(JoinPath({users, "2024", "beach.jpg"}), "mine too");
    const std::vector<std::string> before = Snapshot(users);
    const std::string link = JoinPath({tmp.path(), c.link});
    ASSERT_TRUE(fs::MakeDirAll(ParentPath(link), 0755).ok());
    const Error made = testing::MakeHostLink(users, link);
    if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();

    (void)InstallInto(session, package, target);
    EXPECT_EQ(Snapshot(users), before) << c.label;
    // Host links that Wine left in place, where they are now.
    (void)testing::RemoveHostLink(link);
    if (c.link.rfind("app/", 0) == 0) {
      const std::vector<fs::DirEntry> beside = fs::ReadDir(tmp.path()).value();
      for (const fs::DirEntry& entry : beside) {
        if (entry.name.find(".kvln-removing-") == std::string::npos) continue;
        (void)testing::RemoveHostLink(JoinPath({tmp.path(), entry.name, c.link.substr(4)}));
      }
    }
  }
}

// Each of the user's folders, and what holds one, is refused whatever it
// holds: here each holds what passes for an installation.
TEST(TargetTest, UserFoldersAreRefusedWhateverTheyHold) {
  TempDir tmp;
  Session session(tmp);
  std::vector<std::string> folders;
#ifdef _WIN32
  for (REFKNOWNFOLDERID id :
       {FOLDERID_Downloads, FOLDERID_Pictures, FOLDERID_Music, FOLDERID_Videos,
        FOLDERID_Favorites, FOLDERID_Links, FOLDERID_SavedGames, FOLDERID_Contacts,
        FOLDERID_SavedSearches, FOLDERID_Desktop, FOLDERID_Documents}) {
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
      folders.push_back(Utf8FromWide(path));
    }
    CoTaskMemFree(path);
  }
  ASSERT_GE(folders.size(), 4u) << "the shell names the user's folders";
#else
  const std::string home = session.variables["HOME"];
  const std::string media = JoinPath({tmp.path(), "media"});
  WriteFileOrDie(JoinPath({home, ".config", "user-dirs.dirs"}),
                 "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                 "XDG_MUSIC_DIR=\"" + JoinPath({media, "Music"}) + "\"\n"
                 "XDG_PICTURES_DIR = \"$HOME/Pictures\"\n");
  folders = {JoinPath({home, "Downloads"}), JoinPath({media, "Music"}),
             media,  // holds the music folder
             JoinPath({home, "Pictures"}), JoinPath({home, ".config"}),
             JoinPath({home, ".local"}),  JoinPath({home, ".cache"}),
             JoinPath({home, ".ssh"}),     JoinPath({home, ".gnupg"})};
  for (const std::string& folder : folders) {
    WriteFileOrDie(JoinPath({folder, "kvln-ai-browser.exe"}), "planted");
    WriteFileOrDie(JoinPath({folder, "extensions", kHostManifestFile}), "{}");
  }
#endif
  for (const std::string& folder : folders) {
    const Error err = CheckReplaceableTarget(session.env, folder);
    EXPECT_EQ(err.message().rfind("refusing to remove " + folder + ": it is or holds ", 0), 0u)
        << folder << ": " << err.message();
  }
  // A real previous installation beside them is accepted.
  const std::string app = JoinPath({tmp.path(), "Programs", "app"});
  WriteFileOrDie(JoinPath({app, "kvln-ai-browser.exe"}), "old");
  WriteFileOrDie(JoinPath({app, "extensions", kHostManifestFile}), "{}");
  const Error accepted = CheckReplaceableTarget(session.env, app);
  EXPECT_TRUE(accepted.ok()) << accepted.message();
}

#ifndef _WIN32
// Without user-dirs.dirs, or for each folder it does not name, the user's
// folders are at their usual places in home, and refused there whatever
// they hold.
TEST(TargetTest, UsualUserFoldersAreRefusedWhereUserDirsNamesNone) {
  struct Case {
    std::string label;
    std::string user_dirs;             // "" for none
    std::vector<std::string> folders;  // below home, or absolute
  };
  const std::vector<std::string> usual = {"Desktop",  "Documents", "Downloads", "Music",
                                          "Pictures", "Public",    "Templates", "Videos"};
  const Case cases[] = {
      {"no user-dirs.dirs", "", usual},
      {"user-dirs.dirs naming one elsewhere",
       "XDG_MUSIC_DIR=\"$HOME/Media/Tunes\"\n",
       {"Desktop", "Documents", "Downloads", "Media/Tunes", "Pictures", "Public", "Templates",
        "Videos"}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Session session(tmp);
    const std::string home = session.variables["HOME"];
    if (!c.user_dirs.empty()) {
      WriteFileOrDie(JoinPath({home, ".config", "user-dirs.dirs"}), c.user_dirs);
    }
    for (const std::string& below_home : c.folders) {
      const std::string folder = JoinPath({home, below_home});
      WriteFileOrDie(JoinPath({folder, "kvln-ai-browser.exe"}), "planted");
      WriteFileOrDie(JoinPath({folder, "extensions", kHostManifestFile}), "{}");
      const Error err = CheckReplaceableTarget(session.env, folder);
      EXPECT_EQ(err.message().rfind("refusing to remove " + folder + ": it is or holds ", 0), 0u)
          << c.label << ": " << err.message();
    }
  }
}
#endif

// A user's folder whose place cannot be resolved refuses the target rather
// than being passed over.
TEST(TargetTest, AnUnresolvableUserFolderRefuses) {
  TempDir tmp;
  Session session(tmp);
#ifdef _WIN32
  const std::string unresolvable = JoinPath({tmp.path(), "bad|name", "roaming"});
#else
  WriteFileOrDie(JoinPath({tmp.path(), "file"}), "a file, not a folder");
  const std::string unresolvable = JoinPath({tmp.path(), "file", "roaming"});
#endif
  session.variables["APPDATA"] = unresolvable;
  const std::string app = JoinPath({tmp.path(), "Programs", "app"});
  const Error err = CheckReplaceableTarget(session.env, app);
  EXPECT_EQ(err.message().rfind("refusing to remove " + app + ": cannot tell whether it is or "
                                "holds the roaming application-data folder " + unresolvable,
                                0),
            0u)
      << err.message();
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
  WriteFileOrDie(JoinPath({target, "extensions", kHostManifestFile}), "");
  std::string asked;
  session.env.free_space = [&](const std::string& path) -> Result<uint64_t> {
    asked = path;
    return uint64_t{1} << 20;
  };
  const Error err = InstallInto(session, package, target);
  EXPECT_EQ(asked, target);
  // The file in whole allocation units, and a folder record.
  const uint64_t unit = fs::AllocationUnit(target).value();
  const uint64_t needed = ((uint64_t{3} << 20) + unit - 1) / unit * unit + 1024;
  EXPECT_EQ(err.message(),
            "Not enough disk space to unpack the package: it needs 3.1 MB (" +
                std::to_string(needed) + " bytes) in " + target +
                " beside the previous installation, which is kept until the new one is whole, "
                "and the drive has 1.0 MB (1048576 bytes) free; free 2.1 MB (" +
                std::to_string(needed - (1 << 20)) + " bytes) and run the installer again");
  EXPECT_EQ(ReadFileOrMissing(JoinPath({target, "kvln-ai-browser.exe"})).size(), 1u << 20);

  // The previous installation stays until the new one is whole: what it
  // takes does not count as free.
  session.env.free_space = [&](const std::string&) -> Result<uint64_t> { return needed - 1; };
  EXPECT_FALSE(InstallInto(session, package, target).ok());
  session.env.free_space = [&](const std::string&) -> Result<uint64_t> { return needed; };
  EXPECT_TRUE(InstallInto(session, package, target).ok());
}

#ifdef _WIN32
// A package whose installation a later run takes for a previous one: the
// host manifest as well as the browser.
std::string WholePackage() {
  testing::ZipBuilder builder;
  builder.Add({.name = "kvln-ai-browser.exe", .content = "new browser"});
  builder.Add({.name = "extensions/kovaline-autologin/manifest.json", .content = "{}"});
  builder.Add({.name = std::string("extensions/") + kHostManifestFile,
               .content = R"({"name":"host","type":"stdio"})"});
  return builder.Finish();
}

using win32::Handle;

// The names beside `folder`'s entries that a run moved aside.
std::vector<std::string> MovedAside(const std::string& folder) {
  std::vector<std::string> out;
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries.ok()) return out;
  for (const fs::DirEntry& entry : *entries) {
    if (entry.name.find(".kvln-removing-") != std::string::npos) out.push_back(entry.name);
  }
  return out;
}

// The 8.3 form of an existing path; "" when the system gives none.
std::string ShortPath(const std::string& path) {
  const std::wstring wide = WideFromUtf8(path);
  const DWORD needed = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (needed == 0) return "";
  std::wstring out(needed, L'\0');
  const DWORD written = GetShortPathNameW(wide.c_str(), out.data(), needed);
  if (written == 0 || written >= needed) return "";
  out.resize(written);
  return Utf8FromWide(out);
}

// The shell's path of a known folder; "" when it has none.
std::string KnownFolderPath(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  const std::string out = SUCCEEDED(hr) && path != nullptr ? Utf8FromWide(path) : "";
  CoTaskMemFree(path);
  return out;
}

// `path` through the name of its volume ("\\?\Volume{...}\..."); "" when
// the volume has none or it does not reach `path`.
std::string ThroughVolumeName(const std::string& path) {
  const std::wstring wide = WideFromUtf8(path);
  wchar_t mount_point[MAX_PATH];
  wchar_t volume[MAX_PATH];
  if (!GetVolumePathNameW(wide.c_str(), mount_point, MAX_PATH) ||
      !GetVolumeNameForVolumeMountPointW(mount_point, volume, MAX_PATH)) {
    return "";
  }
  const std::string out =
      Utf8FromWide(volume) + Utf8FromWide(wide.substr(std::wstring(mount_point).size()));
  return fs::Stat(out).ok() ? out : "";
}

// Under Wine, `path` through the drive that Wine maps to the Unix root (Z:
// by default): another drive letter that reaches the same folder. "" when
// not under Wine or when that drive does not reach it.
std::string ThroughWineRootDrive(const std::string& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return "";
  char* name = unix_name(WideFromUtf8(path).c_str());
  if (name == nullptr) return "";
  std::string out = std::string("Z:") + name;
  HeapFree(GetProcessHeap(), 0, name);
  std::replace(out.begin(), out.end(), '/', '\\');
  return fs::Stat(out).ok() ? out : "";
}

// A free drive letter made to name `folder`, as "subst" does, for the life
// of the object. Test programs only: the mapping is seen by every process of
// the session until the destructor removes it.
class DriveAlias {
 public:
  explicit DriveAlias(const std::string& folder) : folder_(WideFromUtf8(folder)) {
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'R'; letter >= L'G'; --letter) {
      if (used & (1u << (letter - L'A'))) continue;
      const std::wstring device = {letter, L':'};
      if (!DefineDosDeviceW(0, device.c_str(), folder_.c_str())) {
        error_ = GetLastError();
        return;
      }
      device_ = device;
      return;
    }
  }
  ~DriveAlias() {
    if (!device_.empty()) {
      DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device_.c_str(),
                       folder_.c_str());
    }
  }
  DriveAlias(const DriveAlias&) = delete;
  DriveAlias& operator=(const DriveAlias&) = delete;

  // "X:", or "" when no letter could be mapped.
  std::string drive() const { return Utf8FromWide(device_); }
  // The system's error when the mapping failed (0: no free letter).
  DWORD error() const { return error_; }

 private:
  std::wstring folder_;
  std::wstring device_;
  DWORD error_ = 0;
};

// The name and type of each entry directly in `folder`: enough to see that a
// real folder of the user's was neither moved nor emptied, without reading
// what may be a large tree.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> out;
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries.ok()) return {"<" + entries.error().message() + ">"};
  for (const fs::DirEntry& entry : *entries) {
    out.push_back(entry.name + (entry.type == fs::FileType::kDirectory ? "/" : ""));
  }
  return out;
}

// Other spellings that Windows gives a protected folder: each is refused
// before anything is touched.
TEST(TargetTest, ProtectedFolderByWindowsSpellings) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  // A long name, so that the volume may give it an 8.3 alias; it holds a file
  // that would pass for an installation.
  const std::string base = JoinPath({tmp.path(), "base"});
  const std::string home = JoinPath({base, "Home Of The User"});
  session.variables["USERPROFILE"] = home;
  WriteFileOrDie(JoinPath({home, "kvln-ai-browser.exe"}), "mine");
  WriteFileOrDie(JoinPath({home, "extensions", kHostManifestFile}), "mine");

  std::string shouted = home;
  for (char& c : shouted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '\\') c = '/';
  }
  const std::string short_name = ShortPath(home);
  const std::string by_volume = ThroughVolumeName(home);
  const DriveAlias alias(tmp.path());
  std::string aliased_home;
  std::string alias_skip;
  if (alias.drive().empty()) {
    alias_skip = "no drive letter could be mapped (error " + std::to_string(alias.error()) + ")";
  } else {
    aliased_home = JoinPath({alias.drive() + "\\", "base", "Home Of The User"});
    // Wine takes the mapping but its file lookups do not follow it.
    if (!fs::Stat(aliased_home).ok()) {
      alias_skip = alias.drive() + " was mapped but does not reach the folder";
    }
  }
  const std::string wine_root_home = ThroughWineRootDrive(home);

  struct Case {
    std::string label;
    std::string target;
    std::string skip;  // why the system gives no such spelling here
  };
  const Case cases[] = {
      {"extended-length form", "\\\\?\\" + home, ""},
      {"device namespace form", "\\\\.\\" + home, ""},
      {"extended-length form of the folder holding it", "\\\\?\\" + base, ""},
      {"other letter case and forward slashes", shouted, ""},
      {"trailing dot and space, which Win32 drops", home + ". ", ""},
      {"8.3 name", short_name,
       short_name.empty() || SamePathText(short_name, home) ? "the volume gives no 8.3 name" : ""},
      {"volume name", by_volume, by_volume.empty() ? "the volume has no reachable name" : ""},
      {"another drive letter for the scratch folder", aliased_home, alias_skip},
      {"Wine's drive for the Unix root", wine_root_home,
       wine_root_home.empty() ? "not under Wine" : ""},
  };
  const std::vector<std::string> before = Snapshot(base);
  for (const Case& c : cases) {
    if (!c.skip.empty()) {
      std::cout << "note: " << c.label << " not tried: " << c.skip << "\n";
      continue;
    }
    const Error err = InstallInto(session, package, c.target);
    EXPECT_EQ(err.message().rfind(kRefused + c.target + ": it is or holds the home folder ", 0), 0u)
        << c.label << ": " << err.message();
  }
  EXPECT_EQ(Snapshot(base), before);
  // The session's own local application data, and nothing else.
  EXPECT_EQ(Listing(tmp.path()),
            (std::vector<std::string>{"base/", "home/", "local/", "package.zip"}));
}

// A previous installation named by those spellings is replaced in place by
// a whole run: the new one under the folder's own name, nothing beside it.
TEST(TargetTest, InstallationReplacedByWindowsSpellings) {
  struct Case {
    std::string label;
    std::function<std::string(const std::string& app)> spell;
  };
  const Case cases[] = {
      {"extended-length form", [](const std::string& app) { return "\\\\?\\" + app; }},
      {"device namespace form", [](const std::string& app) { return "\\\\.\\" + app; }},
      {"8.3 name", [](const std::string& app) { return ShortPath(app); }},
      {"trailing dot", [](const std::string& app) { return app + "."; }},
  };
  // What the later phases of a run need besides the browser.
  const std::string whole_package = WholePackage();
  for (const Case& c : cases) {
    TempDir tmp;
    Session session(tmp);
    const std::string package = JoinPath({tmp.path(), "package.zip"});
    WriteFileOrDie(package, whole_package);
    const std::string base = JoinPath({tmp.path(), "base"});
    const std::string app = JoinPath({base, "Browser Installation"});
    WriteFileOrDie(JoinPath({app, "kvln-ai-browser.exe"}), "old");
    WriteFileOrDie(JoinPath({app, "extensions", kHostManifestFile}), "{}");
    WriteFileOrDie(JoinPath({app, "stale.dll"}), "old");
    const std::string target = c.spell(app);
    if (target.empty() || SamePathText(target, app)) {
      std::cout << "note: " << c.label << " not tried: the system gives no such name\n";
      continue;
    }
    const int status = Main(
        {"-path", package, "-exturl", TestExtensionUpdateUrl(), "-target", target}, session.env);
    EXPECT_EQ(status, 0) << c.label << " " << target << ": "
                         << (session.errors.empty() ? "" : session.errors.back());
    EXPECT_EQ(Listing(base), std::vector<std::string>{"Browser Installation/"}) << c.label;
    EXPECT_EQ(ReadFileOrMissing(JoinPath({app, "kvln-ai-browser.exe"})), "new browser") << c.label;
    EXPECT_FALSE(fs::Lstat(JoinPath({app, "stale.dll"})).ok()) << c.label;
  }
}

// The variables name other folders while the target is the user's real
// desktop or documents folder as the shell knows it: still refused.
TEST(TargetTest, KnownFoldersRefusedWhateverTheVariablesSay) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  WriteFileOrDie(package, Package());
  const std::string elsewhere = JoinPath({tmp.path(), "elsewhere"});
  ASSERT_TRUE(fs::MakeDirAll(elsewhere, 0755).ok());
  for (const char* name : {"USERPROFILE", "HOME", "APPDATA", "LOCALAPPDATA"}) {
    session.variables[name] = elsewhere;
  }
  const std::pair<const char*, const KNOWNFOLDERID*> cases[] = {
      {"desktop", &FOLDERID_Desktop},
      {"documents", &FOLDERID_Documents},
  };
  for (const auto& [label, id] : cases) {
    const std::string target = KnownFolderPath(*id);
    if (target.empty()) {
      std::cout << "note: the shell has no " << label << " folder\n";
      continue;
    }
    // A real folder of the user's: a run is given it only once the check by
    // itself refuses it, so that no fault here can reach the folder.
    const Error dry = CheckReplaceableTarget(session.env, target);
    ASSERT_EQ(dry.message().rfind("refusing to remove " + target + ": it is or holds ", 0), 0u)
        << label << ": " << dry.message();
    const std::vector<std::string> before = Listing(target);
    const Error err = InstallInto(session, package, target);
    EXPECT_EQ(err.message().rfind(kRefused + target + ": it is or holds ", 0), 0u)
        << label << ": " << err.message();
    EXPECT_EQ(Listing(target), before) << label;
  }
}

// What the second process of FileHeldByAnotherProcess runs: opens the file
// named by this variable without any sharing, says so on standard output and
// keeps it open until its standard input ends.
constexpr wchar_t kHoldVariable[] = L"KVLN_TEST_HOLD_OPEN";
constexpr char kHolding[] = "now holding the file";

TEST(TargetTest, DISABLED_HoldFileOpen) {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetEnvironmentVariableW(kHoldVariable, path, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) GTEST_SKIP() << "started by FileHeldByAnotherProcess";
  const Handle file(
      CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid()) << "open " << Utf8FromWide(path) << ": " << GetLastError();
  std::cout << "\n" << kHolding << "\n" << std::flush;
  char byte;
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read > 0) {
  }
}

// A second process (this test program running DISABLED_HoldFileOpen) that
// holds one file open without sharing it, as a running program holds its
// own files. The constructor returns once the file is held or the process
// has ended; the destructor lets it go.
class FileHolder {
 public:
  explicit FileHolder(const std::string& path) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return;
    Handle child_in(in_read);
    to_child_.Reset(in_write);
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return;
    Handle child_out(out_write);
    from_child_.Reset(out_read);
    SetHandleInformation(to_child_.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_child_.get(), HANDLE_FLAG_INHERIT, 0);

    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self, length) +
                           L"\" --gtest_filter=TargetTest.DISABLED_HoldFileOpen"
                           L" --gtest_also_run_disabled_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_out.get();
    PROCESS_INFORMATION process = {};
    SetEnvironmentVariableW(kHoldVariable, WideFromUtf8(path).c_str());
    const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    const DWORD start_error = GetLastError();
    SetEnvironmentVariableW(kHoldVariable, nullptr);
    if (!started) {
      output_ = "cannot start the second process: error " + std::to_string(start_error);
      return;
    }
    process_.Reset(process.hProcess);
    process_id_ = process.dwProcessId;
    const Handle thread(process.hThread);
    // Only the child keeps its ends open, so its end is the pipe's end.
    child_in.Reset();
    child_out.Reset();
    char buffer[512];
    DWORD read = 0;
    while (output_.find(kHolding) == std::string::npos &&
           ReadFile(from_child_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
      output_.append(buffer, read);
    }
    holding_ = output_.find(kHolding) != std::string::npos;
  }
  ~FileHolder() { Release(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  bool holding() const { return holding_; }
  DWORD process_id() const { return process_id_; }
  // What the process wrote, for messages.
  const std::string& output() const { return output_; }

  // Ends the process, which closes the file; its exit status.
  DWORD Release() {
    if (!process_.valid()) return status_;
    to_child_.Reset();
    char buffer[512];
    DWORD read = 0;
    while (ReadFile(from_child_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
      output_.append(buffer, read);
    }
    if (WaitForSingleObject(process_.get(), 60000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.get(), 98);
      WaitForSingleObject(process_.get(), INFINITE);
    }
    GetExitCodeProcess(process_.get(), &status_);
    process_.Reset();
    holding_ = false;
    return status_;
  }

 private:
  Handle process_;
  Handle to_child_;
  Handle from_child_;
  std::string output_;
  bool holding_ = false;
  DWORD status_ = 99;
  DWORD process_id_ = 0;
};

// Another program holds a file of the previous installation open and lets
// nobody delete it. Windows refuses to move a folder with such a file in
// it; Wine may move the folder and only fail to delete the file. Either way
// no installation is left half removed: the run changes nothing and says
// why, or it replaces the installation and leaves the held file aside for
// the next run, which deletes it once it is free.
TEST(TargetTest, FileHeldByAnotherProcess) {
  TempDir tmp;
  Session session(tmp);
  const std::string package = JoinPath({tmp.path(), "package.zip"});
  // The installation it makes is one that the next run replaces.
  WriteFileOrDie(package, WholePackage());
  const std::string base = JoinPath({tmp.path(), "base"});
  const std::string target = JoinPath({base, "app"});
  WriteFileOrDie(JoinPath({target, "kvln-ai-browser.exe"}), "old browser");
  WriteFileOrDie(JoinPath({target, "extensions", kHostManifestFile}), "{}");
  WriteFileOrDie(JoinPath({target, "locales", "en.pak"}), "old");
  const std::string held = JoinPath({target, "held.dll"});
  WriteFileOrDie(held, "held");
  const std::vector<std::string> before = Snapshot(base);
  const std::vector<std::string> installed = {
      "extensions/",
      std::string("extensions/") + kHostManifestFile + R"(={"name":"host","type":"stdio"})",
      "extensions/kovaline-autologin/",
      "extensions/kovaline-autologin/manifest.json={}",
      "kvln-ai-browser.exe=new browser",
  };

  FileHolder holder(held);
  ASSERT_TRUE(holder.holding()) << holder.output();
  ASSERT_EQ(ReadFileOrMissing(held), "<missing>") << "the file is held without sharing";
  const Error err = InstallInto(session, package, target);
  const std::vector<std::string> aside = MovedAside(base);
  if (!err.ok()) {
    std::cout << "note: the move was refused: " << err.message() << "\n";
    EXPECT_EQ(err.message().rfind("Failed to uninstall previous version's browser: ", 0), 0u)
        << err.message();
    // The programs that hold the files, where the system can tell; else the
    // failed move itself.
    if (err.message().find(" is using " + target) != std::string::npos) {
      EXPECT_NE(err.message().find("(process " + std::to_string(holder.process_id()) + ")"),
                std::string::npos)
          << err.message();
    } else {
      EXPECT_NE(err.message().find("rename " + target + " to "), std::string::npos)
          << err.message();
    }
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ(holder.Release(), 0u) << holder.output();
    EXPECT_EQ(Snapshot(base), before);
    return;
  }
  std::cout << "note: the folder was moved with the file held in it\n";
  EXPECT_EQ(Snapshot(target), installed);
  ASSERT_EQ(aside.size(), 1u);
  const std::string leftover = JoinPath({base, aside[0]});
  EXPECT_EQ(aside[0].size(), std::string("app.kvln-removing-").size() + 16) << aside[0];
  EXPECT_EQ(Listing(leftover), std::vector<std::string>{"held.dll"});

  // A leftover that is still held does not stop the next run.
  {
    const Error second = InstallInto(session, package, target);
    ASSERT_TRUE(second.ok()) << second.message();
  }
  EXPECT_EQ(MovedAside(base), aside);
  EXPECT_EQ(Snapshot(target), installed);

  EXPECT_EQ(holder.Release(), 0u) << holder.output();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({leftover, "held.dll"})), "held");
  ASSERT_TRUE(InstallInto(session, package, target).ok());
  EXPECT_TRUE(MovedAside(base).empty());
  EXPECT_EQ(Snapshot(target), installed);
}
#endif  // _WIN32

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

// The box names each program once, with its number of processes when it
// has more than one; "another program" when the system names none.
TEST(TargetTest, InUseBoxNamesEachProgramOnce) {
  const std::string head = "KVAD AI Browser cannot replace files in use by: ";
  const std::string tail = ". Close them, then press Retry.";
  const std::pair<std::vector<FileUser>, std::string> cases[] = {
      {{}, "another program"},
      {{{"KVAD AI Browser", 4120}}, "KVAD AI Browser"},
      {{{"KVAD AI Browser", 4120}, {"Explorer", 77}, {"KVAD AI Browser", 4188}},
       "KVAD AI Browser (2 processes), Explorer"},
  };
  for (const auto& [users, programs] : cases) {
    EXPECT_EQ(InUseBoxText(users), head + programs + tail);
  }
}

// Only a file that a program holds is asked about, and Retry makes the
// change again. A denial that no program explains (a read-only file, the
// user's rights) fails at once, without a box, saying so after the
// change's own failure; other failures come back as they are.
TEST(TargetTest, OnlyFilesInUseAskToRetry) {
  const struct {
    const char* name;
    ErrorCode code;
    bool asked;
  } cases[] = {
      {"held by a program", ErrorCode::kBusy, true},
      {"denied for good", ErrorCode::kPermission, false},
      {"missing", ErrorCode::kNotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Session session(tmp);
    session.toolkit.retry_answers = {true};
    const std::string where = tmp.Sub("app");
    const Error failure("rename " + where + " to " + where + ".aside: the reason", Error(), c.code);
    int steps = 0;
    const Error err = RetryWhileInUse(
        session.env, where, [&] { return std::vector<std::string>{where}; },
        [&] { return ++steps == 1 ? failure : Error(); });
    const std::vector<std::string> log = session.toolkit.log();
    EXPECT_EQ(log.size(), c.asked ? 1u : 0u) << ::testing::PrintToString(log);
    EXPECT_EQ(steps, c.asked ? 2 : 1);
    if (c.asked) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    EXPECT_EQ(err.code(), c.code);
    EXPECT_EQ(err.message().rfind(failure.message(), 0), 0u) << err.message();
    EXPECT_EQ(err.message().find("; no program is using " + where + ": ") != std::string::npos,
              c.code == ErrorCode::kPermission)
        << err.message();
  }
}

}  // namespace
}  // namespace kvln::installer
