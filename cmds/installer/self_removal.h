// Removing the running installer's own file, the kept copy that a removal
// is started from.
#ifndef KVLN_CMDS_INSTALLER_SELF_REMOVAL_H_
#define KVLN_CMDS_INSTALLER_SELF_REMOVAL_H_

#include <string>

#include "libs/base/error.h"

namespace kvln::installer {

// The name of the current user's RunOnce value that finishes a removal
// started from the kept installer (Windows), under kRunOnceKey.
inline constexpr char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char kRunOnceValue[] = "KVAD AI Browser removal";

// Removes `program`, the file of the running installer. POSIX deletes it at
// once (the caller removes its folder when left empty). Windows keeps a running
// program's file: it is renamed aside in its folder (an own name that any
// later run deletes as a leftover), and a RunOnce value of the current user
// deletes it, then the folder if empty, at the next logon. The run's thread.
Error RemoveRunningProgram(const std::string& program);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_SELF_REMOVAL_H_
