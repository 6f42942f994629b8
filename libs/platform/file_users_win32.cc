/*
 * Asks the Windows Restart Manager which processes hold the given files. ProgramsUsing starts a
 * session, registers the paths with it and then reads the list of processes; the session object
 * ends the session on every way out. The functions are looked up at run time, and a failure at any
 * step gives an empty list, not an error.
 */
#include <windows.h>
// After windows.h:
#include <restartmanager.h>

#include "libs/platform/file_users.h"
#include "libs/platform/win32_text.h"

namespace kvln {
namespace {

// The Restart Manager's functions, taken from the system directory on first
// use: a system that lacks them (or a stand-in) then only names nobody.
struct RestartManager {
  decltype(&RmStartSession) start = nullptr;
  decltype(&RmEndSession) end = nullptr;
  decltype(&RmRegisterResources) register_resources = nullptr;
  decltype(&RmGetList) get_list = nullptr;

  static const RestartManager& Get() {
    // Loaded once, even when several threads come first together; a failed load is kept too and
    // not tried again.
    static const RestartManager functions = Load();
    return functions;
  }

 private:
  static RestartManager Load() {
    RestartManager out;
    // Kept loaded for the life of the process.
    HMODULE module = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return out;
    out.start = reinterpret_cast<decltype(&RmStartSession)>(
        reinterpret_cast<void*>(GetProcAddress(module, "RmStartSession")));
    out.end = reinterpret_cast<decltype(&RmEndSession)>(
        reinterpret_cast<void*>(GetProcAddress(module, "RmEndSession")));
    out.register_resources = reinterpret_cast<decltype(&RmRegisterResources)>(
        reinterpret_cast<void*>(GetProcAddress(module, "RmRegisterResources")));
    out.get_list = reinterpret_cast<decltype(&RmGetList)>(
        reinterpret_cast<void*>(GetProcAddress(module, "RmGetList")));
    // All or nothing: with one function missing all are cleared, so the session needs to test only
    // `start` before it uses the others.
    if (!out.start || !out.end || !out.register_resources || !out.get_list) out = RestartManager();
    return out;
  }
};

// Owns a Restart Manager session.
class RestartManagerSession {
 public:
  explicit RestartManagerSession(const RestartManager& rm) : rm_(rm) {
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (rm_.start == nullptr || rm_.start(&handle_, 0, key) != ERROR_SUCCESS) handle_ = kNone;
  }
  ~RestartManagerSession() {
    if (handle_ != kNone) rm_.end(handle_);
  }
  RestartManagerSession(const RestartManagerSession&) = delete;
  RestartManagerSession& operator=(const RestartManagerSession&) = delete;

  bool valid() const { return handle_ != kNone; }
  DWORD get() const { return handle_; }

 private:
  // Marks the lack of a session; 0 is not used for that, so a handle of 0 counts as valid.
  static constexpr DWORD kNone = static_cast<DWORD>(-1);
  const RestartManager& rm_;
  DWORD handle_ = kNone;
};

}  // namespace

std::vector<FileUser> ProgramsUsing(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const RestartManager& rm = RestartManager::Get();
  RestartManagerSession session(rm);
  if (!session.valid()) return {};
  std::vector<std::wstring> wide;
  wide.reserve(paths.size());
  for (const std::string& path : paths) wide.push_back(WideFromUtf8(path));
  // Pointers into the strings of `wide`, taken only once it is complete, since its growth could
  // move them.
  std::vector<LPCWSTR> names;
  names.reserve(wide.size());
  for (const std::wstring& name : wide) names.push_back(name.c_str());
  if (rm.register_resources(session.get(), static_cast<UINT>(names.size()), names.data(), 0,
                            nullptr, 0, nullptr) != ERROR_SUCCESS) {
    return {};
  }
  // The list may grow between the two calls: ask until it fits.
  std::vector<RM_PROCESS_INFO> info;
  UINT needed = 0;
  UINT count = 0;
  DWORD reasons = 0;
  DWORD status = ERROR_MORE_DATA;
  // The first round passes no buffer and learns the size: with three users it gets ERROR_MORE_DATA
  // and `needed` 3, and the second passes room for three. With no users the first round already
  // succeeds. A list that still outgrows its buffer in the fourth round counts as a failure.
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    info.resize(needed);
    count = needed;
    status =
        rm.get_list(session.get(), &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
  }
  if (status != ERROR_SUCCESS) return {};
  std::vector<FileUser> users;
  for (UINT i = 0; i < count && i < info.size(); ++i) {
    users.push_back({Utf8FromWide(info[i].strAppName), info[i].Process.dwProcessId});
  }
  return users;
}

}  // namespace kvln
