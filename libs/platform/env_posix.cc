/*
 * Reads variables with getenv and the program's own path from the /proc/self/exe link.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libs/platform/env.h"
#include "libs/platform/system_error.h"

namespace kvln {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<std::string> ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return SystemError("readlink", "/proc/self/exe", LastSystemError());
    // readlink cuts a long path without an error, so a completely filled buffer counts as too
    // small and doubles.
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace kvln
