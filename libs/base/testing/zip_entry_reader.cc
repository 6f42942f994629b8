#include "libs/base/testing/zip_entry_reader.h"

#include <cstdint>
#include <vector>

namespace kvln::testing {

Result<std::string> ReadAll(const zip::Reader& reader, const zip::Entry& entry, size_t capacity) {
  constexpr size_t kGuard = 16;
  constexpr uint8_t kGuardByte = 0xA5;
  KVLN_ASSIGN_OR_RETURN(zip::EntryStream stream, reader.OpenEntry(entry));
  std::vector<uint8_t> buffer(capacity + kGuard, kGuardByte);
  std::string out;
  for (;;) {
    KVLN_ASSIGN_OR_RETURN(const size_t n, stream.Read(buffer.data(), capacity));
    if (n > capacity) return Error("test: read more than the capacity");
    for (size_t i = capacity; i < buffer.size(); ++i) {
      if (buffer[i] != kGuardByte) return Error("test: wrote past the capacity");
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  KVLN_ASSIGN_OR_RETURN(const size_t again, stream.Read(buffer.data(), capacity));
  if (again != 0) return Error("test: data after the end");
  return out;
}

}  // namespace kvln::testing
