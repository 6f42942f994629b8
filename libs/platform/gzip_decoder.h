// Incremental decoding of gzip data (one member or several in a row), as an
// HTTP body with Content-Encoding: gzip carries it. Both HTTP clients decode
// with it, so the two builds treat a damaged or cut-off body alike.
#ifndef KVLN_PLATFORM_GZIP_DECODER_H_
#define KVLN_PLATFORM_GZIP_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "libs/base/error.h"

namespace kvln {

// Owns a zlib inflate stream and a buffer of compressed input. Move-only; one
// thread at a time. After an error the decoder only returns that error.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Progress {
    size_t consumed = 0;  // bytes of the input used
    size_t produced = 0;  // decoded bytes written to the output
  };

  // Decodes as much of `input` into `output` as fits. Errors: the data is not
  // gzip or is corrupt (bad header, bad deflate data, checksum or length
  // mismatch).
  Result<Progress> Decode(const uint8_t* input, size_t input_size, uint8_t* output,
                          size_t output_size);

  // To be called once the compressed data has ended: an error when it ended
  // inside a member (cut off). An empty input is an empty body, not an error.
  Error Finish() const;

  // Reads compressed bytes from `source` (which returns 0 at its end) as
  // needed and fills `output` with at least one decoded byte, or returns 0 at
  // the end of the data. Errors: those of `source`, Decode and Finish.
  using Source = std::function<Result<size_t>(uint8_t* buffer, size_t capacity)>;
  Result<size_t> Read(const Source& source, uint8_t* output, size_t output_size);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<uint8_t> input_;  // compressed bytes read but not yet decoded
  size_t input_pos_ = 0;
  bool source_ended_ = false;
};

}  // namespace kvln

#endif  // KVLN_PLATFORM_GZIP_DECODER_H_
