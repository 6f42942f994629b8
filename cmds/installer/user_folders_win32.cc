#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include "cmds/installer/user_folders.h"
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

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LocalAppDataFolder(const Environment& env) { return env.getenv(kLocalAppDataVariable); }

std::string RoamingAppDataFolder(const Environment& env) {
  return env.getenv(kRoamingAppDataVariable);
}

std::string HomeFolder(const Environment& env) { return env.getenv("USERPROFILE"); }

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
  };
}

bool SamePathText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace kvln::installer
