/*
 * Creates a uniquely named key under the real HKEY_CURRENT_USER and makes the process see it as
 * HKEY_CURRENT_USER itself. Reads and writes then use the predefined key as ordinary code would
 * and land in the scratch hive. The order matters at both ends: the key is created before the
 * override starts, and the override is lifted before the key is deleted, because its stored path
 * is relative to the real hive.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/platform/system_error.h"
#include "libs/platform/testing/scratch_registry.h"
#include "libs/platform/win32_text.h"

namespace kvln::testing {
namespace {

constexpr wchar_t kScratchParent[] = L"Software\\kvln-tests";

// For setup failures, where continuing could let a test touch the user's real hive.
[[noreturn]] void Die(const char* op, LSTATUS status) {
  std::fprintf(stderr, "ScratchRegistry: %s: %s\n", op,
               SystemErrorText(static_cast<uint32_t>(status)).c_str());
  std::abort();
}

// Owns an HKEY opened here.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  // For calls that store a new handle; use it once per object, since a second handle would
  // overwrite the first without closing it.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

struct ScratchRegistry::State {
  std::wstring path;  // of the scratch hive, under the real HKEY_CURRENT_USER
};

ScratchRegistry::ScratchRegistry() : state_(std::make_unique<State>()) {
  // The process id separates programs running at the same time, and the tick count separates runs
  // that get the same id.
  state_->path = std::wstring(kScratchParent) + L"\\" + std::to_wstring(GetCurrentProcessId()) +
                 L"-" + std::to_wstring(GetTickCount64());
  ScopedKey hive;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, state_->path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, hive.out(), nullptr);
  if (status != ERROR_SUCCESS) Die("RegCreateKeyEx", status);
  // The override holds a handle of its own.
  status = RegOverridePredefKey(HKEY_CURRENT_USER, hive.get());
  if (status != ERROR_SUCCESS) Die("RegOverridePredefKey", status);
}

ScratchRegistry::~ScratchRegistry() {
  // A null key restores the real hive; without this step the deletions below would look for the
  // path inside the scratch hive.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  // The contents go first because RegDeleteKeyW refuses a key that still has subkeys.
  RegDeleteTreeW(HKEY_CURRENT_USER, state_->path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, state_->path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, kScratchParent);  // fails while others use it
}

Result<std::string> ScratchRegistry::ReadStringValue(std::string_view path,
                                                     std::string_view name) const {
  const std::string subject = "HKEY_CURRENT_USER\\" + std::string(path) + " " + std::string(name);
  ScopedKey key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, WideFromUtf8(path).c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (status != ERROR_SUCCESS) return SystemError("RegOpenKeyEx", subject, status);
  const std::wstring wide_name = WideFromUtf8(name);
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer this call just reports the size in bytes, which the buffer below is made from.
  status = RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return SystemError("RegQueryValueEx", subject, status);
  // The extra element covers an odd byte count: 5 bytes give 5 / 2 + 1 = 3 elements, or 6 bytes of
  // room.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  status = RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &size);
  if (status != ERROR_SUCCESS) return SystemError("RegQueryValueEx", subject, status);
  if (type != REG_SZ) return Errorf("%s: type %d, not REG_SZ", subject, type);
  // An empty string still has its NUL and so takes 2 bytes; 0 bytes or half a character is
  // malformed.
  if (size % sizeof(wchar_t) != 0 || size == 0) {
    return Errorf("%s: %d bytes of data", subject, size);
  }
  data.resize(size / sizeof(wchar_t));
  // The first NUL must also be the last element. "ab" is stored as 6 bytes, so 3 elements with the
  // NUL at index 2; a second NUL after it would make the size 4 and fail here.
  if (data.back() != L'\0' || data.find(L'\0') != data.size() - 1) {
    return Errorf("%s: the data is not the text and one terminating NUL", subject);
  }
  data.pop_back();
  return Utf8FromWide(data);
}

Error ScratchRegistry::WriteStringValue(std::string_view path, std::string_view name,
                                        std::string_view text) const {
  const std::string subject = "HKEY_CURRENT_USER\\" + std::string(path);
  ScopedKey key;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, WideFromUtf8(path).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return SystemError("RegCreateKeyEx", subject, status);
  const std::wstring data = WideFromUtf8(text);
  // The size is in bytes and includes the NUL that ReadStringValue insists on: "ab" is written as
  // (2 + 1) * 2 = 6 bytes.
  status = RegSetValueExW(key.get(), WideFromUtf8(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return SystemError("RegSetValueEx", subject, status);
  return Error();
}

}  // namespace kvln::testing
