#include "fileops/copy.h"

#include <gtest/gtest.h>
#include <pthread.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::fileops {
namespace {

using testing::ListTree;
using testing::ReadFileOrMissing;
using testing::TempDir;
using testing::WriteFileOrDie;

uint32_t ModeOf(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  return info.ok() ? info->mode : 01000;
}

TEST(CopyDirectoryTest, CreatesMissingDestinationLevelsAndCopiesTheTree) {
  TempDir tmp;
  const std::string src = tmp.Sub("src");
  WriteFileOrDie(tmp.Sub("src/manifest.json"), "{}");
  WriteFileOrDie(tmp.Sub("src/js/deep/x.js"), "x");
  ASSERT_TRUE(fs::MakeDirAll(tmp.Sub("src/empty"), 0755).ok());
  // More than one chunk, with a pattern that shows a misplaced chunk.
  std::string big(600 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  WriteFileOrDie(tmp.Sub("src/big.bin"), big);

  const std::string dst = tmp.Sub("profile/Extensions/ext");
  Error err = CopyDirectory(src, dst);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrMissing(JoinPath({dst, "big.bin"})), big);
  ASSERT_TRUE(fs::Remove(JoinPath({dst, "big.bin"})).ok());
  const std::vector<std::string> expected = {"empty/", "js/", "js/deep/", "js/deep/x.js=x",
                                             "manifest.json={}"};
  EXPECT_EQ(ListTree(dst, true), expected);
}

TEST(CopyDirectoryTest, MergesIntoWhatTheDestinationHolds) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("src/a.txt"), "new");
  WriteFileOrDie(tmp.Sub("src/sub/b.txt"), "new b");
  WriteFileOrDie(tmp.Sub("dst/a.txt"), "old and longer");
  WriteFileOrDie(tmp.Sub("dst/keep.txt"), "kept");
  WriteFileOrDie(tmp.Sub("dst/sub/stale.txt"), "stale");
  Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  ASSERT_TRUE(err.ok()) << err.message();
  const std::vector<std::string> expected = {"a.txt=new", "keep.txt=kept", "sub/",
                                             "sub/b.txt=new b", "sub/stale.txt=stale"};
  EXPECT_EQ(ListTree(tmp.Sub("dst"), true), expected);
}

// Entries go in byte order of their names: the folder "B" with all its
// content is copied before the file "a", whose destination is in the way.
TEST(CopyDirectoryTest, CopiesInByteOrderAndStopsAtTheFirstFailure) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("src/B/inner.txt"), "inner");
  WriteFileOrDie(tmp.Sub("src/a"), "file");
  WriteFileOrDie(tmp.Sub("src/c"), "after");
  ASSERT_TRUE(fs::MakeDirAll(tmp.Sub("dst/a"), 0755).ok());
  Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("open " + tmp.Sub("dst/a") + ": ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("dst/B/inner.txt")), "inner");
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("dst/c")), "<missing>");
}

TEST(CopyDirectoryTest, Failures) {
  struct Case {
    const char* label;
    std::string src;
    std::string dst;
    std::string message_prefix;
    ErrorCode code;  // of the chain; kNone for the copy's own messages
    bool cause_attached;
  };
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("src/sub/x.txt"), "x");
  WriteFileOrDie(tmp.Sub("file"), "a file");
  WriteFileOrDie(tmp.Sub("blocked/sub"), "a file where a folder goes");
  const Case cases[] = {
      {"destination is a file", tmp.Sub("src"), tmp.Sub("file"), "mkdir " + tmp.Sub("file") + ": ",
       ErrorCode::kNotDirectory, false},
      {"missing source", tmp.Sub("nothing"), tmp.Sub("made"), "open " + tmp.Sub("nothing") + ": ",
       ErrorCode::kNotFound, false},
      {"folder over a file", tmp.Sub("src"), tmp.Sub("blocked"),
       "failed to create directory: '" + tmp.Sub("blocked/sub") + "', error: 'mkdir " +
           tmp.Sub("blocked/sub") + ": ",
       ErrorCode::kNone, false},
  };
  for (const Case& c : cases) {
    Error err = CopyDirectory(c.src, c.dst);
    ASSERT_FALSE(err.ok()) << c.label;
    EXPECT_EQ(err.message().rfind(c.message_prefix, 0), 0u) << c.label << ": " << err.message();
    EXPECT_EQ(err.code(), c.code) << c.label;
    EXPECT_EQ(!err.cause().ok(), c.cause_attached) << c.label;
  }
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("file")), "a file");
  EXPECT_TRUE(fs::Stat(tmp.Sub("made")).ok()) << "the destination comes first";
}

TEST(CopyDirectoryTest, CarriesPermissionBits) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("src/ro.txt"), "read only");
  WriteFileOrDie(tmp.Sub("src/rw.txt"), "writable");
  WriteFileOrDie(tmp.Sub("src/locked/inner.txt"), "inside a read-only folder");
  ASSERT_TRUE(fs::Chmod(tmp.Sub("src/ro.txt"), 0444).ok());
  ASSERT_TRUE(fs::Chmod(tmp.Sub("src/locked"), 0555).ok());
#ifndef _WIN32
  ASSERT_TRUE(fs::Chmod(tmp.Sub("src/rw.txt"), 0751).ok());
#endif
  Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ModeOf(tmp.Sub("dst/ro.txt")), 0444u);
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("dst/ro.txt")), "read only");
  // Wine keeps no read-only mark on folders; Windows and POSIX do.
  if (!testing::RunningUnderWine()) {
    EXPECT_EQ(ModeOf(tmp.Sub("dst/locked")), 0555u);
  }
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("dst/locked/inner.txt")), "inside a read-only folder");
#ifdef _WIN32
  EXPECT_EQ(ModeOf(tmp.Sub("dst/rw.txt")), 0666u);
#else
  EXPECT_EQ(ModeOf(tmp.Sub("dst/rw.txt")), 0751u);
#endif
}

TEST(CopyDirectoryTest, ReadOnlyDestinationFileIsNotOverwritten) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("src/ro.txt"), "new");
  const std::string blocked = tmp.Sub("dst/ro.txt");
  WriteFileOrDie(blocked, "old");
  ASSERT_TRUE(fs::Chmod(blocked, 0444).ok());
  // A probe made read-only at its creation: can this user still open it to write?
  ASSERT_TRUE(fs::CreateTruncate(tmp.Sub("probe"), 0444).ok());
  if (fs::CreateTruncate(tmp.Sub("probe"), 0666).ok()) {
    GTEST_SKIP() << "this user writes to read-only files";
  }
  Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  EXPECT_EQ(err.message().rfind("open " + blocked + ": ", 0), 0u) << err.message();
  EXPECT_EQ(err.code(), ErrorCode::kPermission);
  EXPECT_EQ(ReadFileOrMissing(blocked), "old");
}

TEST(CopyDirectoryTest, RecreatesSymbolicLinksWithTheirTargetText) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine hides the links it makes";
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("src/real/file.txt"), "real");
  const std::string to_file = JoinPath({"real", "file.txt"});
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"to_file", to_file}, {"to_folder", "real"}, {"to_nothing", "nowhere"}}) {
    Error made = fs::Symlink(target, JoinPath({tmp.Sub("src"), name}));
    if (made) GTEST_SKIP() << "symbolic links unavailable here: " << made.message();
  }
  Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  ASSERT_TRUE(err.ok()) << err.message();
  const std::vector<std::string> expected = {"real/", "real/file.txt=real", "to_file -> " + to_file,
                                             "to_folder -> real", "to_nothing -> nowhere"};
  EXPECT_EQ(ListTree(tmp.Sub("dst"), true), expected);
  EXPECT_EQ(ReadFileOrMissing(tmp.Sub("dst/to_file")), "real") << "relative to the new link";

  // Something already at a link's place makes its creation fail.
  err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  EXPECT_EQ(err.message().rfind("symlink " + tmp.Sub("dst/to_file") + ": ", 0), 0u)
      << err.message();
}

// A host link in the source to a folder outside it (under Wine shown as a
// plain folder) is never entered: natively it is copied as a link, under
// Wine the copy stops naming it; the outside folder's content is not copied.
TEST(CopyDirectoryTest, NeverEntersAFolderOutsideTheSource) {
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("outside/secret.txt"), "not for copying");
  WriteFileOrDie(tmp.Sub("src/a.txt"), "a");
  const Error made = testing::MakeHostLink(tmp.Sub("outside"), tmp.Sub("src/link"));
  if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();
  const Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  EXPECT_FALSE(fs::Lstat(tmp.Sub("dst/link/secret.txt")).ok() &&
               fs::Lstat(tmp.Sub("dst/link"))->type == fs::FileType::kDirectory);
  if (testing::RunningUnderWine()) {
    EXPECT_NE(err.message().find(tmp.Sub("src/link") + ": leads to "), std::string::npos)
        << err.message();
  } else {
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(fs::Lstat(tmp.Sub("dst/link"))->type, fs::FileType::kSymlink);
  }
  (void)testing::RemoveHostLink(tmp.Sub("src/link"));
}

// Runs `job` on a thread whose stack is `bytes` long and waits for it. A walk
// that recursed once per folder would overflow it long before the deepest
// folder; one that keeps its own stack needs the same room at any depth.
void RunOnSmallStack(size_t bytes, const std::function<void()>& job) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&job)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(CopyDirectoryTest, DeepTreesNeedNoDeepStack) {
  // A walk that recursed once per folder overflows this stack within a few
  // hundred levels natively. POSIX ends paths at a few thousand characters,
  // so the tree is made as deep as the system lets it. Wine looks every path
  // up element by element on the host, which makes a deep walk there slow:
  // there the same walk is shown past the 260-character limit of old paths.
  const int kWantedDepth = testing::RunningUnderWine() ? 150 : 1000;
  const size_t kStackBytes = size_t{128} << 10;
  TempDir tmp;
  std::string deepest = tmp.Sub("s");
  int depth = 0;
  for (; depth < kWantedDepth; ++depth) {
    std::string next = JoinPath({deepest, "d"});
    if (fs::MakeDirAll(next, 0755)) break;
    deepest = std::move(next);
  }
  ASSERT_GE(depth, 150) << "the system refused a shallow tree: " << deepest;
  // Where the system's path length ended the tree, the file goes a level up.
  const int file_depth = depth == kWantedDepth ? depth : depth - 1;
  std::string file = tmp.Sub("s");
  for (int i = 0; i < file_depth; ++i) file = JoinPath({file, "d"});
  WriteFileOrDie(JoinPath({file, "f"}), "deep");

  Error err;
  RunOnSmallStack(kStackBytes, [&] { err = CopyDirectory(tmp.Sub("s"), tmp.Sub("t")); });
  ASSERT_TRUE(err.ok()) << depth << " levels: " << err.message();
  std::string copied = tmp.Sub("t");
  for (int i = 0; i < file_depth; ++i) copied = JoinPath({copied, "d"});
  EXPECT_EQ(ReadFileOrMissing(JoinPath({copied, "f"})), "deep") << depth << " levels";
}

#ifndef _WIN32
TEST(CopyDirectoryTest, RefusesWhatIsNoRegularFile) {
  TempDir tmp;
  ASSERT_TRUE(fs::MakeDirAll(tmp.Sub("src"), 0755).ok());
  ASSERT_EQ(::mkfifo(tmp.Sub("src/pipe").c_str(), 0644), 0);
  Error err = CopyDirectory(tmp.Sub("src"), tmp.Sub("dst"));
  EXPECT_EQ(err.message(), tmp.Sub("src/pipe") + " is not a regular file");
  EXPECT_FALSE(fs::Lstat(tmp.Sub("dst/pipe")).ok()) << "nothing made in its place";
}
#endif

}  // namespace
}  // namespace kvln::fileops
