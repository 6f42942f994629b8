// Which programs hold files open, so that a failure to move or delete them
// can name the program to close.
#ifndef KVLN_PLATFORM_FILE_USERS_H_
#define KVLN_PLATFORM_FILE_USERS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kvln {

struct FileUser {
  std::string name;  // the program's name as the system shows it to users
  uint32_t process_id = 0;
};

// The programs that have any of `paths` open. Empty when none does or when
// the system cannot tell (the native build never can). Any thread.
std::vector<FileUser> ProgramsUsing(const std::vector<std::string>& paths);

}  // namespace kvln

#endif  // KVLN_PLATFORM_FILE_USERS_H_
