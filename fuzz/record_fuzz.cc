// Fuzz target: the reader of an install folder's record (and of the earlier
// version's list), which a removal reads from disk to tell the package's
// files from the user's. Any input must end in a record or an error value;
// a record must write out and read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmds/installer/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvln::installer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvln::Result<InstallRecord> record = ParseRecord(text);
  if (!record.ok() || record->folder.empty()) return 0;
  kvln::Result<std::string> written = EncodeRecord(record->folder, record->files);
  if (!written.ok()) {
    // Only a record too large for its own bound may fail to write.
    if (size <= kInstalledListMost) {
      std::fprintf(stderr, "a record read does not write: %s\n", written.error().message().c_str());
      std::abort();
    }
    return 0;
  }
  kvln::Result<InstallRecord> back = ParseRecord(*written);
  if (!back.ok() || back->folder != record->folder || !(back->files == record->files)) {
    std::fprintf(stderr, "the written record does not read back:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
