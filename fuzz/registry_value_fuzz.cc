// Fuzz target: the reader of a value of the native build's registry
// stand-in, a file the next run reads. Any input must end in a value or an
// error value; a value must write out and read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "libs/platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvln::registry::Value;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvln::Result<std::optional<Value>> value = kvln::registry::DecodeStandInValue(text, "fuzz");
  if (!value.ok() || !value->has_value()) return 0;
  const std::string written = kvln::registry::EncodeStandInValue(**value);
  kvln::Result<std::optional<Value>> back = kvln::registry::DecodeStandInValue(written, "fuzz");
  if (!back.ok() || !back->has_value() || !(**back == **value)) {
    std::fprintf(stderr, "the written value does not read back:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
