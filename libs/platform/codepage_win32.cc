#include <windows.h>

#include <string>

#include "libs/platform/codepage.h"
#include "libs/platform/system_error.h"

namespace kvln {
namespace {

using WideCharToMultiByteFunction = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH,
                                                 LPBOOL);

// The system's function, or the error code of looking it up. kernel32.dll is
// taken from the system folder only, never from beside the program, and stays
// loaded for the rest of the process (it is never unloaded anyway).
struct Resolved {
  WideCharToMultiByteFunction function = nullptr;
  DWORD error = 0;
};

const Resolved& Resolve() {
  // A function-local static is initialised once, safely from any thread.
  static const Resolved resolved = [] {
    HMODULE module = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return Resolved{nullptr, GetLastError()};
    FARPROC address = GetProcAddress(module, "WideCharToMultiByte");
    if (address == nullptr) return Resolved{nullptr, GetLastError()};
    return Resolved{
        reinterpret_cast<WideCharToMultiByteFunction>(reinterpret_cast<void (*)()>(address)), 0};
  }();
  return resolved;
}

}  // namespace

Result<bool> FitsCodePage(uint32_t codePage, std::u16string_view text) {
  if (text.empty()) return true;
  if (text.size() > INT32_MAX) return errnoErr(ERROR_INVALID_PARAMETER);
  const Resolved& resolved = Resolve();
  if (resolved.function == nullptr) {
    return SystemError("LoadLibraryExW", "kernel32.dll WideCharToMultiByte", resolved.error);
  }
  const auto units = static_cast<int>(text.size());
  const auto* wide = reinterpret_cast<LPCWCH>(text.data());
  // The whole conversion, not only its size, so that every character is
  // looked at; without best fit, a character the code page lacks becomes the
  // default character and is reported.
  const int size =
      resolved.function(codePage, WC_NO_BEST_FIT_CHARS, wide, units, nullptr, 0, nullptr, nullptr);
  if (size == 0) return errnoErr(static_cast<uint32_t>(GetLastError()));
  std::string bytes(static_cast<size_t>(size), '\0');
  BOOL used_default = FALSE;
  const int written = resolved.function(codePage, WC_NO_BEST_FIT_CHARS, wide, units, bytes.data(),
                                        size, nullptr, &used_default);
  if (written == 0) return errnoErr(static_cast<uint32_t>(GetLastError()));
  return used_default == FALSE;
}

Result<int32_t> WideCharToMultiByte(uint32_t codePage, uint32_t dwFlags, const char16_t* wchar,
                                    int32_t nwchar, char* str, int32_t nstr) {
  const Resolved& resolved = Resolve();
  if (resolved.function == nullptr) {
    return SystemError("LoadLibraryExW", "kernel32.dll WideCharToMultiByte", resolved.error);
  }
  const int nwrite = resolved.function(codePage, dwFlags, reinterpret_cast<LPCWCH>(wchar), nwchar,
                                       str, nstr, nullptr, nullptr);
  if (nwrite == 0) return errnoErr(static_cast<uint32_t>(GetLastError()));
  return static_cast<int32_t>(nwrite);
}

}  // namespace kvln
