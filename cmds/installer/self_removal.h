// Removing the running installer's own file, the kept copy that a removal
// is started from.
#ifndef KVLN_CMDS_INSTALLER_SELF_REMOVAL_H_
#define KVLN_CMDS_INSTALLER_SELF_REMOVAL_H_

#include <string>

#include "cmds/installer/run.h"
#include "libs/base/error.h"

namespace kvln::installer {

// The name of the current user's RunOnce value that finishes a removal
// started from the kept installer (Windows), under kRunOnceKey.
inline constexpr char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char kRunOnceValue[] = "KVAD AI Browser removal";

// Removes `program`, the file of the running installer, as a change of the
// run's transaction: it is set aside (undo: put back; deleted on commit).
// Windows keeps a running program's file, so there a RunOnce value of the
// current user, set in the same transaction, deletes it, then its folder if
// empty, at the next logon; a later run deletes it too.
Error RemoveRunningProgram(Run& run, const std::string& program);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_SELF_REMOVAL_H_
