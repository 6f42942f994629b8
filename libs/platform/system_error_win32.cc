/*
 * Sorts Win32 error codes into the portable classes and fetches the system's message for a code as
 * UTF-8, trimmed to fit inside a longer text. SystemErrorText goes through SystemMessage, which
 * can also search a module's messages, and falls back on the bare number when no text comes back.
 */
#include <windows.h>

#include "libs/platform/system_error.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace kvln {

ErrorCode SystemErrorCode(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorCode::kNotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorCode::kExists;
    case ERROR_DIRECTORY:
      return ErrorCode::kNotDirectory;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorCode::kPermission;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorCode::kBusy;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return ErrorCode::kInvalidArgument;
    case ERROR_DIR_NOT_EMPTY:
      return ErrorCode::kNotEmpty;
    default:
      return ErrorCode::kOther;
  }
}

uint32_t LastSystemError() { return static_cast<uint32_t>(GetLastError()); }

std::string SystemMessage(uint32_t code, void* module) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With both sources set, FormatMessageW searches the module's message table first, then the
  // system's.
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a new buffer's address here, hence the
  // cast of a pointer's address below. On failure the length is 0 and the text stays empty.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const win32::LocalMemory owner(buffer);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  // The message is a sentence ending in ". \r\n" or ".\r\n"; it goes into the
  // middle of longer texts, so the line break, the spaces and the one final
  // full stop go.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  // "Access is denied.\r\n" has lost its line break by now and ends here as "Access is denied".
  if (!text.empty() && text.back() == L'.') text.pop_back();
  return Utf8FromWide(text);
}

std::string SystemErrorText(uint32_t code) {
  std::string text = SystemMessage(code, nullptr);
  if (text.empty()) return "Windows error " + std::to_string(code);
  return text;
}

}  // namespace kvln
