// The install folder: when it may be replaced, and replacing it without ever
// leaving half of a previous installation behind.
#ifndef KVLN_CMDS_INSTALLER_TARGET_H_
#define KVLN_CMDS_INSTALLER_TARGET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmds/installer/installer.h"
#include "libs/base/error.h"
#include "libs/platform/file_users.h"

namespace kvln::installer {

// No error when `target` may be replaced: it is missing, an empty folder or
// a previous installation (it holds both the browser program and the host
// manifest where the package puts them). Otherwise an error that says why
// and what to do: for "" and a last element ".", a file, a folder of
// anything else, a volume root, and a folder that is or holds one of the
// user's folders (ProtectedFolders, compared by their final paths, so no
// other spelling gets through; one that cannot be resolved refuses too).
Error CheckReplaceableTarget(const Environment& env, const std::string& target);

// Fails, naming both figures, when the volume of `target` cannot take
// `needed` more bytes, counting what removing the previous installation frees.
Error CheckRoomFor(const Environment& env, const std::string& target, uint64_t needed);

// Takes the previous installation out of the way: first deletes what earlier
// runs left aside, then moves `target` aside in one step (a rename to a
// sibling of our own naming) and deletes the moved tree; what cannot be
// deleted of it stays aside for the next run. A missing target and an empty
// folder are left as they are. When the move fails nothing has changed, and
// the error says why (on Windows, which program holds the files, where the
// system can tell).
Error RemovePreviousInstallation(const std::string& target);

// The names of our own beside the target, each "<target name><marker>"
// followed by 16 lower-case hex digits.
enum class OwnName {
  kRemoving,  // a previous installation moved aside: ".kvln-removing-"
};

// True when `name` is exactly `target_name`, the marker of `kind` and 16
// lower-case hex digits; any other name is not ours and is left alone.
bool IsOwnName(std::string_view name, std::string_view target_name, OwnName kind);

// True for "" and for a path whose last element is ".": they name a folder by
// where the program was started, never on purpose.
bool IsDotOrEmptyTarget(std::string_view target);

// "<programs> is using <target>; close it and run the installer again".
std::string InUseMessage(const std::string& target, const std::vector<FileUser>& users);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TARGET_H_
