// The lifetime of a file lock, the same on every platform.
#include "libs/platform/file_lock.h"

#include <utility>

namespace kvln::fs {

FileLock::~FileLock() { Release(); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::move(other.file_);
  }
  return *this;
}

}  // namespace kvln::fs
