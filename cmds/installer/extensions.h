// The extension phase's own steps, open to tests: where the AI extension's
// archive is found. The phase itself is extensionPhase (run.h).
#ifndef KVLN_CMDS_INSTALLER_EXTENSIONS_H_
#define KVLN_CMDS_INSTALLER_EXTENSIONS_H_

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace kvln::installer {

// The archive address for a manifest's codebase: a final ".crx" (exact
// case) gives way to ".zip"; anything else gets ".zip" appended, so an empty
// codebase gives the bare ".zip".
std::string ArchiveUrlFromCodebase(std::string_view codebase);

// Fetches the extension update manifest at `updateUrl`, reading it as it
// arrives, and returns the archive address for its last codebase. The
// response is released before returning. Errors, unchanged: the HTTP
// client's (request or body read) or the XML reader's. Main thread only.
Result<std::string> latestExtensionUrl(const std::string& updateUrl);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_EXTENSIONS_H_
