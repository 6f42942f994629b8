// Pieces that the phases which download and unpack share.
#ifndef KVLN_CMDS_INSTALLER_BODY_H_
#define KVLN_CMDS_INSTALLER_BODY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/platform/byte_buffer.h"
#include "libs/platform/fs.h"
#include "libs/platform/http.h"

namespace kvln::installer {

// The most bytes a package or an extension archive may take in memory: half
// of the machine's memory, and never more than 4 GiB.
uint64_t BodyCeiling();

// What a reader of a body reports as it goes; an error of either stops the
// reading and is returned unchanged.
struct BodyCallbacks {
  // `n` more bytes have come (and been appended).
  std::function<Error(size_t n)> chunk;
  // The body started again from its first byte (a retry brought all of it
  // again): what came before is dropped.
  std::function<Error()> restart;
};

// Reads the body of `response` to its end into `out`, reserving the declared
// length up front. Errors: the read's own; "the package does not fit in
// memory: ..." at once for a declared length beyond `ceiling`, and as soon
// as the body grows past it.
Error ReadWholeBody(http::Response& response, ByteBuffer& out,
                    const BodyCallbacks& callbacks = {}, uint64_t ceiling = BodyCeiling());

// What a message shows of a body that is only shown (a server's error page):
// its first bytes, and how long it was.
struct BodyExcerpt {
  std::string head;            // the first bytes, at most the `keep` asked for
  uint64_t length = 0;         // the body's length (declared, or counted)
  bool length_capped = false;  // counting stopped at `count_most`: longer still

  // The head, followed by "... (N bytes)" (or "... (more than N bytes)")
  // when the body went on past it; a character cut at the end is left out.
  std::string Shown() const;
};

// Reads the body of `response` for a message: keeps only its first `keep`
// bytes, and takes its length from the declared one or, when there is none,
// by reading on (never past `count_most` bytes) and counting. `on_chunk` as
// BodyCallbacks' chunk. Errors: the read's own.
Error ReadBodyExcerpt(http::Response& response, BodyExcerpt& out,
                      const std::function<Error(size_t)>& on_chunk = {}, size_t keep = 1024,
                      uint64_t count_most = uint64_t{64} << 20);

// "<what> is larger than 1 MiB (1048576 bytes), the most this installer
// reads": the failure of a text read only up to a bound.
Error LargerThanReadError(std::string_view what, uint64_t most);

// Reads the whole of an open file into `out`, reserving its size up front;
// the same ceiling holds.
Error ReadWholeFile(fs::File& file, const std::string& path, ByteBuffer& out,
                    uint64_t ceiling = BodyCeiling());

// The failure of unpacking `archive`: "Failed to unzip package: %w, content:
// %s" with the first 128 bytes of the archive in the ASCII-quoted form, so
// the user sees what came instead of a zip archive (an error page, say).
Error UnzipFailure(const Error& cause, std::string_view archive);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_BODY_H_
