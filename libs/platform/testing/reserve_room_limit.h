// A volume that fills up under fs::MappedOutput::Create, on any system and
// without a small volume (there is none under Wine): for tests of a full disk
// met while a file's room is reserved.
#ifndef KVLN_PLATFORM_TESTING_RESERVE_ROOM_LIMIT_H_
#define KVLN_PLATFORM_TESTING_RESERVE_ROOM_LIMIT_H_

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "libs/platform/fs_internal.h"

namespace kvln::testing {

// While it lives, reservations may take `bytes` in all; the one that needs
// more fails with the system's own disk-full error (ENOSPC, ERROR_DISK_FULL)
// as a full volume would, where zeros are written after writing what fits.
// FreeSpace reports no more than is left. One seam at a time.
class ReserveRoomLimit final : public fs::FileSystemSeam {
 public:
  explicit ReserveRoomLimit(uint64_t bytes) : left_(bytes), replaced_(fs::InstallSeam(this)) {}
  ~ReserveRoomLimit() override { fs::InstallSeam(replaced_); }
  ReserveRoomLimit(const ReserveRoomLimit&) = delete;
  ReserveRoomLimit& operator=(const ReserveRoomLimit&) = delete;

  uint64_t ReservableRoom(uint64_t size) override {
    uint64_t left = left_.load();
    for (;;) {
      const uint64_t take = std::min(size, left);
      if (left_.compare_exchange_weak(left, left - take)) return take;
    }
  }
  uint64_t FreeRoom(uint64_t free) override { return std::min(free, left_.load()); }

 private:
  std::atomic<uint64_t> left_;
  fs::FileSystemSeam* const replaced_;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_RESERVE_ROOM_LIMIT_H_
