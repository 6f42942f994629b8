// A volume that fills up under fs::MappedOutput::Create, on any system and
// without a small volume (there is none under Wine): for tests of a full disk
// met while a file's room is reserved.
#ifndef KVLN_PLATFORM_TESTING_RESERVE_ROOM_LIMIT_H_
#define KVLN_PLATFORM_TESTING_RESERVE_ROOM_LIMIT_H_

#include <cstdint>

#include "libs/platform/fs_internal.h"

namespace kvln::testing {

// While it lives, reservations may take `bytes` in all; the one that needs
// more fails with the system's own disk-full error (ENOSPC, ERROR_DISK_FULL)
// as a full volume would, where zeros are written after writing what fits.
// FreeSpace reports no more than is left. One at a time.
class ReserveRoomLimit {
 public:
  explicit ReserveRoomLimit(uint64_t bytes) {
    fs::ReserveRoomForTesting().store(static_cast<int64_t>(bytes));
  }
  ~ReserveRoomLimit() { fs::ReserveRoomForTesting().store(-1); }
  ReserveRoomLimit(const ReserveRoomLimit&) = delete;
  ReserveRoomLimit& operator=(const ReserveRoomLimit&) = delete;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_RESERVE_ROOM_LIMIT_H_
