#include <cstdlib>

#include "libs/platform/env.h"

namespace kvln {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace kvln
