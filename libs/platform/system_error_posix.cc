#include <errno.h>
#include <string.h>

#include "libs/platform/system_error.h"

namespace kvln {

// One value on the systems built for, so one case covers both.
static_assert(EWOULDBLOCK == EAGAIN);

ErrorCode SystemErrorCode(uint32_t code) {
  switch (code) {
    case ENOENT:
      return ErrorCode::kNotFound;
    case EEXIST:
      return ErrorCode::kExists;
    case ENOTDIR:
      return ErrorCode::kNotDirectory;
    case EISDIR:
      return ErrorCode::kIsDirectory;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermission;
    case EINVAL:
      return ErrorCode::kInvalidArgument;
    case ENOTEMPTY:
      return ErrorCode::kNotEmpty;
    case EWOULDBLOCK:  // flock: another holds the lock
    case EBUSY:        // a mount point, a file the system holds
    case ETXTBSY:      // a program running from the file
      return ErrorCode::kBusy;
    default:
      return ErrorCode::kOther;
  }
}

uint32_t LastSystemError() { return static_cast<uint32_t>(errno); }

std::string SystemErrorText(uint32_t code) { return strerror(static_cast<int>(code)); }

}  // namespace kvln
