// File locks by LockFileEx over the whole range of a file's bytes: a lock
// belongs to the handle, so two handles of one file conflict even within a
// process, and the system drops it when the handle is closed or its process
// ends.
#include <windows.h>

#include <string>
#include <utility>

#include "libs/platform/file_lock.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/system_error.h"

namespace kvln::fs {
namespace {

// The whole range a lock can cover, from the first byte on.
constexpr DWORD kAllLow = MAXDWORD;
constexpr DWORD kAllHigh = MAXDWORD;

}  // namespace

void FileLock::Release() {
  if (!file_.is_open()) return;
  OVERLAPPED from_start = {};
  (void)UnlockFileEx(file_.native_handle(), 0, kAllLow, kAllHigh, &from_start);
  (void)file_.Close();
}

Result<FileLock> TryLockFile(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(File file, OpenRegularFile(path, "lock", true, true));
  OVERLAPPED from_start = {};
  if (!LockFileEx(file.native_handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                  kAllLow, kAllHigh, &from_start)) {
    return SystemError("lock", path, LastSystemError());
  }
  return FileLock(std::move(file));
}

}  // namespace kvln::fs
