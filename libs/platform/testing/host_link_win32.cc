/*
 * Makes and removes symbolic links of the Unix host by starting ln and rm from Wine. WineUnixName
 * looks up the export that maps Windows paths to Unix ones; without it both calls fail before
 * starting anything. Otherwise UnixName translates the paths, RunUnix starts the program, and
 * WaitUntil watches the Windows path to learn whether it worked.
 */
#include <windows.h>

#include <string>

#include "libs/platform/system_error.h"
#include "libs/platform/testing/host_link.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace kvln::testing {
namespace {

// Wine's own export: the Unix name of a Windows path, on the process heap.
using UnixNameFunction = char*(__cdecl*)(const wchar_t*);

UnixNameFunction WineUnixName() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<UnixNameFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
}

std::string UnixName(UnixNameFunction unix_name, const std::string& path) {
  char* name = unix_name(WideFromUtf8(path).c_str());
  // Empty stands for no Unix name, and both callers turn it into an error.
  if (name == nullptr) return "";
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Runs the Unix program `program` with `arguments` (Unix paths, quoted) and
// waits for it; Wine starts a Unix program as such when asked to run one.
Error RunUnix(const std::string& program, const std::string& arguments) {
  // Not const, because CreateProcessW may write into the command line it is given.
  std::wstring command = WideFromUtf8(program + " " + arguments);
  // Wine by default maps drive Z: to the Unix root, so "ln" becomes /bin/ln.
  const std::wstring image = WideFromUtf8("Z:\\bin\\" + program);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return SystemError("CreateProcess", "/bin/" + program, LastSystemError());
  }
  const win32::Handle process_handle(process.hProcess);
  const win32::Handle thread_handle(process.hThread);
  // Waits at most 30 seconds. Success here means only that the program was started; the callers
  // check its effect themselves.
  WaitForSingleObject(process.hProcess, 30000);
  return Error();
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The exit code of a Unix program is not always passed on: look instead.
bool WaitUntil(const std::string& path, bool present) {
  // Looks up to 50 times, 20 ms apart, so it gives up after about a second. The first look comes
  // before any sleep.
  for (int i = 0; i < 50; ++i) {
    if (Exists(path) == present) return true;
    Sleep(20);
  }
  return false;
}

}  // namespace

Error MakeHostLink(const std::string& target, const std::string& link) {
  const UnixNameFunction unix_name = WineUnixName();
  if (unix_name == nullptr) {
    return Error("host links are made under Wine only", Error(), ErrorCode::kInvalidArgument);
  }
  const std::string unix_target = UnixName(unix_name, target);
  const std::string unix_link = UnixName(unix_name, link);
  if (unix_target.empty() || unix_link.empty()) {
    return Error("no Unix name for " + target + " or " + link);
  }
  // The quotes keep a path with spaces together as one argument.
  KVLN_RETURN_IF_ERROR(RunUnix("ln", "-s \"" + unix_target + "\" \"" + unix_link + "\""));
  if (!WaitUntil(link, true)) return Error("ln -s " + unix_target + " " + unix_link + ": no link");
  return Error();
}

Error RemoveHostLink(const std::string& link) {
  const UnixNameFunction unix_name = WineUnixName();
  if (unix_name == nullptr) return Error("host links are made under Wine only");
  const std::string unix_link = UnixName(unix_name, link);
  if (unix_link.empty()) return Error("no Unix name for " + link);
  // With -f, rm accepts a link that is already gone, so removing it again succeeds.
  KVLN_RETURN_IF_ERROR(RunUnix("rm", "-f \"" + unix_link + "\""));
  if (!WaitUntil(link, false)) return Error("rm " + unix_link + ": still there");
  return Error();
}

}  // namespace kvln::testing
