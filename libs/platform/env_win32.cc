/*
 * Asks Windows for variables and the program's path in UTF-16, growing buffers until the answer
 * fits, and returns UTF-8.
 */
#include <windows.h>

#include "libs/platform/env.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln {

std::string GetEnv(const char* name) {
  const std::wstring wide_name = WideFromUtf8(name);
  // The value may change between the two calls: ask again until it fits.
  std::wstring value;
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  while (needed != 0) {
    value.assign(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    // On success the length leaves out the terminator: "abc" needs 4 and returns 3. Otherwise it
    // is the new size needed, or 0 if the variable has gone.
    if (length < needed) {
      value.resize(length);
      return Utf8FromWide(value);
    }
    needed = length;
  }
  return "";
}

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return SystemError("GetModuleFileName", "the program", GetLastError());
    // A length equal to the buffer size means a cut path.
    if (length < path.size()) {
      path.resize(length);
      return Utf8FromWide(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace kvln
