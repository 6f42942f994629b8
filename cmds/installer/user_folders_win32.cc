#include <windows.h>
// Headers that need <windows.h> first.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "cmds/installer/user_folders.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln::installer {
namespace {

// Owns a string that the shell allocated with the COM task allocator.
class TaskMemString {
 public:
  TaskMemString() = default;
  ~TaskMemString() { CoTaskMemFree(text_); }
  TaskMemString(TaskMemString&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  TaskMemString& operator=(TaskMemString&& other) noexcept {
    if (this != &other) {
      CoTaskMemFree(text_);
      text_ = other.text_;
      other.text_ = nullptr;
    }
    return *this;
  }
  TaskMemString(const TaskMemString&) = delete;
  TaskMemString& operator=(const TaskMemString&) = delete;

  const wchar_t* get() const { return text_; }
  // For the call that fills it; whatever it held is freed first.
  wchar_t** put() {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }

 private:
  wchar_t* text_ = nullptr;
};

// The Win32 error inside `hr` when it carries one (so that the error's code is
// classified), else `hr` itself, which the system's message table also knows.
uint32_t SystemCodeOf(HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return static_cast<uint32_t>(HRESULT_CODE(hr));
  return static_cast<uint32_t>(hr);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LocalAppDataFolder(const Environment& env) { return env.getenv(kLocalAppDataVariable); }

std::string RoamingAppDataFolder(const Environment& env) {
  return env.getenv(kRoamingAppDataVariable);
}

std::string HomeFolder(const Environment& env) { return env.getenv("USERPROFILE"); }

Result<std::string> DesktopFolder(const Environment& /*env*/) {
  // The buffer is the caller's to free whether or not the call succeeds.
  TaskMemString path;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, path.put());
  if (FAILED(hr)) return SystemError("SHGetKnownFolderPath", "FOLDERID_Desktop", SystemCodeOf(hr));
  return Utf8FromWide(path.get() ? path.get() : L"");
}

bool SamePathText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace kvln::installer
