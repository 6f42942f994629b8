#include "libs/platform/file_users.h"

namespace kvln {

// Any process may hold a file open on POSIX without keeping others from
// moving or deleting it, so there is nobody to name.
std::vector<FileUser> ProgramsUsing(const std::vector<std::string>&) { return {}; }

}  // namespace kvln
