// File operations that fail as if another program held the file, for tests
// of the retries: the next tries of an operation fail with a chosen system
// error, and the waits between tries are recorded rather than slept.
#ifndef KVLN_PLATFORM_TESTING_FILE_FAULTS_H_
#define KVLN_PLATFORM_TESTING_FILE_FAULTS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/fs_internal.h"

#ifndef _WIN32
#include <errno.h>
#endif

namespace kvln::testing {

// The system's error for a file that another program holds.
#ifdef _WIN32
inline constexpr uint32_t kHeldFileError = 32;  // ERROR_SHARING_VIOLATION
#else
inline constexpr uint32_t kHeldFileError = EBUSY;
#endif

// While it lives, the next `count` tries of `op` on a path holding
// `subject` (any path when empty) fail with `code` (a system error code)
// without reaching the system, and no retry waits: each wait asked for is
// recorded instead. One at a time.
class FileFaults {
 public:
  FileFaults(fs::RetriedOp op, int count, std::string subject = std::string(),
             uint32_t code = kHeldFileError)
      : waits_(std::make_shared<Waits>()) {
    fs::FileFaultsForTesting faults;
    faults.op = op;
    faults.count = count;
    faults.code = code;
    faults.subject = std::move(subject);
    faults.sleep = [waits = waits_](std::chrono::milliseconds wait) {
      std::lock_guard<std::mutex> lock(waits->mutex);
      waits->list.push_back(wait);
    };
    fs::SetFileFaultsForTesting(std::move(faults));
  }
  ~FileFaults() { fs::SetFileFaultsForTesting({}); }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // The waits asked for so far, in order.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard<std::mutex> lock(waits_->mutex);
    return waits_->list;
  }

 private:
  struct Waits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> list;
  };
  std::shared_ptr<Waits> waits_;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_FILE_FAULTS_H_
