#include <string>

#include "cmds/installer/self_removal.h"
#include "cmds/installer/transaction.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {
namespace {

// True when cmd.exe takes `path` between double quotes as it is: no quote
// to end it early, no "%" to expand a variable in it.
bool IsSafeInQuotes(const std::string& path) {
  return path.find_first_of("\"%") == std::string::npos;
}

}  // namespace

// Windows refuses to delete the file of a running program, but renames it:
// the file goes aside at once, and the system deletes it at the next logon.
Error RemoveRunningProgram(Run& run, const std::string& program) {
  const std::string folder = ParentPath(program);
  // The name aside adds only our marker and hex digits to the program's.
  if (!IsSafeInQuotes(program)) {
    return Errorf("cannot have %s deleted at the next logon: its path holds \" or %%", program);
  }
  std::string aside;
  KVLN_RETURN_IF_ERROR(run.transaction.SetAside(program, &aside));
  if (aside.empty()) return Error();
  run.transaction.LeaveToOthers(aside);
  KVLN_ASSIGN_OR_RETURN(registry::Key key, run.transaction.CreateRegistryKey(kRunOnceKey));
  registry::Key& kept = run.scope.Keep(std::move(key));
  return run.transaction.SetRegistryValue(
      kept, kRunOnceKey, kRunOnceValue,
      registry::Value::String("cmd.exe /d /c del /f /q \"" + aside + "\" & rmdir \"" + folder +
                              "\""));
}

}  // namespace kvln::installer
