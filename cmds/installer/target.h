// The install folder: when it may be replaced, and replacing it without ever
// leaving half of a previous installation behind.
#ifndef KVLN_CMDS_INSTALLER_TARGET_H_
#define KVLN_CMDS_INSTALLER_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmds/installer/installer.h"
#include "libs/base/error.h"
#include "libs/base/zip_reader.h"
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

// True when `folder` holds both the browser program and the host manifest
// where the package puts them, as regular files: an installation of ours.
bool IsInstallation(const std::string& folder);

// The room the archive's entries take on a volume whose allocation unit is
// `unit`: each file rounded up to whole units, and an allowance for each
// entry's record in its folder (saturating).
uint64_t RoomFor(const std::vector<zip::Entry>& entries, uint64_t unit);

// Fails, naming both figures and what to do, when the volume of `target`
// cannot take the unpacked `entries` beside the previous installation,
// which stays until the new tree is whole.
Error CheckRoomFor(const Environment& env, const std::string& target,
                   const std::vector<zip::Entry>& entries);

// No error when `target` is neither a volume root nor one of the user's
// folders (ProtectedFolders) nor holds one, compared by their final paths;
// one that cannot be resolved refuses too.
Error CheckNotUsersFolder(const Environment& env, const std::string& target);

// The failure to move `target` aside, naming the programs that hold its
// files where the system can tell (on Windows); else `err` itself.
Error DescribeMoveFailure(const std::string& target, const Error& err);

// The longest full path of the browser program, in UTF-16 units, that a
// shortcut can start: the shell resolves no more of a link's target.
inline constexpr size_t kMostProgramPath = 259;

// No error when the browser program's full path in `target` is at most
// kMostProgramPath UTF-16 units long; otherwise an error giving the limit
// and the length, and what to do. For both builds alike.
Error CheckProgramPathLength(const std::string& target);

// True for "" and for a path whose last element is ".": they name a folder by
// where the program was started, never on purpose.
bool IsDotOrEmptyTarget(std::string_view target);

// "<programs> is using <target>; close it and run the installer again".
std::string InUseMessage(const std::string& target, const std::vector<FileUser>& users);

// The regular files below `folder` (at most 20,000), for asking which
// programs hold them; none that lie through a link elsewhere.
std::vector<std::string> FilesIn(const std::string& folder);

// "KVAD AI Browser cannot replace files in use by: <programs>. Close them,
// then press Retry.", each program once with its number of processes
// ("KVAD AI Browser (2 processes)"), or "another program" for none.
std::string InUseBoxText(const std::vector<FileUser>& users);

// Runs `step`, a change of files that programs may hold open, and while it
// fails because one is held (kBusy; kPermission when the system names
// programs using any of `files()`, as a folder holding a file open fails to
// move on Windows) asks in a Retry/Cancel box which programs hold them:
// Retry runs `step` again (the box comes back with the programs then if it
// fails again), Cancel fails with the cancel error in the chain, so the run
// is undone and ends quietly. Where no box can ask (-silent, the console),
// `step`'s failure, which names the programs when the system can tell them
// (`where` names what they use). A kPermission failure that no program
// explains (read-only, or the user's rights) fails at once, without a box,
// saying so after `step`'s failure. The run's thread.
Error RetryWhileInUse(const Environment& env, const std::string& where,
                      const std::function<std::vector<std::string>()>& files,
                      const std::function<Error()>& step);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TARGET_H_
