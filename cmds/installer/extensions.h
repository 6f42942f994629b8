// The extension phase's own steps, open to tests: where the AI extension's
// archive is found. The phase itself is extensionPhase (run.h).
#ifndef KVLN_CMDS_INSTALLER_EXTENSIONS_H_
#define KVLN_CMDS_INSTALLER_EXTENSIONS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmds/installer/body.h"
#include "cmds/installer/run_log.h"
#include "libs/base/error.h"
#include "libs/platform/byte_buffer.h"
#include "libs/platform/http.h"

namespace kvln::installer {

// The archive address for a manifest's codebase: a final ".crx" (exact
// case) gives way to ".zip"; anything else gets ".zip" appended, so an empty
// codebase gives the bare ".zip".
std::string ArchiveUrlFromCodebase(std::string_view codebase);

// The AI extension's archive as the update manifest names it.
struct LatestExtension {
  std::string url;               // the archive address for the last codebase
  std::string sha256;            // its element's hash_sha256, lower case; "" when none
  std::optional<uint64_t> size;  // its element's size, when given
};

// How long the update manifest may take to come, as a whole.
inline constexpr std::chrono::minutes kUpdateManifestTimeLimit{2};

// Fetches the extension update manifest at `updateUrl` with `options`,
// reading it as it arrives (counted on `shown`, when given; its status,
// declared length and bytes read told to `logged`, when given), and returns
// what it says of the archive. The response is released before returning.
// Errors, unchanged: the HTTP client's (request or body read, the whole
// limit of `options`), the XML reader's or the manifest's
// (update_manifest.h). Main thread only.
Result<LatestExtension> latestExtensionUrl(const std::string& updateUrl,
                                           const http::Options& options,
                                           DownloadDialog* shown = nullptr,
                                           RequestLine* logged = nullptr);

// Checks `archive` against the size and hash the manifest gave, if any.
// Errors: "Failed to verify extension archive: size <got>, want <want>" or
// "... sha256 <got>, want <want>".
Error VerifyExtensionArchive(const LatestExtension& latest, const ByteBuffer& archive);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_EXTENSIONS_H_
