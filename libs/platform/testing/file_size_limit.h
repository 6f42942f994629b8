// POSIX only: a limit on the size of the files this process writes, for
// tests of writes cut short (as by a full disk), lifted on destruction.
#ifndef KVLN_PLATFORM_TESTING_FILE_SIZE_LIMIT_H_
#define KVLN_PLATFORM_TESTING_FILE_SIZE_LIMIT_H_

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace kvln::testing {

// While it lives, a write past `bytes` fails (EFBIG) instead of raising
// SIGXFSZ. Main thread only; one at a time.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0 || sigaction(SIGXFSZ, &ignore, &old_action_) != 0) {
      return;
    }
    struct rlimit small = saved_;
    small.rlim_cur = static_cast<rlim_t>(bytes);
    active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    if (!active_) sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool active() const { return active_; }

 private:
  struct rlimit saved_ = {};
  struct sigaction old_action_ = {};
  bool active_ = false;
};

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_FILE_SIZE_LIMIT_H_
