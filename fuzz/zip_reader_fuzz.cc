// Feeds arbitrary bytes to the zip reader: opens the archive and reads every
// entry (up to a cap) to its end. Any crash, sanitizer report or hang is a
// bug; errors are the expected outcome for most inputs.
#include <cstddef>
#include <cstdint>

#include "libs/base/utf8.h"
#include "libs/base/zip_reader.h"

namespace {

// Caps that keep each run fast: entries read, and bytes produced in total.
constexpr size_t kMaxEntries = 64;
constexpr uint64_t kMaxOutput = uint64_t{16} << 20;
constexpr size_t kBufferSize = 4096;
constexpr uint16_t kUtf8Flag = 1 << 11;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvln::Result<kvln::zip::Reader> reader = kvln::zip::Reader::Open(data, size);
  if (!reader.ok()) return 0;
  uint8_t buffer[kBufferSize];
  uint64_t output = 0;
  size_t opened = 0;
  for (const kvln::zip::Entry& entry : reader->entries()) {
    // A name without the UTF-8 flag is always text: UTF-8 as stored, or read
    // as code page 437.
    if ((entry.flags & kUtf8Flag) == 0 && !kvln::IsValidUtf8(entry.name)) __builtin_trap();
    if (opened++ == kMaxEntries) break;
    kvln::Result<kvln::zip::EntryStream> stream = reader->OpenEntry(entry);
    if (!stream.ok()) continue;
    while (output < kMaxOutput) {
      kvln::Result<size_t> n = stream->Read(buffer, sizeof buffer);
      if (!n.ok()) {
        // An error must stay an error, never turn into a clean end.
        if (stream->Read(buffer, sizeof buffer).ok()) __builtin_trap();
        break;
      }
      if (*n == 0) break;
      if (*n > sizeof buffer) __builtin_trap();
      output += *n;
    }
  }
  return 0;
}
