#include "libs/platform/fs.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "libs/platform/win32_text.h"
#endif

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "libs/base/path.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/system_error.h"
#include "libs/platform/testing/file_faults.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/testing/temp_dir.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "libs/platform/testing/file_size_limit.h"
#endif

namespace kvln::fs {
namespace {

using kvln::testing::FileFaults;
using kvln::testing::TempDir;
using std::chrono::milliseconds;

// A path under `base` longer than 260 characters, several levels deep.
std::string LongPath(const std::string& base) {
  std::string path = base;
  for (int i = 0; i < 6; ++i) path = JoinPath({path, std::string(50, 'a' + i)});
  return path;
}

TEST(FsTest, CreateWriteReadRoundTrip) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "f.bin"});
  {
    Result<File> file = CreateTruncate(path, 0666);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(file->Write("hello, ", 7).ok());
    ASSERT_TRUE(file->Write("world", 5).ok());
    ASSERT_TRUE(file->Sync().ok());
    ASSERT_TRUE(file->Close().ok());
    EXPECT_TRUE(file->Close().ok());  // a second close does nothing
  }
  Result<std::string> content = ReadFile(path);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, "hello, world");
  // Truncation on re-create.
  ASSERT_TRUE(CreateTruncate(path, 0666).ok());
  EXPECT_EQ(ReadFile(path).value(), "");
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->type, FileType::kRegular);
  EXPECT_EQ(info->size, 0u);
}

// A file being read can be truncated and rewritten through a second handle
// while the first is still open; the first then sees the new content.
TEST(FsTest, FileOpenForReadingCanBeRewrittenMeanwhile) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "manifest.json"});
  testing::WriteFileOrDie(path, "the old, longer content");
  Result<File> reading = OpenForRead(path);
  ASSERT_TRUE(reading.ok()) << reading.error().message();
  Result<std::string> old_content = ReadToEnd(*reading);
  ASSERT_TRUE(old_content.ok()) << old_content.error().message();
  EXPECT_EQ(*old_content, "the old, longer content");

  Result<File> writing = CreateTruncate(path, 0666);
  ASSERT_TRUE(writing.ok()) << writing.error().message();
  ASSERT_TRUE(writing->Write("new", 3).ok());
  EXPECT_EQ(ReadFile(path).value(), "new");
  Result<File> third = OpenForRead(path);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(ReadToEnd(*third).value(), "new");
  EXPECT_TRUE(reading->is_open());
  EXPECT_TRUE(writing->Close().ok());
  EXPECT_TRUE(reading->Close().ok());
}

TEST(FsTest, ErrorsNameOperationPathAndReason) {
  TempDir tmp;
  const std::string missing = JoinPath({tmp.path(), "missing.zip"});
  Result<File> file = OpenForRead(missing);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code(), ErrorCode::kNotFound);
  const std::string& text = file.error().message();
  EXPECT_EQ(text.rfind("open " + missing + ": ", 0), 0u) << text;
  EXPECT_GT(text.size(), ("open " + missing + ": ").size()) << "no reason given";
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The reason goes into longer texts: no line break, space or full stop ends it.
  EXPECT_EQ(std::string(".\r\n ").find(text.back()), std::string::npos) << text;

  EXPECT_EQ(MakeDir(tmp.path(), 0755).code(), ErrorCode::kExists);
  EXPECT_EQ(MakeDir(JoinPath({missing, "sub"}), 0755).code(), ErrorCode::kNotFound);
}

TEST(FsTest, PathsWithNulAreRefused) {
  TempDir tmp;
  const std::string with_nul = JoinPath({tmp.path(), std::string("a\0b", 3)});
  EXPECT_EQ(CreateTruncate(with_nul, 0666).error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(MakeDir(with_nul, 0755).code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(MakeDirAll(JoinPath({with_nul, "c"}), 0755).code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Remove(with_nul).code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(ReadDir(tmp.path())->empty()) << "nothing made under the shorter name";
}

TEST(FsTest, MakeDirAllCreatesLevelsAndRefusesFiles) {
  TempDir tmp;
  const std::string deep = JoinPath({tmp.path(), "a", "b", "c"});
  ASSERT_TRUE(MakeDirAll(deep, 0755).ok());
  EXPECT_TRUE(Stat(deep)->is_dir());
  EXPECT_TRUE(MakeDirAll(deep, 0755).ok()) << "an existing folder is no error";

  const std::string file = JoinPath({tmp.path(), "file"});
  kvln::testing::WriteFileOrDie(file, "x");
  EXPECT_FALSE(MakeDirAll(file, 0755).ok());
  EXPECT_FALSE(MakeDirAll(JoinPath({file, "sub"}), 0755).ok());
}

TEST(FsTest, ReadDirSortsByNameBytes) {
  TempDir tmp;
  for (const char* name : {"b", "a", "Z", "_", "\xc3\xa9"}) {
    kvln::testing::WriteFileOrDie(JoinPath({tmp.path(), name}), "");
  }
  ASSERT_TRUE(MakeDir(JoinPath({tmp.path(), "dir"}), 0755).ok());
  Result<std::vector<DirEntry>> entries = ReadDir(tmp.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "_", "a", "b", "dir", "\xc3\xa9"}));
  EXPECT_EQ((*entries)[4].type, FileType::kDirectory);
  EXPECT_EQ((*entries)[0].type, FileType::kRegular);
}

TEST(FsTest, ChmodClearsAndSetsWriteBit) {
  TempDir tmp;
  const std::string path = JoinPath({tmp.path(), "ro"});
  kvln::testing::WriteFileOrDie(path, "x");
  ASSERT_TRUE(Chmod(path, 0444).ok());
  EXPECT_EQ(Stat(path)->mode & 0200, 0u);
  ASSERT_TRUE(Chmod(path, 0666).ok());
  EXPECT_NE(Stat(path)->mode & 0200, 0u);
  // Created without the write bit: read-only from the start.
  const std::string created = JoinPath({tmp.path(), "created-ro"});
  ASSERT_TRUE(CreateTruncate(created, 0444).ok());
  EXPECT_EQ(Stat(created)->mode & 0200, 0u);
}

TEST(FsTest, LongPathsWork) {
  TempDir tmp;
  const std::string dir = LongPath(tmp.path());
  ASSERT_GT(dir.size(), 260u);
  ASSERT_TRUE(MakeDirAll(dir, 0755).ok());
  const std::string file = JoinPath({dir, "long-file.txt"});
  Result<File> out = CreateTruncate(file, 0666);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->Write("deep", 4).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ(ReadFile(file).value(), "deep");
  EXPECT_EQ(ReadDir(dir)->size(), 1u);
  ASSERT_TRUE(Remove(file).ok());
  EXPECT_EQ(Lstat(file).error().code(), ErrorCode::kNotFound);
}

TEST(FsTest, SymlinksAreSeenAndRead) {
  TempDir tmp;
  const std::string target = JoinPath({tmp.path(), "target.txt"});
  kvln::testing::WriteFileOrDie(target, "content");
  const std::string link = JoinPath({tmp.path(), "link"});
  if (kvln::testing::RunningUnderWine()) GTEST_SKIP() << "Wine hides the links it makes";
  Error err = Symlink(target, link);
  if (err) GTEST_SKIP() << "symbolic links unavailable here: " << err.message();
  Result<FileInfo> link_info = Lstat(link);
  ASSERT_TRUE(link_info.ok()) << link_info.error().message();
  EXPECT_EQ(link_info->type, FileType::kSymlink);
  Result<FileInfo> target_info = Stat(link);
  ASSERT_TRUE(target_info.ok()) << target_info.error().message();
  EXPECT_EQ(target_info->type, FileType::kRegular);
  Result<std::string> read = ReadLink(link);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, target);
  ASSERT_TRUE(Remove(link).ok());
  EXPECT_EQ(ReadFile(target).value(), "content");
}

TEST(FsTest, AbsolutePathIsRootedAndClean) {
  Result<std::string> here = AbsolutePath(".");
  ASSERT_TRUE(here.ok()) << here.error().message();
  Result<std::string> relative = AbsolutePath("a/./b/../c");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, JoinPath({*here, "a", "c"}));
  TempDir tmp;
  EXPECT_EQ(AbsolutePath(tmp.path()).value(), CleanPath(tmp.path()));
  EXPECT_EQ(AbsolutePath("").value(), *here);
}

#ifdef _WIN32
TEST(FsTest, ExpandShortNamesGivesEachElementItsOwnName) {
  TempDir tmp;
  const std::string folder = JoinPath({tmp.path(), "Program Folder", "Browser Installation"});
  ASSERT_TRUE(MakeDirAll(folder, 0755).ok());
  const std::string deep = LongPath(folder);
  ASSERT_TRUE(MakeDirAll(deep, 0755).ok());
  wchar_t alias[MAX_PATH];
  const DWORD length = GetShortPathNameW(WideFromUtf8(folder).c_str(), alias, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  const std::string short_folder = Utf8FromWide(std::wstring(alias, length));
  if (short_folder == folder) GTEST_SKIP() << "the volume gives no 8.3 names";

  const std::pair<std::string, std::string> cases[] = {
      {short_folder, folder},
      {JoinPath({short_folder, "New Sub", "more"}), JoinPath({folder, "New Sub", "more"})},
      {folder, folder},
      {deep, deep},  // longer than 260 characters
      {JoinPath({tmp.path(), "MISSIN~1", "x"}), JoinPath({tmp.path(), "MISSIN~1", "x"})},
  };
  for (const auto& [given, expected] : cases) {
    Result<std::string> expanded = ExpandShortNames(given);
    ASSERT_TRUE(expanded.ok()) << given << ": " << expanded.error().message();
    EXPECT_EQ(*expanded, expected) << given;
  }
}
#endif

// A file or folder is at its own place; a name that leads elsewhere through
// a link (under Wine a host link, shown as what it leads to) is not, and
// neither is what its final path names when asked under another name. On
// Windows an 8.3 alias of the parent and another letter case still count.
// Only a regular file that lies below the folder, reached through no link,
// is opened; everything else is refused, and nothing outside is read.
TEST(FsTest, OpenRegularBelowOpensOnlyWhatLiesBelow) {
  TempDir tmp;
  const std::string root = JoinPath({tmp.path(), "root"});
  const std::string outside = JoinPath({tmp.path(), "outside"});
  ASSERT_TRUE(MakeDirAll(JoinPath({root, "sub"}), 0755).ok());
  ASSERT_TRUE(MakeDirAll(JoinPath({root, "folder"}), 0755).ok());
  ASSERT_TRUE(MakeDirAll(outside, 0755).ok());
  kvln::testing::WriteFileOrDie(JoinPath({root, "sub", "file.txt"}), "inside");
  kvln::testing::WriteFileOrDie(JoinPath({outside, "file.txt"}), "outside");
  const Error made = kvln::testing::MakeHostLink(outside, JoinPath({root, "linked"}));
  if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();
  ASSERT_TRUE(kvln::testing::MakeHostLink(JoinPath({outside, "file.txt"}),
                                          JoinPath({root, "file-link.txt"}))
                  .ok());
  const std::string root_final = FinalPath(root).value();

  struct Case {
    std::string relative;
    std::string content;  // empty: refused
  };
  const Case cases[] = {
      {JoinPath({"sub", "file.txt"}), "inside"},
      {JoinPath({"linked", "file.txt"}), ""},
      {"file-link.txt", ""},
      {"folder", ""},
      {"missing.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    Result<File> file = OpenRegularBelow(root_final, c.relative);
    if (c.content.empty()) {
      EXPECT_FALSE(file.ok());
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(ReadToEnd(*file).value(), c.content);
    // Opened for reading only: a write fails.
    EXPECT_TRUE(file->Write("x", 1));
  }
  (void)kvln::testing::RemoveHostLink(JoinPath({root, "linked"}));
  (void)kvln::testing::RemoveHostLink(JoinPath({root, "file-link.txt"}));
}

TEST(FsTest, IsAtOwnPlaceTellsHostLinksApart) {
  TempDir tmp;
  const std::string folder = JoinPath({tmp.path(), "Own Folder"});
  const std::string file = JoinPath({folder, "file.txt"});
  ASSERT_TRUE(MakeDirAll(folder, 0755).ok());
  kvln::testing::WriteFileOrDie(file, "ours");
  const std::string outside = JoinPath({tmp.path(), "elsewhere"});
  ASSERT_TRUE(MakeDirAll(outside, 0755).ok());
  const std::string folder_link = JoinPath({folder, "folder-link"});
  const std::string file_link = JoinPath({folder, "file-link"});
  const Error made = kvln::testing::MakeHostLink(outside, folder_link);
  if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();
  ASSERT_TRUE(kvln::testing::MakeHostLink(file, file_link).ok());

  struct Case {
    std::string path;
    bool in_place;
  };
  std::vector<Case> cases = {
      {file, true},
      {folder, true},
      {folder_link, false},
      {file_link, false},
  };
#ifdef _WIN32
  cases.push_back({JoinPath({tmp.path(), "OWN FOLDER", "FILE.TXT"}), true});
  wchar_t alias[MAX_PATH];
  const DWORD length = GetShortPathNameW(WideFromUtf8(file).c_str(), alias, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    cases.push_back({Utf8FromWide(std::wstring(alias, length)), true});
  }
#endif
  for (const Case& c : cases) {
    const Result<std::string> final_path = FinalPath(c.path);
    ASSERT_TRUE(final_path.ok()) << c.path << ": " << final_path.error().message();
    const Result<bool> in_place = IsAtOwnPlace(c.path, *final_path);
    ASSERT_TRUE(in_place.ok()) << c.path << ": " << in_place.error().message();
    EXPECT_EQ(*in_place, c.in_place) << c.path << " leads to " << *final_path;
  }
  // A final path of another file is not this name's place.
  EXPECT_FALSE(IsAtOwnPlace(file, FinalPath(outside).value()).value());
  (void)kvln::testing::RemoveHostLink(folder_link);
  (void)kvln::testing::RemoveHostLink(file_link);
}

TEST(FsTest, WriteFileReplacingLeavesOnlyTheNewFile) {
  TempDir tmp;
  const std::string path = tmp.Sub("value.json");
  kvln::testing::WriteFileOrDie(path, "old, and longer than the new");
  ASSERT_TRUE(WriteFileReplacing(path, "new", 0666).ok());
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(ReadDir(tmp.path())->size(), 1u) << "nothing left beside it";
}

// A link at the name (under Wine a host link, shown as a plain file) is
// replaced; the file it led to keeps its bytes.
TEST(FsTest, WriteFileReplacingReplacesALink) {
  TempDir tmp;
  const std::string users_file = tmp.Sub("users.txt");
  kvln::testing::WriteFileOrDie(users_file, "mine");
  const std::string path = tmp.Sub("value.json");
  const Error made = kvln::testing::MakeHostLink(users_file, path);
  if (made) GTEST_SKIP() << "host links unavailable here: " << made.message();
  ASSERT_TRUE(WriteFileReplacing(path, "new", 0666).ok());
  EXPECT_EQ(ReadFile(users_file).value(), "mine");
  EXPECT_EQ(Lstat(path)->type, FileType::kRegular);
  EXPECT_EQ(ReadFile(path).value(), "new");
}

#ifndef _WIN32
// A write cut short (here by a file-size limit, as a full disk would) fails
// and leaves the previous file whole, with nothing beside it.
TEST(FsTest, WriteFileReplacingCutShortKeepsThePreviousFile) {
  TempDir tmp;
  const std::string path = tmp.Sub("value.json");
  kvln::testing::WriteFileOrDie(path, "previous");
  Error err;
  {
    kvln::testing::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    err = WriteFileReplacing(path, std::string(100000, 'x'), 0666);
  }
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(path).value(), "previous");
  EXPECT_EQ(ReadDir(tmp.path())->size(), 1u) << "nothing left beside it";
}
#endif

// One position for reads and writes: a cut puts it at the new end, where
// the next write goes.
TEST(FsTest, OpenExistingRegularReadsCutsAndWrites) {
  TempDir tmp;
  const std::string path = tmp.Sub("journal");
  kvln::testing::WriteFileOrDie(path, "0123456789");
  Result<File> file = OpenExistingRegular(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->Size().value(), 10u);
  char head[4];
  ASSERT_EQ(file->Read(head, sizeof head).value(), 4u);
  EXPECT_EQ(std::string(head, 4), "0123");

  ASSERT_TRUE(file->Truncate(6).ok());
  EXPECT_EQ(file->Size().value(), 6u);
  ASSERT_TRUE(file->Write("ab", 2).ok());
  EXPECT_EQ(kvln::testing::ReadFileOrMissing(path), "012345ab");
  ASSERT_TRUE(file->Truncate(10).ok());
  ASSERT_TRUE(file->Write("!", 1).ok());
  EXPECT_EQ(kvln::testing::ReadFileOrMissing(path), std::string("012345ab\0\0!", 11));
  ASSERT_TRUE(file->Close().ok());
}

// Only a regular file is opened: whatever else is at the name is refused,
// named for what it is, and a FIFO does not hold the call up.
TEST(FsTest, OpenExistingRegularRefusesAllElse) {
  TempDir tmp;
  const std::string file = tmp.Sub("file");
  kvln::testing::WriteFileOrDie(file, "content");
  struct Case {
    std::string path;
    std::string what;  // "" for "missing"
  };
  std::vector<Case> cases = {
      {tmp.Sub("folder"), "a folder"},
      {tmp.Sub("missing"), ""},
#ifdef _WIN32
      {"NUL", "a device or a pipe"},
#else
      {tmp.Sub("link"), "a link"},     {tmp.Sub("dangling"), "a link"},
      {tmp.Sub("fifo"), "a FIFO"},     {"/dev/null", "a device"},
#endif
  };
  ASSERT_TRUE(MakeDir(tmp.Sub("folder"), 0755).ok());
#ifndef _WIN32
  ASSERT_TRUE(Symlink(file, tmp.Sub("link")).ok());
  ASSERT_TRUE(Symlink(tmp.Sub("nowhere"), tmp.Sub("dangling")).ok());
  ASSERT_EQ(mkfifo(tmp.Sub("fifo").c_str(), 0644), 0);
#endif
  for (const Case& c : cases) {
    const Result<File> opened = OpenExistingRegular(c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    if (c.what.empty()) {
      EXPECT_EQ(opened.error().code(), ErrorCode::kNotFound) << opened.error().message();
      continue;
    }
    EXPECT_EQ(opened.error().code(), ErrorCode::kInvalidArgument) << opened.error().message();
    EXPECT_EQ(opened.error().message(), "open " + c.path + ": " + c.what + ", not a regular file");
  }
  EXPECT_EQ(kvln::testing::ReadFileOrMissing(file), "content");
  EXPECT_FALSE(kvln::testing::Exists(tmp.Sub("nowhere")));
}

// The identity goes with the file or folder, not with its name.
TEST(FsTest, IdentityOfGoesWithTheFile) {
  TempDir tmp;
  kvln::testing::WriteFileOrDie(tmp.Sub("a"), "a");
  kvln::testing::WriteFileOrDie(tmp.Sub("b"), "b");
  kvln::testing::WriteFileOrDie(tmp.Sub("folder/inner"), "c");
  const FileId a = IdentityOf(tmp.Sub("a")).value();
  const FileId folder = IdentityOf(tmp.Sub("folder")).value();
  EXPECT_FALSE(a == IdentityOf(tmp.Sub("b")).value());
  EXPECT_FALSE(a == folder);

  ASSERT_TRUE(Rename(tmp.Sub("a"), tmp.Sub("renamed")).ok());
  ASSERT_TRUE(Rename(tmp.Sub("folder"), tmp.Sub("moved")).ok());
  EXPECT_TRUE(IdentityOf(tmp.Sub("renamed")).value() == a);
  EXPECT_TRUE(IdentityOf(tmp.Sub("moved")).value() == folder);
  // To a name that another folder has just left, as a new install folder
  // is put in place: Windows would give it that folder's creation time.
  ASSERT_TRUE(MakeDir(tmp.Sub("place"), 0755).ok());
  ASSERT_TRUE(Rename(tmp.Sub("place"), tmp.Sub("aside")).ok());
  ASSERT_TRUE(Rename(tmp.Sub("moved"), tmp.Sub("place")).ok());
  EXPECT_TRUE(IdentityOf(tmp.Sub("place")).value() == folder);
  const Result<FileId> missing = IdentityOf(tmp.Sub("a"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound) << missing.error().message();

  if (kvln::testing::RunningUnderWine()) GTEST_SKIP() << "Wine hides the links it makes";
  const Error linked = Symlink(tmp.Sub("renamed"), tmp.Sub("link"));
  if (linked) GTEST_SKIP() << "symbolic links unavailable here: " << linked.message();
  const Result<FileId> link = IdentityOf(tmp.Sub("link"));
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_FALSE(*link == a) << "a link's own identity, not its target's";
}

// A folder deleted and made again at its path may get the same number
// (ext4 reuses an inode at once; FAT and exFAT number an entry by its place
// in its folder): it is still another folder.
TEST(FsTest, IdentityOfAFolderMadeAgainWithTheSameNumberDiffers) {
  TempDir tmp;
  const std::string path = tmp.Sub("folder");
  ASSERT_TRUE(MakeDir(path, 0755).ok());
  const FileId first = IdentityOf(path).value();
  if (first.birth == 0 && first.generation == 0) {
    GTEST_SKIP() << "no birth time nor generation here (Wine reports none)";
  }
  EXPECT_TRUE(IdentityOf(path).value() == first);
  // Made later, as someone else's would be: a birth time ticks more
  // coarsely than it reads (a few milliseconds). Folders that get another
  // number are kept (elsewhere), so that the lowest free numbers are used
  // up until the first folder's comes back.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(MakeDir(tmp.Sub("others"), 0755).ok());
  ASSERT_TRUE(Remove(path).ok());
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    ASSERT_TRUE(MakeDir(path, 0755).ok());
    const FileId again = IdentityOf(path).value();
    if (again.volume != first.volume || again.file != first.file ||
        again.file_high != first.file_high) {
      ASSERT_TRUE(Rename(path, tmp.Sub("others/" + std::to_string(i))).ok());
      continue;
    }
    EXPECT_FALSE(again == first) << "made again after " << i << " others";
    EXPECT_TRUE(IdentityOf(path).value() == again);
    return;
  }
  GTEST_SKIP() << "the file system gave the number again in none of " << kTries << " tries";
}

TEST(FsTest, SyncTreeSyncsASmallTree) {
  TempDir tmp;
  kvln::testing::WriteFileOrDie(tmp.Sub("tree/top.txt"), "top");
  kvln::testing::WriteFileOrDie(tmp.Sub("tree/a/b/deep.txt"), "deep");
  kvln::testing::WriteFileOrDie(tmp.Sub("tree/read-only.txt"), "fixed");
  ASSERT_TRUE(Chmod(tmp.Sub("tree/read-only.txt"), 0444).ok());
  const Error synced = SyncTree(tmp.Sub("tree"));
  EXPECT_TRUE(synced.ok()) << synced.message();
  const Error missing = SyncTree(tmp.Sub("missing"));
  EXPECT_EQ(missing.code(), ErrorCode::kNotFound) << missing.message();
  EXPECT_NE(missing.message().find(tmp.Sub("missing")), std::string::npos) << missing.message();
}

// An operation retried while a file is held, in a scratch folder: `run`
// does it, `done` tells that it happened, `untouched` that nothing changed.
struct RetriedCase {
  const char* name;
  RetriedOp op;
  std::function<void(const std::string& dir)> prepare;
  std::function<Error(const std::string& dir)> run;
  std::function<bool(const std::string& dir)> done;
  const char* named;  // in the error: the operation and its subject
};

std::vector<RetriedCase> RetriedCases() {
  using kvln::testing::Exists;
  const auto file = [](const std::string& dir, const char* name) { return JoinPath({dir, name}); };
  return {
      {"rename of a folder", RetriedOp::kRename,
       [=](const std::string& dir) { testing::WriteFileOrDie(file(dir, "staged/f"), "new"); },
       [=](const std::string& dir) { return Rename(file(dir, "staged"), file(dir, "app")); },
       [=](const std::string& dir) { return Exists(file(dir, "app/f")); }, "rename "},
      {"rename of a file over another", RetriedOp::kRename,
       [=](const std::string& dir) {
         testing::WriteFileOrDie(file(dir, "ahead"), "new");
         testing::WriteFileOrDie(file(dir, "entry"), "old");
       },
       [=](const std::string& dir) {
         return RenameReplacing(file(dir, "ahead"), file(dir, "entry"));
       },
       [=](const std::string& dir) { return ReadFile(file(dir, "entry")).value() == "new"; },
       "rename "},
      {"delete of a file", RetriedOp::kDelete,
       [=](const std::string& dir) { testing::WriteFileOrDie(file(dir, "aside"), "old"); },
       [=](const std::string& dir) { return Remove(file(dir, "aside")); },
       [=](const std::string& dir) { return !Exists(file(dir, "aside")); }, "remove "},
      {"delete in a tree", RetriedOp::kDelete,
       [=](const std::string& dir) { testing::WriteFileOrDie(file(dir, "aside/x/f"), "old"); },
       [=](const std::string& dir) { return RemoveTree(file(dir, "aside")); },
       [=](const std::string& dir) { return !Exists(file(dir, "aside")); }, "remove "},
      {"creation of a file", RetriedOp::kCreate, [](const std::string&) {},
       [=](const std::string& dir) { return CreateTruncate(file(dir, "entry"), 0666).error(); },
       [=](const std::string& dir) { return Exists(file(dir, "entry")); }, "open "},
      {"creation of a new file", RetriedOp::kCreate, [](const std::string&) {},
       [=](const std::string& dir) { return CreateNew(file(dir, "entry"), 0666).error(); },
       [=](const std::string& dir) { return Exists(file(dir, "entry")); }, "create "},
  };
}

milliseconds Sum(const std::vector<milliseconds>& waits) {
  return std::accumulate(waits.begin(), waits.end(), milliseconds{0});
}

// Held for about 300 ms (four tries fail): the fifth succeeds, after waits
// of 20, 40, 80 and 160 ms.
TEST(FsRetryTest, AFileHeldForAMomentIsWaitedFor) {
  for (const RetriedCase& c : RetriedCases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.prepare(tmp.path());
    FileFaults faults(c.op, 4);
    const Error err = c.run(tmp.path());
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(c.done(tmp.path()));
    EXPECT_EQ(faults.waits(), (std::vector<milliseconds>{milliseconds{20}, milliseconds{40},
                                                         milliseconds{80}, milliseconds{160}}));
  }
}

// Held for good: the operation fails with the first error once it has
// waited 10 s in all, each wait twice the one before but the last, which
// ends at the bound; nothing has changed.
TEST(FsRetryTest, AFileHeldForGoodFailsAfterTheBoundWithTheFirstError) {
  for (const RetriedCase& c : RetriedCases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.prepare(tmp.path());
    const std::vector<DirEntry> before = ReadDir(tmp.path()).value();
    FileFaults faults(c.op, 1000);
    const Error err = c.run(tmp.path());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.code(), ErrorCode::kBusy);
    EXPECT_EQ(err.message().rfind(c.named, 0), 0u) << err.message();
    EXPECT_NE(err.message().find(SystemErrorText(testing::kHeldFileError)), std::string::npos)
        << err.message();
    EXPECT_FALSE(c.done(tmp.path()));
    const std::vector<DirEntry> after = ReadDir(tmp.path()).value();
    EXPECT_EQ(after.size(), before.size());
    // The operation's own waits: a tree's removal goes on with the folders
    // above the held file, which share its bound and so wait no more.
    std::vector<milliseconds> waits;
    for (const milliseconds wait : faults.waits()) {
      if (Sum(waits) == kMostRetryWaits) break;
      waits.push_back(wait);
    }
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits.front(), kFirstRetryWait);
    for (size_t i = 1; i + 1 < waits.size(); ++i) EXPECT_EQ(waits[i], 2 * waits[i - 1]);
    EXPECT_LE(waits.back(), 2 * waits[waits.size() - 2]);
    EXPECT_EQ(Sum(waits), kMostRetryWaits);
  }
}

// A failure that waiting cannot mend (something in the way, a missing
// folder) fails at once; so does the first try's error of another kind
// after a held file was let go.
TEST(FsRetryTest, LastingFailuresAreNotRetried) {
  TempDir tmp;
  const std::string a = JoinPath({tmp.path(), "a"});
  const std::string b = JoinPath({tmp.path(), "b"});
  testing::WriteFileOrDie(a, "a");
  testing::WriteFileOrDie(b, "b");
  FileFaults faults(RetriedOp::kRename, 0);
  EXPECT_TRUE(HasCode(Rename(a, b), ErrorCode::kExists));
  EXPECT_TRUE(HasCode(CreateTruncate(JoinPath({tmp.path(), "none", "f"}), 0666).error(),
                      ErrorCode::kNotFound));
  EXPECT_TRUE(HasCode(Remove(JoinPath({tmp.path(), "none"})), ErrorCode::kNotFound));
  EXPECT_TRUE(faults.waits().empty());
}

// Retries are told to the note once the operation has waited a second:
// after waits of 20 ... 2560 ms (1.26 s, 2.54 s, 5.10 s in all), three lines.
TEST(FsRetryTest, RetriesAfterTheFirstSecondAreNoted) {
  TempDir tmp;
  const std::string from = JoinPath({tmp.path(), "staged"});
  const std::string to = JoinPath({tmp.path(), "app"});
  ASSERT_TRUE(MakeDir(from, 0755).ok());
  std::vector<std::string> notes;
  SetRetryNote([&](std::string_view line) { notes.emplace_back(line); });
  {
    FileFaults faults(RetriedOp::kRename, 8);
    EXPECT_TRUE(Rename(from, to).ok());
  }
  SetRetryNote(nullptr);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].rfind("retrying rename " + from + " to " + to + " after 1.26 s: ", 0), 0u)
      << notes[0];
  EXPECT_NE(notes[2].find("after 5.10 s: " + SystemErrorText(testing::kHeldFileError)),
            std::string::npos)
      << notes[2];
}

}  // namespace
}  // namespace kvln::fs
