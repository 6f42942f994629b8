// Removing an installation: the entry among the user's installed programs
// that a run registers, the list of installed files it keeps for the
// removal, and the removal itself (-uninstall).
#ifndef KVLN_CMDS_INSTALLER_UNINSTALL_H_
#define KVLN_CMDS_INSTALLER_UNINSTALL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/records.h"
#include "libs/base/error.h"
#include "libs/platform/registry.h"

namespace kvln::installer {

// The regular files below `target`, in the order of a walk. Those whose
// names the list cannot hold (control bytes, a backslash) are left out, and
// so is what lies in a folder leading outside `target`: a removal keeps them.
std::vector<InstalledFile> ListInstalledFiles(const std::string& target);
// The values of the entry among the user's installed programs, for a run
// that installed `files` into `target` and keeps the installer at `kept`.
std::vector<std::pair<std::string, registry::Value>> UninstallEntryValues(
    const std::string& target, const std::string& kept, const std::vector<InstalledFile>& files);

// The entry's values by name, for the removal and for tests.
std::vector<std::string> UninstallEntryValueNames();

// True when the file at `path` is the running installer's own (the
// environment's program_file, else the system's).
bool IsRunningProgram(const Environment& env, const std::string& path);

// The error of a removal with nothing installed. Its text is what the user
// is told: "KVAD AI Browser is not installed".
const Error& NotInstalledError();

// The answer No to the removal's question: a cancel, so nothing changed.
const Error& DeclinedError();

// What a removal left in the install folder because the package did not put
// it there (a user's file, and the folders on the way to it).
struct Removal {
  std::string target;
  // The per-user pieces that name no install folder (the entry among
  // installed programs, the extensions, the kept installer) were this
  // installation's, and went with it.
  bool shared_pieces = false;
  // Relative to `target`, "/" between elements.
  std::vector<std::string> kept;
};

// The install folder of the entry's InstallLocation, when the entry names a
// full path; "" when there is no entry or it names none.
std::string RecordedTarget();

// The removal run: under the run lock (Main holds it), one transaction that
// first finishes an earlier run's journal; with nothing installed it fails
// with NotInstalledError and changes nothing; a target that is not an
// installation is refused. It asks the user first (a No is the cancel error:
// nothing changed), shows progress, then removes what the installation put
// in place and nothing else; a failure or a cancel undoes it all. The
// per-user pieces go only with the install folder they name; the kept
// installer goes with them even when it is the running program
// (RemoveRunningProgram); the folders and registry keys above our own places
// that the commit leaves empty go too. `removal` says what was kept in the
// install folder.
Error uninstallMain(const Environment& env, const RunOptions& options, OpenDialogs& dialogs,
                    Removal& removal);

// The final box's text: "KVAD AI Browser was removed.", and what was kept.
std::string RemovedText(const Removal& removal);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_UNINSTALL_H_
