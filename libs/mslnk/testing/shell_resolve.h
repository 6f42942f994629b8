// Windows only: what the system's shell makes of a link file, so that tests
// can check our writer against the real reader.
#ifndef KVLN_LIBS_MSLNK_TESTING_SHELL_RESOLVE_H_
#define KVLN_LIBS_MSLNK_TESTING_SHELL_RESOLVE_H_

#include <string>

#include "libs/base/error.h"

namespace kvln::mslnk::testing {

// Loads the link file at `path` (IShellLinkW through IPersistFile) and turns
// its ID list into a file-system path (GetIDList, SHGetPathFromIDListW); the
// path is UTF-8. Fails, naming the step, when the shell refuses the file or
// the list. Initialises COM on the calling thread for the call.
Result<std::string> ResolveWithShell(const std::string& path);

// The current user's desktop folder as the shell reports it (UTF-8).
Result<std::string> ShellDesktopFolder();

}  // namespace kvln::mslnk::testing

#endif  // KVLN_LIBS_MSLNK_TESTING_SHELL_RESOLVE_H_
