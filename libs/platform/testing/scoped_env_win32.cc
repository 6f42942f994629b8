/*
 * Reads and writes environment variables through Win32, where a null value passed to the setter
 * removes the variable.
 */
#include <windows.h>

#include "libs/platform/testing/scoped_env.h"

namespace kvln::testing {

std::optional<std::string> ScopedEnv::Get(const std::string& name) {
  char buffer[32768];
  const DWORD n = GetEnvironmentVariableA(name.c_str(), buffer, sizeof(buffer));
  // A buffer that is too small yields the size needed, so n at or above the buffer's size means no
  // text.
  if (n == 0 || n >= sizeof(buffer)) return std::nullopt;
  return std::string(buffer, n);
}

void ScopedEnv::Put(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace kvln::testing
