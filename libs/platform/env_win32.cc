#include <windows.h>

#include "libs/platform/env.h"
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
    if (length < needed) {
      value.resize(length);
      return Utf8FromWide(value);
    }
    needed = length;
  }
  return "";
}

}  // namespace kvln
