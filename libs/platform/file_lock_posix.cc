// File locks by flock: a lock belongs to the open file description, so two
// opens of one file conflict even within a process, and the lock goes with
// the last descriptor of it, when the process ends at the latest.
#include <errno.h>
#include <sys/file.h>

#include <string>
#include <utility>

#include "libs/platform/file_lock.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/system_error.h"

namespace kvln::fs {

void FileLock::Release() {
  if (!file_.is_open()) return;
  (void)::flock(file_.native_handle(), LOCK_UN);
  (void)file_.Close();
}

Result<FileLock> TryLockFile(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(File file, OpenRegularFile(path, "lock", true, true));
  for (;;) {
    if (::flock(file.native_handle(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(file));
    const uint32_t code = LastSystemError();
    if (code != EINTR) return SystemError("lock", path, code);
  }
}

}  // namespace kvln::fs
