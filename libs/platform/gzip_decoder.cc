/*
 * Turns a run of gzip members into plain bytes with zlib's inflate. Callers either push input
 * through Decode or let Read pull it from a source; Read keeps the unused input in input_ and
 * hands it to Decode. Both work on the one Stream, whose in_member flag lets Finish tell a
 * complete ending from a cut-off one. A decoding error is stored there, and later Decode and
 * Finish calls return it.
 */
#include "libs/platform/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace kvln {
namespace {

// Compressed bytes pulled from the source at a time by Read.
constexpr size_t kInputChunk = 64 * 1024;

// zlib counts in unsigned int: feed it at most this much per call.
constexpr size_t kMaxZlibChunk = UINT_MAX;

}  // namespace

// Held through a pointer because zlib's internal state points back at its z_stream: the address
// must stay the same when a GzipDecoder is moved.
struct GzipDecoder::Stream {
  z_stream z{};
  bool initialized = false;
  bool in_member = false;     // a member has begun and not yet ended
  bool member_ended = false;  // a member has ended: the next one needs a reset
  Error failed;
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {
  // 16 + MAX_WBITS: a gzip wrapper, the largest window.
  if (inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK) {
    stream_->initialized = true;
  } else {
    stream_->failed = Error("gzip: cannot set up the decoder (out of memory)");
  }
}

GzipDecoder::~GzipDecoder() {
  if (stream_ && stream_->initialized) inflateEnd(&stream_->z);
}

GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;

GzipDecoder& GzipDecoder::operator=(GzipDecoder&& other) noexcept {
  if (this != &other) {
    // Deleting a Stream does not free what inflateInit2 allocated for it, so the old one is ended
    // before its pointer is replaced.
    if (stream_ && stream_->initialized) inflateEnd(&stream_->z);
    stream_ = std::move(other.stream_);
    input_ = std::move(other.input_);
    input_pos_ = other.input_pos_;
    source_ended_ = other.source_ended_;
  }
  return *this;
}

Result<GzipDecoder::Progress> GzipDecoder::Decode(const uint8_t* input, size_t input_size,
                                                  uint8_t* output, size_t output_size) {
  if (!stream_) return Error("gzip: decoder was moved from");
  Stream& s = *stream_;
  if (!s.failed.ok()) return s.failed;
  Progress progress;
  while (progress.produced < output_size) {
    const size_t input_left = input_size - progress.consumed;
    if (!s.in_member) {
      // Stopping here leaves in_member false, so input that ends right after a member passes
      // Finish. The reset waits for the next member's first byte.
      if (input_left == 0) break;
      // Another member follows the one that ended.
      if (s.member_ended && inflateReset(&s.z) != Z_OK) {
        s.failed = Error("gzip: cannot reset the decoder");
        return s.failed;
      }
      s.in_member = true;
    }
    const size_t in_chunk = std::min(input_left, kMaxZlibChunk);
    const size_t out_chunk = std::min(output_size - progress.produced, kMaxZlibChunk);
    s.z.next_in = const_cast<Bytef*>(input + progress.consumed);
    s.z.avail_in = static_cast<uInt>(in_chunk);
    s.z.next_out = output + progress.produced;
    s.z.avail_out = static_cast<uInt>(out_chunk);
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t used = in_chunk - s.z.avail_in;
    const size_t made = out_chunk - s.z.avail_out;
    progress.consumed += used;
    progress.produced += made;
    if (rc == Z_STREAM_END) {
      s.in_member = false;
      s.member_ended = true;
      continue;
    }
    if (rc == Z_OK && (used > 0 || made > 0)) continue;
    if (rc == Z_OK || rc == Z_BUF_ERROR) break;  // needs more input
    s.failed = Error(std::string("gzip: ") + (s.z.msg ? s.z.msg : "corrupt data"));
    return s.failed;
  }
  return progress;
}

Error GzipDecoder::Finish() const {
  if (!stream_) return Error("gzip: decoder was moved from");
  if (!stream_->failed.ok()) return stream_->failed;
  if (stream_->in_member) return Error("gzip: unexpected end of data");
  return Error();
}

Result<size_t> GzipDecoder::Read(const Source& source, uint8_t* output, size_t output_size) {
  // With no room Decode would use nothing, and pending input would end in the no-progress error
  // below.
  if (output_size == 0) return size_t{0};
  for (;;) {
    const bool have_input = input_pos_ < input_.size();
    // A member can owe output with no input left: inflate may have taken the last compressed byte
    // while the output was full. Decode then runs on empty input to drain it.
    if (have_input || (stream_ && stream_->in_member)) {
      KVLN_ASSIGN_OR_RETURN(
          Progress progress,
          Decode(input_.data() + input_pos_, input_.size() - input_pos_, output, output_size));
      input_pos_ += progress.consumed;
      if (progress.produced > 0) return progress.produced;
      if (input_pos_ < input_.size()) {
        // inflate always moves with room on both sides; guard against a spin.
        if (progress.consumed == 0) return Error("gzip: the decoder made no progress");
        continue;
      }
    }
    if (source_ended_) {
      KVLN_RETURN_IF_ERROR(Finish());
      return size_t{0};
    }
    input_.resize(kInputChunk);
    Result<size_t> got = source(input_.data(), input_.size());
    if (!got.ok()) {
      // The source's error is not stored: with the buffer emptied, a later Read asks the source
      // again and goes on from the same inflate state.
      input_.clear();
      input_pos_ = 0;
      return got.error();
    }
    input_.resize(*got);
    input_pos_ = 0;
    if (*got == 0) source_ended_ = true;
  }
}

}  // namespace kvln
