/*
 * Reads and writes environment variables with nullopt standing for an unset one, so what Get
 * returned can be handed to Put to restore it.
 */
#include <stdlib.h>

#include "libs/platform/testing/scoped_env.h"

namespace kvln::testing {

std::optional<std::string> ScopedEnv::Get(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void ScopedEnv::Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace kvln::testing
