#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include "cmds/installer/user_folders.h"
#include "libs/base/ascii.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln::installer {
namespace {

// Owns a buffer that the shell allocated with the COM task allocator.
class TaskMemory {
 public:
  TaskMemory() = default;
  ~TaskMemory() { CoTaskMemFree(text_); }
  TaskMemory(const TaskMemory&) = delete;
  TaskMemory& operator=(const TaskMemory&) = delete;
  PWSTR* out() { return &text_; }
  PCWSTR get() const { return text_; }

 private:
  PWSTR text_ = nullptr;
};

// A known folder's path, or "" when the shell has none.
std::string KnownFolder(REFKNOWNFOLDERID id) {
  TaskMemory path;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, path.out())) ||
      path.get() == nullptr) {
    return "";
  }
  return Utf8FromWide(path.get());
}

// The Win32 error inside `hr` when it carries one (so that the error's code is
// classified), else `hr` itself, which the system's message table also knows.
uint32_t SystemCodeOf(HRESULT hr) {
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return static_cast<uint32_t>(HRESULT_CODE(hr));
  return static_cast<uint32_t>(hr);
}

}  // namespace

std::string LocalAppDataFolder(const Environment& env) { return env.getenv(kLocalAppDataVariable); }

std::string StateFolder(const Environment& env) { return LocalAppDataFolder(env); }

std::string RoamingAppDataFolder(const Environment& env) {
  return env.getenv(kRoamingAppDataVariable);
}

std::string HomeFolder(const Environment& env) { return env.getenv("USERPROFILE"); }

Result<std::string> DesktopFolder(const Environment& /*env*/) {
  // The buffer is the caller's to free whether or not the call succeeds.
  TaskMemory path;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, path.out());
  if (FAILED(hr)) return SystemError("SHGetKnownFolderPath", "FOLDERID_Desktop", SystemCodeOf(hr));
  return Utf8FromWide(path.get() ? path.get() : L"");
}

std::vector<std::pair<std::string, std::string>> ProtectedFolders(const Environment& env) {
  return {
      {"the home folder", HomeFolder(env)},
      {"the local application-data folder", LocalAppDataFolder(env)},
      {"the roaming application-data folder", RoamingAppDataFolder(env)},
      {"the home folder", KnownFolder(FOLDERID_Profile)},
      {"the local application-data folder", KnownFolder(FOLDERID_LocalAppData)},
      {"the roaming application-data folder", KnownFolder(FOLDERID_RoamingAppData)},
      {"the desktop folder", KnownFolder(FOLDERID_Desktop)},
      {"the documents folder", KnownFolder(FOLDERID_Documents)},
      {"the downloads folder", KnownFolder(FOLDERID_Downloads)},
      {"the pictures folder", KnownFolder(FOLDERID_Pictures)},
      {"the music folder", KnownFolder(FOLDERID_Music)},
      {"the videos folder", KnownFolder(FOLDERID_Videos)},
      {"the favorites folder", KnownFolder(FOLDERID_Favorites)},
      {"the links folder", KnownFolder(FOLDERID_Links)},
      {"the saved games folder", KnownFolder(FOLDERID_SavedGames)},
      {"the contacts folder", KnownFolder(FOLDERID_Contacts)},
      {"the searches folder", KnownFolder(FOLDERID_SavedSearches)},
      {"the cloud folder", KnownFolder(FOLDERID_SkyDrive)},
  };
}

bool SamePathText(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

}  // namespace kvln::installer
