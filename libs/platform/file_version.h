// The version a program file declares of itself.
#ifndef KVLN_PLATFORM_FILE_VERSION_H_
#define KVLN_PLATFORM_FILE_VERSION_H_

#include <optional>
#include <string>

namespace kvln {

// The file version of the program at `path` from its version resource
// ("1.2.3.4"), read as data (nothing of it runs); nullopt when it has none,
// cannot be read, or on a platform without such resources. Any thread.
std::optional<std::string> ProgramFileVersion(const std::string& path);

}  // namespace kvln

#endif  // KVLN_PLATFORM_FILE_VERSION_H_
