// The process environment: the one reader of environment variables.
#ifndef KVLN_PLATFORM_ENV_H_
#define KVLN_PLATFORM_ENV_H_

#include <string>

#include "libs/base/error.h"

namespace kvln {

// The value of the environment variable `name` (UTF-8); an unset variable
// reads as "". Any thread may call it.
std::string GetEnv(const char* name);

// The full path of the running program's own file. Windows:
// GetModuleFileNameW; POSIX: /proc/self/exe. Any thread.
Result<std::string> ExecutablePath();

}  // namespace kvln

#endif  // KVLN_PLATFORM_ENV_H_
