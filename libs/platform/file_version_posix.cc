#include "libs/platform/file_version.h"

namespace kvln {

// ELF programs carry no version resource.
std::optional<std::string> ProgramFileVersion(const std::string& /*path*/) { return std::nullopt; }

}  // namespace kvln
