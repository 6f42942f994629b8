/*
 * Checks that a file lock has one holder at a time and ends with its FileLock or its process. The
 * tests call TryLockFile again on the same path to see whether the lock is held, which works
 * inside one process because each call opens the file anew. Tests that need fork or symbolic links
 * are left out on Windows.
 */
#include "libs/platform/file_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/platform/posix_fd.h"
#endif

#include "libs/platform/fs.h"
#include "libs/platform/testing/temp_dir.h"

namespace kvln::fs {
namespace {

using kvln::testing::ReadFileOrMissing;
using kvln::testing::TempDir;
using kvln::testing::WriteFileOrDie;

TEST(FileLockTest, HeldUntilItsOwnerGoes) {
  TempDir tmp;
  const std::string path = tmp.Sub("run.lock");
  Result<FileLock> first = TryLockFile(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(Lstat(path)->type, FileType::kRegular) << "made when missing";

  const Result<FileLock> second = TryLockFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), ErrorCode::kBusy) << second.error().message();
  // rfind from position 0 can match only at the start, so this tests for a prefix; the system's
  // own reason after it is not compared.
  EXPECT_EQ(second.error().message().rfind("lock " + path + ": ", 0), 0u)
      << second.error().message();
  {
    // The lock now belongs to this inner scope, so the end of the block lets it go while `first`
    // is still alive.
    const FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(TryLockFile(path).error().code(), ErrorCode::kBusy) << "a moved lock stays held";
  }
  Result<FileLock> after = TryLockFile(path);
  ASSERT_TRUE(after.ok()) << after.error().message();
  *after = FileLock();
  EXPECT_FALSE(after->held());
  EXPECT_TRUE(TryLockFile(path).ok()) << "a lock assigned over lets go";
}

TEST(FileLockTest, AnExistingFileKeepsItsContent) {
  TempDir tmp;
  const std::string path = tmp.Sub("run.lock");
  WriteFileOrDie(path, "written by an earlier run");
  const Result<FileLock> lock = TryLockFile(path);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(ReadFileOrMissing(path), "written by an earlier run");
}

#ifndef _WIN32
// A holder killed outright: the system drops its lock, nothing is stale.
TEST(FileLockTest, ReleasedWhenItsHolderIsKilled) {
  TempDir tmp;
  const std::string path = tmp.Sub("run.lock");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  posix::Fd read_end(ends[0]);
  posix::Fd write_end(ends[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Result<FileLock> lock = TryLockFile(path);
    const char said = lock.ok() ? 'y' : 'n';
    // _exit ends the child without running its copies of the destructors or going on with the test
    // run.
    if (write(write_end.get(), &said, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's copy closed, a child that dies before it writes gives end of file here
  // instead of a read that waits forever.
  write_end.Reset();
  char said = 0;
  const bool heard = read(read_end.get(), &said, 1) == 1;
  // Tried while the child holds the lock but judged only after it is killed and reaped, so that a
  // failed assertion leaves no child behind.
  const Result<FileLock> while_held = TryLockFile(path);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(heard && said == 'y') << "the child could not take the lock";
  ASSERT_FALSE(while_held.ok());
  EXPECT_EQ(while_held.error().code(), ErrorCode::kBusy) << while_held.error().message();
  EXPECT_TRUE(WIFSIGNALED(status));

  const Result<FileLock> taken = TryLockFile(path);
  EXPECT_TRUE(taken.ok()) << taken.error().message();
}

// A link at the name is refused, whatever it leads to, and what it leads
// to is neither made, written nor locked.
TEST(FileLockTest, ALinkAtTheNameIsRefused) {
  TempDir tmp;
  const std::string users_file = tmp.Sub("users.txt");
  WriteFileOrDie(users_file, "mine");
  // Never made, so the second round has a dangling link: an open that followed it would create
  // this file.
  const std::string nowhere = tmp.Sub("nowhere");
  for (const std::string& target : {users_file, nowhere}) {
    const std::string link = tmp.Sub("run.lock");
    ASSERT_TRUE(Symlink(target, link).ok());
    const Result<FileLock> lock = TryLockFile(link);
    ASSERT_FALSE(lock.ok()) << target;
    EXPECT_EQ(lock.error().code(), ErrorCode::kInvalidArgument) << lock.error().message();
    EXPECT_EQ(lock.error().message(), "lock " + link + ": a link, not a regular file");
    ASSERT_TRUE(Remove(link).ok());
  }
  EXPECT_EQ(ReadFileOrMissing(users_file), "mine");
  EXPECT_FALSE(testing::Exists(nowhere));
  EXPECT_TRUE(TryLockFile(users_file).ok()) << "the link's target is not locked";
}
#endif

}  // namespace
}  // namespace kvln::fs
