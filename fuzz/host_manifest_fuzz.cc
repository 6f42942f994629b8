// Fuzz target: the native messaging host manifest reader. Any input must end
// in a record or an error value; a record must write out and read back as
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmds/installer/host_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvln::installer::HostManifest;
  HostManifest manifest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kvln::installer::DecodeHostManifest(text, manifest).ok()) return 0;
  kvln::Result<std::string> written = kvln::installer::EncodeHostManifest(manifest);
  if (!written.ok()) {
    std::fprintf(stderr, "a decoded record does not encode: %s\n",
                 written.error().message().c_str());
    std::abort();
  }
  HostManifest back;
  kvln::Error err = kvln::installer::DecodeHostManifest(*written, back);
  if (!err.ok() || !(back == manifest)) {
    std::fprintf(stderr, "the written record does not read back: %s\n%s",
                 err.ok() ? "different fields" : err.message().c_str(), written->c_str());
    std::abort();
  }
  return 0;
}
