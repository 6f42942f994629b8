// An exclusive lock on a file, taken without waiting: who holds it is the
// only one at work on what the file stands for.
//
// The lock is tied to the open file, not to a name written somewhere: the
// system drops it when the holder closes it or ends, however it ends, so a
// lock is never left stale by a crash. On Windows it covers the file's
// bytes, which no other handle may then read or write: lock a file of its
// own rather than one that is read and written through other handles.
//
// Thread safety: a FileLock belongs to one thread at a time.
#ifndef KVLN_PLATFORM_FILE_LOCK_H_
#define KVLN_PLATFORM_FILE_LOCK_H_

#include <string>

#include "libs/base/error.h"
#include "libs/platform/fs.h"

namespace kvln::fs {

// An exclusive lock on a file, held while this object lives; the system
// drops it when the process ends, however it ends, so it is never stale.
// Move-only; the destructor unlocks and closes the file.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True while this object holds a lock (false once moved from).
  bool held() const { return file_.is_open(); }

 private:
  friend Result<FileLock> TryLockFile(const std::string& path);
  explicit FileLock(File file) : file_(std::move(file)) {}
  // Unlocks and closes the file held, if any.
  void Release();

  File file_;
};

// Takes the exclusive lock on `path` without waiting, creating the file
// (mode 0644) when it is missing and never following a link at its name
// (a link, folder, FIFO or device there is refused with kInvalidArgument).
// Fails with ErrorCode::kBusy when another process, or another FileLock
// of this process, holds it; other failures name the path and the reason.
Result<FileLock> TryLockFile(const std::string& path);

}  // namespace kvln::fs

#endif  // KVLN_PLATFORM_FILE_LOCK_H_
