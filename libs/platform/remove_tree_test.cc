#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "libs/platform/posix_fd.h"
#endif

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/remove_tree_internal.h"
#include "libs/platform/testing/file_faults.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::fs {
namespace {

using kvln::testing::Exists;
using kvln::testing::TempDir;
using kvln::testing::ReadFileOrMissing;
using kvln::testing::WriteFileOrDie;

TEST(RemoveTreeTest, RemovesNestedTreeWithReadOnlyEntries) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "app"});
  WriteFileOrDie(JoinPath({root, "a", "b", "deep.txt"}), "x");
  WriteFileOrDie(JoinPath({root, "readonly.dll"}), "y");
  WriteFileOrDie(JoinPath({root, "locked", "inner.txt"}), "z");
  ASSERT_TRUE(Chmod(JoinPath({root, "readonly.dll"}), 0444).ok());
  ASSERT_TRUE(Chmod(JoinPath({root, "a", "b", "deep.txt"}), 0444).ok());
  ASSERT_TRUE(Chmod(JoinPath({root, "locked"}), 0555).ok());

  Error err = RemoveTree(root);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(tmp.path()));
}

TEST(RemoveTreeTest, MissingAndEmptyPathsAreNoError) {
  TempDir tmp;
  EXPECT_TRUE(RemoveTree("").ok());
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "missing"})).ok());
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "missing", "deeper"})).ok());
}

TEST(RemoveTreeTest, RefusesLastElementDot) {
  TempDir tmp;
  WriteFileOrDie(JoinPath({tmp.path(), "keep.txt"}), "k");
  for (const std::string& path :
       {std::string("."), tmp.path() + "/.", tmp.path() + "/./", tmp.path() + "\\."}) {
#ifndef _WIN32
    if (path.find('\\') != std::string::npos) continue;  // a plain name here
#endif
    Error err = RemoveTree(path);
    EXPECT_EQ(err.code(), ErrorCode::kInvalidArgument) << path;
  }
  EXPECT_TRUE(Exists(JoinPath({tmp.path(), "keep.txt"})));
  // A name that merely ends in a dot is an ordinary name.
  WriteFileOrDie(JoinPath({tmp.path(), "x.", "f"}), "");
  WriteFileOrDie(JoinPath({tmp.path(), "..x", "f"}), "");
#ifndef _WIN32  // Windows drops trailing dots from names
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "x."})).ok());
  EXPECT_FALSE(Exists(JoinPath({tmp.path(), "x."})));
#endif
  EXPECT_TRUE(RemoveTree(JoinPath({tmp.path(), "..x"})).ok());
}

TEST(RemoveTreeTest, RemovesPathsLongerThan260) {
  TempDir tmp;
  std::string deep = JoinPath({tmp.path(), "top"});
  for (int i = 0; i < 6; ++i) deep = JoinPath({deep, std::string(50, 'k' + i)});
  ASSERT_GT(deep.size(), 260u);
  ASSERT_TRUE(MakeDirAll(deep, 0755).ok());
  {
    Result<File> f = CreateTruncate(JoinPath({deep, "file.txt"}), 0444);
    ASSERT_TRUE(f.ok()) << f.error().message();
  }
  Error err = RemoveTree(JoinPath({tmp.path(), "top"}));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(JoinPath({tmp.path(), "top"})));
}

TEST(RemoveTreeTest, DoesNotFollowLinks) {
  TempDir tmp;
  const std::string outside = JoinPath({tmp.path(), "outside"});
  WriteFileOrDie(JoinPath({outside, "precious.txt"}), "keep me");
  const std::string root = JoinPath({tmp.path(), "app"});
  ASSERT_TRUE(MakeDir(root, 0755).ok());
  Error link = Symlink(outside, JoinPath({root, "link"}));
  if (link) GTEST_SKIP() << "symbolic links unavailable here: " << link.message();
  Error err = RemoveTree(root);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(ReadFile(JoinPath({outside, "precious.txt"})).value(), "keep me");
}

// Links planted where a removal goes, as the host makes them (natively a
// symbolic link; under Wine a host link, which Wine shows as a plain folder):
// what they lead to stays whole. Natively a link goes as a link; under Wine
// the folder that leads outside is left in place and named in the error.
TEST(RemoveTreeTest, PlantedLinksLeadNowhere) {
  struct Case {
    std::string label;
    std::string link;    // below the scratch folder
    std::string remove;  // below the scratch folder
    std::string outside = "outside";  // below the scratch folder
  };
  // Six levels of 50 characters: paths past MAX_PATH characters.
  std::string deep;
  for (char c = 'k'; c < 'k' + 6; ++c) deep += std::string(50, c) + "/";
  const Case cases[] = {
      {"the tree itself is a link", "app", "app"},
      {"a link in the tree", "app/link", "app"},
      {"a link deep in the tree", "app/a/b/link", "app"},
      {"a link past MAX_PATH characters, to a folder as deep", "app/" + deep + "link", "app",
       "outside/" + deep + "end"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string outside = tmp.Sub(c.outside);
    WriteFileOrDie(JoinPath({outside, "precious.txt"}), "keep me");
    WriteFileOrDie(JoinPath({outside, "sub", "deeper.txt"}), "keep me too");
    const std::string link = tmp.Sub(c.link);
    ASSERT_TRUE(MakeDirAll(ParentPath(link), 0755).ok());
    if (c.link != c.remove) WriteFileOrDie(tmp.Sub("app/x.txt"), "ours");
    Error made = kvln::testing::MakeHostLink(outside, link);
    if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();

    const Error err = RemoveTree(tmp.Sub(c.remove));
    EXPECT_EQ(ReadFile(JoinPath({outside, "precious.txt"})).value(), "keep me") << c.label;
    EXPECT_EQ(ReadFile(JoinPath({outside, "sub", "deeper.txt"})).value(), "keep me too")
        << c.label;
    if (kvln::testing::RunningUnderWine()) {
      ASSERT_FALSE(err.ok()) << c.label;
      EXPECT_NE(err.message().find(link), std::string::npos) << c.label << ": " << err.message();
      EXPECT_NE(err.message().find("left in place"), std::string::npos) << err.message();
      EXPECT_FALSE(Exists(tmp.Sub("app/x.txt"))) << c.label << ": the rest goes";
      (void)kvln::testing::RemoveHostLink(link);  // for the scratch folder
    } else {
      EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
      EXPECT_FALSE(Exists(tmp.Sub(c.remove))) << c.label;
    }
  }
}

// A folder swapped for a link between the listing of its parent and the
// descent into it (as a racing process could): the walk does not follow it.
TEST(RemoveTreeTest, FolderSwappedForALinkMidWalk) {
  TempDir tmp;
  const std::string outside = tmp.Sub("outside");
  for (int i = 0; i < 50; ++i) {
    WriteFileOrDie(JoinPath({outside, "file" + std::to_string(i)}), "keep me");
  }
  const std::string root = tmp.Sub("app");
  const std::string sub = JoinPath({root, "sub"});
  WriteFileOrDie(JoinPath({sub, "ours.txt"}), "ours");
  WriteFileOrDie(JoinPath({root, "z.txt"}), "ours");
  Error swapped;
  bool swap_done = false;
  const internal::BeforeEnter swap = [&](const std::string& folder) {
    if (folder != sub || swap_done) return;
    swap_done = true;
    swapped = Rename(sub, tmp.Sub("moved"));
    if (swapped.ok()) swapped = kvln::testing::MakeHostLink(outside, sub);
  };

  const Error err = internal::RemoveTreeWalk(root, swap);
  ASSERT_TRUE(swap_done);
  if (swapped) GTEST_SKIP() << "host links unavailable here: " << swapped.message();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(ReadFileOrMissing(JoinPath({outside, "file" + std::to_string(i)})), "keep me") << i;
  }
  EXPECT_FALSE(Exists(JoinPath({root, "z.txt"})));
  if (kvln::testing::RunningUnderWine()) {
    EXPECT_NE(err.message().find(sub), std::string::npos) << err.message();
    (void)kvln::testing::RemoveHostLink(sub);
  } else {
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_FALSE(Exists(root));
  }
}

// A folder moved away while the walk is far below it, with others put in
// its place: the walk never goes back up into a folder that is not the one
// it left. Each level holds a file "z.txt", removed on the way back up.
// Natively the way up from the moved folder leads into "outside"; on
// Windows the path of a closed level leads into the new folders (and the
// moved folders, now outside the tree, are left in place). Neither loses
// its "z.txt".
TEST(RemoveTreeTest, AFolderMovedMidWalkStopsTheWalk) {
  TempDir tmp;
  const std::string root = tmp.Sub("app");
  const std::string moved = JoinPath({root, "a", "b"});
  std::string bottom = JoinPath({root, "a"});
  for (size_t i = 0; i < internal::kMostOpenFolders + 5; ++i) {
    bottom = JoinPath({bottom, i == 0 ? "b" : "d"});
    WriteFileOrDie(JoinPath({bottom, "z.txt"}), "ours");
  }
  WriteFileOrDie(tmp.Sub("outside/z.txt"), "keep me");
  // Of the levels app, a, b, d, d, ..., the first six or seven are closed
  // once the walk is at the bottom: the new folders reach all of them.
  std::vector<std::string> in_place = {JoinPath({moved, "z.txt"})};
  while (in_place.size() < 5)
    in_place.push_back(JoinPath({ParentPath(in_place.back()), "d", "z.txt"}));
  Error swapped;
  bool swap_done = false;
  const internal::BeforeEnter swap = [&](const std::string& folder) {
    if (folder != bottom) return;
    swap_done = true;
    swapped = Rename(moved, tmp.Sub("outside/b"));
    for (const std::string& file : in_place) {
      if (swapped.ok()) WriteFileOrDie(file, "keep me too");
    }
  };

  const Error err = internal::RemoveTreeWalk(root, swap);
  ASSERT_TRUE(swap_done);
  if (swapped) {
    GTEST_SKIP() << "a folder with open ones below cannot move here: " << swapped.message();
  }
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("outside/z.txt")), "keep me");
  for (const std::string& file : in_place)
    EXPECT_EQ(ReadFileOrMissing(file), "keep me too") << file;
  EXPECT_EQ(err.message().rfind("remove " + JoinPath({root, "a"}), 0), 0u) << err.message();
#ifndef _WIN32
  // Windows meets the move first where it opens the next entry by its path,
  // and reports that first failure.
  EXPECT_EQ(err.message(), internal::MovedDuringRemoval(JoinPath({root, "a"})).message());
#endif
}

#ifdef _WIN32
// Deeper than the bound on open folders, with paths past 260 characters:
// the walk goes back up through folders it closed on the way down, and
// holds no more than the bound meanwhile.
TEST(RemoveTreeTest, RemovesADeepTree) {
  TempDir tmp;
  const std::string root = tmp.Sub("deep");
  std::string bottom = root;
  for (int i = 0; i < 300; ++i) bottom = JoinPath({bottom, "d"});
  ASSERT_TRUE(MakeDirAll(bottom, 0755).ok());
  WriteFileOrDie(JoinPath({bottom, "bottom.txt"}), "x");
  DWORD before = 0;
  DWORD at_bottom = 0;
  const internal::BeforeEnter count = [&](const std::string& folder) {
    if (folder == bottom) GetProcessHandleCount(GetCurrentProcess(), &at_bottom);
  };
  GetProcessHandleCount(GetCurrentProcess(), &before);

  // Counted only where the system counts handles (not under Wine): the
  // seam costs a look-up by path per entry.
  const Error err = internal::RemoveTreeWalk(root, before > 0 ? count : internal::BeforeEnter());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(tmp.path()));
  if (before > 0) {
    EXPECT_LT(at_bottom, before + internal::kMostOpenFolders + 8) << "handles at the bottom";
  }
}
#else
// Makes `depth` nested folders "dd" below the new folder `root`, with a
// file at the bottom: by descriptors, since the full path is longer than
// the system takes.
void MakeDeepTree(const std::string& root, int depth) {
  ASSERT_TRUE(MakeDir(root, 0755).ok());
  posix::Fd at(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.valid());
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(at.get(), "dd", 0755), 0) << i;
    at = posix::Fd(openat(at.get(), "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid()) << i;
  }
  const posix::Fd file(openat(at.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
}

// A tree deeper than a desktop's usual limit of 1024 descriptors, removed
// under that limit (in a child process, which alone takes it).
TEST(RemoveTreeTest, RemovesATreeDeeperThanTheDescriptorLimit) {
  TempDir tmp;
  const std::string root = tmp.Sub("deep");
  ASSERT_NO_FATAL_FAILURE(MakeDeepTree(root, 1500));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    limit.rlim_cur = 1024;
    if (limit.rlim_max < limit.rlim_cur || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    const Error err = RemoveTree(root);
    if (err) std::fprintf(stderr, "%.500s\n", err.message().c_str());
    _exit(err.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the limit could not be set";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the removal failed";
  EXPECT_FALSE(Exists(root));
}
#endif

// Writes the files "file-0" ... below `folder`, read-only if so asked.
void WriteFiles(const std::string& folder, int count, bool read_only) {
  for (int i = 0; i < count; ++i) {
    const std::string file = JoinPath({folder, "file-" + std::to_string(i)});
    WriteFileOrDie(file, "x");
    if (read_only) {
      ASSERT_TRUE(Chmod(file, 0444).ok());
    }
  }
}

// A removal that is denied for good fails at once (no wait for each entry,
// as for a file held a moment); a held file is still waited for, and all
// the held entries of a tree wait one bound in all. The waits are recorded,
// not slept.
TEST(RemovalRetryTest, OnlyWhatCanClearIsWaitedFor) {
  using std::chrono::milliseconds;
  constexpr int kForever = 1000000;
#ifdef _WIN32
  constexpr uint32_t kDenied = ERROR_ACCESS_DENIED;
  constexpr ErrorCode kReadOnlyRemoval = ErrorCode::kPermission;
#else
  constexpr ErrorCode kReadOnlyRemoval = ErrorCode::kNone;  // the folder's bits decide
#endif
  using Prepare = std::function<void(const std::string& dir)>;
  using Removal = std::function<Error(const std::string& dir)>;
  const Prepare file = [](const std::string& dir) { WriteFiles(dir, 1, false); };
  const Prepare read_only_file = [](const std::string& dir) { WriteFiles(dir, 1, true); };
  const Removal remove_file = [](const std::string& dir) {
    return Remove(JoinPath({dir, "file-0"}));
  };
  const Removal remove_tree = [](const std::string& dir) {
    return RemoveTree(JoinPath({dir, "tree"}));
  };
  const struct {
    const char* name;
    bool needs_permissions;  // refused by permission bits, which root passes
    Prepare prepare;
    Removal remove;
    uint32_t injected;   // what the seam fails the first tries with, 0: none
    int injected_tries;  // how many
    ErrorCode expected;  // kNone: removed
    milliseconds waited;
  } cases[] = {
      {"a read-only file", false, read_only_file, remove_file, 0, 0, kReadOnlyRemoval,
       milliseconds{0}},
      {"a tree of read-only files", false,
       [](const std::string& dir) {
         WriteFiles(JoinPath({dir, "tree"}), 20, true);
       },
       remove_tree, 0, 0, ErrorCode::kNone, milliseconds{0}},
#ifndef _WIN32
      {"a file in a folder without write permission", true,
       [](const std::string& dir) {
         WriteFiles(JoinPath({dir, "locked"}), 1, false);
         ASSERT_TRUE(Chmod(JoinPath({dir, "locked"}), 0555).ok());
       },
       [](const std::string& dir) {
         return Remove(JoinPath({dir, "locked", "file-0"}));
       },
       0, 0, ErrorCode::kPermission, milliseconds{0}},
      {"a tree in a folder without write permission", true,
       [](const std::string& dir) {
         WriteFiles(JoinPath({dir, "locked", "tree"}), 20, true);
         ASSERT_TRUE(Chmod(JoinPath({dir, "locked"}), 0555).ok());
       },
       [](const std::string& dir) {
         return RemoveTree(JoinPath({dir, "locked", "tree"}));
       },
       0, 0, ErrorCode::kPermission, milliseconds{0}},
      {"a file denied for good", false, file, remove_file, EACCES, kForever, ErrorCode::kPermission,
       milliseconds{0}},
#else
      {"a read-only file denied", false, read_only_file, remove_file, kDenied, kForever,
       ErrorCode::kPermission, milliseconds{0}},
      {"a running program's file, denied while it runs", false, file, remove_file, kDenied, 3,
       ErrorCode::kNone, milliseconds{20 + 40 + 80}},
#endif
      {"a held file", false, file, remove_file, kvln::testing::kHeldFileError, 3, ErrorCode::kNone,
       milliseconds{20 + 40 + 80}},
      {"a tree of held files", false,
       [](const std::string& dir) {
         WriteFiles(JoinPath({dir, "tree"}), 20, false);
       },
       remove_tree, kvln::testing::kHeldFileError, kForever, ErrorCode::kBusy, kMostRetryWaits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    if (c.needs_permissions && ::geteuid() == 0) {
      std::printf("note: skipped \"%s\": permission bits do not bind root\n", c.name);
      continue;
    }
#endif
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(c.prepare(tmp.path()));
    milliseconds waited{0};
    Error err;
    {
      // The files only, not their folders.
      kvln::testing::FileFaults faults(
          RetriedOp::kDelete, c.injected_tries, "file-",
          c.injected != 0 ? c.injected : kvln::testing::kHeldFileError);
      err = c.remove(tmp.path());
      for (const milliseconds wait : faults.waits()) waited += wait;
    }
    EXPECT_EQ(err.code(), c.expected) << err.message();
    EXPECT_EQ(waited.count(), c.waited.count());
  }
}

#ifdef _WIN32
// A file held open without delete sharing (as by a running browser) cannot go;
// the removal goes on with its siblings and reports that first failure.
TEST(RemoveTreeTest, GoesOnAfterFailureAndReturnsFirst) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "app"});
  WriteFileOrDie(JoinPath({root, "a.txt"}), "a");
  WriteFileOrDie(JoinPath({root, "busy.exe"}), "b");
  WriteFileOrDie(JoinPath({root, "z", "c.txt"}), "c");
  Result<File> busy = OpenForRead(JoinPath({root, "busy.exe"}));
  ASSERT_TRUE(busy.ok());

  // Waited for as for a file held a moment (the waits recorded, not slept).
  kvln::testing::FileFaults no_waits(RetriedOp::kDelete, 0);
  Error err = RemoveTree(root);
  ASSERT_FALSE(err.ok());
  std::chrono::milliseconds waited{0};
  for (const std::chrono::milliseconds wait : no_waits.waits()) waited += wait;
  EXPECT_GE(waited, kMostRetryWaits);
  EXPECT_NE(err.message().find("busy.exe"), std::string::npos) << err.message();
  EXPECT_EQ(err.code(), ErrorCode::kBusy);
  EXPECT_FALSE(Exists(JoinPath({root, "a.txt"})));
  EXPECT_FALSE(Exists(JoinPath({root, "z"})));
  EXPECT_TRUE(Exists(JoinPath({root, "busy.exe"})));
}

// A file that a program holds with delete sharing (a scanner, an indexer)
// is deleted with the rest, its folders too; nothing is left beside the
// tree once the program lets go of it.
TEST(RemoveTreeTest, AFileHeldWithDeleteSharingKeepsNoFolder) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "app"});
  WriteFileOrDie(JoinPath({root, "a.txt"}), "a");
  WriteFileOrDie(JoinPath({root, "sub", "scanned.dll"}), "s");
  const std::wstring held_path = Win32Path(JoinPath({root, "sub", "scanned.dll"}));
  HANDLE held = CreateFileW(held_path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  const Error err = RemoveTree(root);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(root));
  CloseHandle(held);
  const Result<std::vector<DirEntry>> beside = ReadDir(tmp.path());
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  EXPECT_TRUE(beside->empty()) << beside->front().name;
}
#endif

}  // namespace
}  // namespace kvln::fs
