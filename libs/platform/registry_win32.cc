/*
 * Reads, writes and deletes keys and values under HKEY_CURRENT_USER through the wide-character
 * Win32 registry calls. Paths, names and text arrive as UTF-8, are refused when they hold a NUL,
 * and are converted just for the call. Reads and deletions address a key by its path and keep no
 * handle afterwards; writes go through the Key that CreateCurrentUserKey returns, whose handle
 * Close gives back. A missing key or value is an ordinary answer to a read or a deletion, while
 * other failures become errors that name the full key.
 */
#include <windows.h>

#include <string>

#include "libs/platform/registry.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln::registry {
namespace {

// Goes into messages and the Key's name alone; the registry calls take the path relative to the
// hive.
constexpr char kHiveName[] = "HKEY_CURRENT_USER\\";

// A NUL would end the text early for every reader of the value or key name.
Error CheckNoNul(std::string_view op, std::string_view subject, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return Error();
  return Error(std::string(op) + " " + std::string(subject) + ": invalid argument (NUL in text)",
               Error(), ErrorCode::kInvalidArgument);
}

// Both codes count as absent, so callers need not tell a missing value from a missing key or a
// missing level above it.
bool IsMissing(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// Tests by opening the key for reading, so a key that is there but refuses read access gives an
// error, not false.
Result<bool> KeyExists(std::string_view path) {
  const std::string name = kHiveName + std::string(path);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegOpenKeyEx", name, path));
  HKEY key = nullptr;
  const LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, WideFromUtf8(path).c_str(), 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(key);
    return true;
  }
  if (IsMissing(status)) return false;
  return SystemError("RegOpenKeyEx", name, static_cast<uint32_t>(status));
}

// Asks twice: first without a buffer for type and size, then for the data. The value can change or
// vanish in between, so the second answer is checked as fully as the first. An empty optional
// means absent; a value of an unsupported type is an error.
Result<std::optional<Value>> ReadValue(std::string_view path, std::string_view value_name) {
  const std::string name = kHiveName + std::string(path);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegGetValue", name, path));
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegGetValue", name, value_name));
  const std::wstring wide_path = WideFromUtf8(path);
  const std::wstring wide_value = WideFromUtf8(value_name);
  for (;;) {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, wide_path.c_str(), wide_value.c_str(),
                                  RRF_RT_ANY, &type, nullptr, &size);
    if (IsMissing(status)) return std::optional<Value>();
    if (status != ERROR_SUCCESS) {
      return SystemError("RegGetValue", name, static_cast<uint32_t>(status));
    }
    if (type == REG_DWORD) {
      DWORD number = 0;
      DWORD got = sizeof(number);
      // The type filter makes the call fail if the value has become another type since the first
      // call, so foreign bytes are never taken for a number.
      status = RegGetValueW(HKEY_CURRENT_USER, wide_path.c_str(), wide_value.c_str(),
                            RRF_RT_REG_DWORD, &type, &number, &got);
      if (IsMissing(status)) return std::optional<Value>();
      if (status != ERROR_SUCCESS) {
        return SystemError("RegGetValue", name, static_cast<uint32_t>(status));
      }
      return std::optional<Value>(Value::Dword(number));
    }
    if (type != REG_SZ) {
      return Error("RegGetValue " + name + ": the value \"" + std::string(value_name) +
                   "\" is neither a string nor a DWORD value (type " + std::to_string(type) + ")");
    }
    // The size is in bytes and the buffer in two-byte units, with one to spare: 8 bytes for "abc"
    // and its NUL give 8 / 2 + 1 = 5 units.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_CURRENT_USER, wide_path.c_str(), wide_value.c_str(), RRF_RT_REG_SZ,
                          &type, data.data(), &got);
    if (status == ERROR_MORE_DATA) continue;  // it grew meanwhile
    if (IsMissing(status)) return std::optional<Value>();
    if (status != ERROR_SUCCESS) {
      return SystemError("RegGetValue", name, static_cast<uint32_t>(status));
    }
    // Drops the terminator and the spare units, 5 down to 3 for "abc"; an empty string stays a
    // present, empty value.
    data.resize(wcsnlen(data.c_str(), data.size()));
    return std::optional<Value>(Value::String(Utf8FromWide(data)));
  }
}

// The empty name selects the key's default value. A number there is reported as an error rather
// than turned into text.
Result<std::optional<std::string>> ReadDefaultValue(std::string_view path) {
  KVLN_ASSIGN_OR_RETURN(const std::optional<Value> value, ReadValue(path, ""));
  if (!value) return std::optional<std::string>();
  if (value->type != Value::Type::kString) {
    return Error("RegGetValue " + std::string(kHiveName) + std::string(path) +
                 ": the default value is not a string value");
  }
  return std::optional<std::string>(value->text);
}

Error DeleteValue(std::string_view path, std::string_view value_name) {
  const std::string name = kHiveName + std::string(path);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegDeleteKeyValue", name, path));
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegDeleteKeyValue", name, value_name));
  const std::wstring wide_value = WideFromUtf8(value_name);
  // A null name stands for the default value. Deleting what is already absent succeeds, so the
  // call can be repeated.
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, WideFromUtf8(path).c_str(),
                                            value_name.empty() ? nullptr : wide_value.c_str());
  if (status == ERROR_SUCCESS || IsMissing(status)) return Error();
  return SystemError("RegDeleteKeyValue", name, static_cast<uint32_t>(status));
}

// Success does not tell whether the key went: it is also the answer for a missing key and for one
// kept because it holds something. KeyExists tells them apart.
Error RemoveKeyIfEmpty(std::string_view path) {
  const std::string name = kHiveName + std::string(path);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegDeleteKey", name, path));
  const std::wstring wide_path = WideFromUtf8(path);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide_path.c_str(), 0, KEY_READ, &key);
  if (IsMissing(status)) return Error();
  if (status != ERROR_SUCCESS) {
    return SystemError("RegOpenKeyEx", name, static_cast<uint32_t>(status));
  }
  DWORD subkeys = 0;
  DWORD values = 0;
  status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr);
  // Closed before the status is looked at, so the failure path does not leak the handle.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return SystemError("RegQueryInfoKey", name, static_cast<uint32_t>(status));
  }
  if (subkeys != 0 || values != 0) return Error();
  status = RegDeleteKeyW(HKEY_CURRENT_USER, wide_path.c_str());
  if (status == ERROR_SUCCESS || IsMissing(status)) return Error();
  return SystemError("RegDeleteKey", name, static_cast<uint32_t>(status));
}

Result<Key> CreateCurrentUserKey(std::string_view path) {
  std::string name = kHiveName + std::string(path);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegCreateKeyEx", name, path));
  HKEY key = nullptr;
  // Opens the key with its values intact if it exists, and otherwise creates it along with any
  // missing levels above.
  const LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, WideFromUtf8(path).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return SystemError("RegCreateKeyEx", name, static_cast<uint32_t>(status));
  }
  return Key(key, std::move(name));
}

// Replaces the value's data and type together. The checks come before the write, so refused text
// leaves the old value in place.
Error Key::SetValue(std::string_view value_name, const Value& value) {
  if (!is_open()) return SystemError("RegSetValueEx", name_, ERROR_INVALID_HANDLE);
  KVLN_RETURN_IF_ERROR(CheckNoNul("RegSetValueEx", name_, value_name));
  const std::wstring wide_value = WideFromUtf8(value_name);
  LSTATUS status = ERROR_SUCCESS;
  if (value.type == Value::Type::kDword) {
    const DWORD number = value.number;
    status = RegSetValueExW(static_cast<HKEY>(handle_), wide_value.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&number), sizeof(number));
  } else {
    KVLN_RETURN_IF_ERROR(CheckNoNul("RegSetValueEx", name_, value.text));
    const std::wstring data = WideFromUtf8(value.text);
    // The data size counts the terminating NUL unit.
    const size_t size = (data.size() + 1) * sizeof(wchar_t);
    // The call takes a 32-bit size; without this check the cast would wrap, turning 4294967296
    // into 0.
    if (size > MAXDWORD) return SystemError("RegSetValueEx", name_, ERROR_INVALID_PARAMETER);
    status = RegSetValueExW(static_cast<HKEY>(handle_), wide_value.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()), static_cast<DWORD>(size));
  }
  if (status != ERROR_SUCCESS) {
    return SystemError("RegSetValueEx", name_, static_cast<uint32_t>(status));
  }
  return Error();
}

Error Key::Close() {
  if (handle_ == kInvalid) return Error();
  // The handle is marked invalid before the call, so it is given up even when closing fails, and a
  // second Close returns at once instead of closing it again.
  HKEY key = static_cast<HKEY>(std::exchange(handle_, kInvalid));
  const LSTATUS status = RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return SystemError("RegCloseKey", name_, static_cast<uint32_t>(status));
  }
  return Error();
}

}  // namespace kvln::registry
