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
Error RemoveRunningProgram(const std::string& program) {
  const std::string aside = SiblingName(program, kAsideMarker);
  const std::string folder = ParentPath(program);
  if (!IsSafeInQuotes(aside) || !IsSafeInQuotes(folder)) {
    return Errorf("cannot have %s deleted at the next logon: its path holds \" or %%", program);
  }
  KVLN_RETURN_IF_ERROR(fs::Rename(program, aside));
  KVLN_ASSIGN_OR_RETURN(registry::Key key, registry::CreateCurrentUserKey(kRunOnceKey));
  return key.SetValue(kRunOnceValue, registry::Value::String("cmd.exe /d /c del /f /q \"" + aside +
                                                             "\" & rmdir \"" + folder + "\""));
}

}  // namespace kvln::installer
