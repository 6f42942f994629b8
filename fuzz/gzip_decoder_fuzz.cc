// Fuzz target: a gzip body as a server might send it, fed to the decoder in
// pieces of varying size through Read, with the output capped. Any input must
// end in decoded bytes or an error value, never a crash or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libs/platform/gzip_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxOutput = size_t{16} << 20;
  // The first byte picks the piece size, so chunk boundaries vary too.
  const size_t piece = size > 0 ? size_t{1} + data[0] % 97 : 1;
  size_t offset = size > 0 ? 1 : 0;
  kvln::GzipDecoder decoder;
  const kvln::GzipDecoder::Source source = [&](uint8_t* buffer, size_t capacity) {
    const size_t n = std::min({piece, capacity, size - offset});
    if (n > 0) std::memcpy(buffer, data + offset, n);
    offset += n;
    return kvln::Result<size_t>(n);
  };
  uint8_t output[4096];
  size_t total = 0;
  while (total < kMaxOutput) {
    kvln::Result<size_t> got = decoder.Read(source, output, sizeof output);
    if (!got.ok() || *got == 0) break;
    total += *got;
  }
  return 0;
}
