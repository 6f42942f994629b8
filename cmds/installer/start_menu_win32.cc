#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "cmds/installer/start_menu.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln::installer {

const char kStartMenuEntryFile[] = "KVAD AI Browser.lnk";

Result<std::string> StartMenuFolder(const Environment& /*env*/) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Programs, KF_FLAG_DEFAULT, nullptr, &path);
  // The buffer is the caller's to free whether or not the call succeeds.
  const std::wstring folder = SUCCEEDED(hr) && path != nullptr ? path : L"";
  CoTaskMemFree(path);
  if (FAILED(hr)) {
    const uint32_t code = HRESULT_FACILITY(hr) == FACILITY_WIN32
                              ? static_cast<uint32_t>(HRESULT_CODE(hr))
                              : static_cast<uint32_t>(hr);
    return SystemError("SHGetKnownFolderPath", "FOLDERID_Programs", code);
  }
  return Utf8FromWide(folder);
}

// The same shortcut as on the desktop.
Result<std::string> StartMenuEntryBytes(const std::string& program) {
  return ShortcutBytes(program);
}

}  // namespace kvln::installer
