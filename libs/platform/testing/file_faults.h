// File operations that fail as if another program held the file, for tests
// of the retries: the next tries of an operation fail with a chosen system
// error, and the waits between tries are recorded rather than slept.
#ifndef KVLN_PLATFORM_TESTING_FILE_FAULTS_H_
#define KVLN_PLATFORM_TESTING_FILE_FAULTS_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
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
// recorded instead. One seam at a time.
class FileFaults final : public fs::FileSystemSeam {
 public:
  FileFaults(fs::RetriedOp op, int count, std::string subject = std::string(),
             uint32_t code = kHeldFileError)
      : op_(op), count_(count), code_(code), subject_(std::move(subject)) {
    replaced_ = fs::InstallSeam(this);
  }
  ~FileFaults() override { fs::InstallSeam(replaced_); }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  uint32_t InjectedFailure(fs::RetriedOp op, std::string_view what) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0 || op != op_ || what.find(subject_) == std::string_view::npos) return 0;
    --count_;
    return code_;
  }
  void Sleep(std::chrono::milliseconds wait) override {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.push_back(wait);
  }

  // The waits asked for so far, in order.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  const fs::RetriedOp op_;
  mutable std::mutex mutex_;
  int count_;  // guarded by mutex_, like waits_
  const uint32_t code_;
  const std::string subject_;
  std::vector<std::chrono::milliseconds> waits_;
  fs::FileSystemSeam* replaced_ = nullptr;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_FILE_FAULTS_H_
