// The move-only owner of a POSIX file descriptor, for the POSIX
// implementations only (the Windows ones have win32_handle.h).
#ifndef KVLN_PLATFORM_POSIX_FD_H_
#define KVLN_PLATFORM_POSIX_FD_H_

#include <unistd.h>

#include <utility>

namespace kvln::posix {

// Owns one descriptor, closed when the owner lets go of it; a failed close
// is ignored. A negative descriptor is "none" and is never closed. Not
// thread-safe: one thread at a time.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void Reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Gives up the descriptor without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace kvln::posix

#endif  // KVLN_PLATFORM_POSIX_FD_H_
