#include <windows.h>

#include <string>

#include "libs/platform/registry.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln::registry {
namespace {

constexpr char kHiveName[] = "HKEY_CURRENT_USER\\";

// A NUL would end the text early for every reader of the value or key name.
Error CheckNoNul(std::string_view op, std::string_view subject, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return Error();
  return Error(std::string(op) + " " + std::string(subject) + ": invalid argument (NUL in text)",
               Error(), ErrorCode::kInvalidArgument);
}

}  // namespace

Result<Key> CreateCurrentUserKey(std::string_view path) {
  std::string name = kHiveName + std::string(path);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegCreateKeyEx", name, path));
  HKEY key = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, WideFromUtf8(path).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return SystemError("RegCreateKeyEx", name, static_cast<uint32_t>(status));
  }
  return Key(key, std::move(name));
}

Error Key::SetDefaultValue(std::string_view text) {
  if (!is_open()) return SystemError("RegSetValueEx", name_, ERROR_INVALID_HANDLE);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegSetValueEx", name_, text));
  const std::wstring data = WideFromUtf8(text);
  // The data size counts the terminating NUL unit.
  const size_t size = (data.size() + 1) * sizeof(wchar_t);
  if (size > MAXDWORD) return SystemError("RegSetValueEx", name_, ERROR_INVALID_PARAMETER);
  const LSTATUS status =
      RegSetValueExW(static_cast<HKEY>(handle_), L"", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(data.c_str()), static_cast<DWORD>(size));
  if (status != ERROR_SUCCESS) {
    return SystemError("RegSetValueEx", name_, static_cast<uint32_t>(status));
  }
  return Error();
}

Error Key::Close() {
  if (handle_ == kInvalid) return Error();
  HKEY key = static_cast<HKEY>(std::exchange(handle_, kInvalid));
  const LSTATUS status = RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return SystemError("RegCloseKey", name_, static_cast<uint32_t>(status));
  }
  return Error();
}

}  // namespace kvln::registry
