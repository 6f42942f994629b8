// A strict reader of zip archives held in memory.
//
// The reader works on the caller's buffer in place: nothing is copied but the
// names it converts, and the buffer must outlive the reader and every stream
// opened from it (an entry's name may live in the reader). Every offset and
// length read from the archive is checked against the buffer before use, so a
// damaged or hostile archive yields an error, never a read out of bounds.
// Zip64 archives (locator, end record and extra fields) are supported. Entries
// are given in central-directory order; the encryption flag is not looked at.
//
// Thread safety: a Reader is immutable after Open and may be shared by
// threads; each EntryStream belongs to one thread at a time.
#ifndef KVLN_BASE_ZIP_READER_H_
#define KVLN_BASE_ZIP_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln::zip {

// Compression methods the stream can decode.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

// One central-directory record, with zip64 values already applied.
struct Entry {
  // The name as UTF-8 text: the stored bytes, or, when the UTF-8 flag (bit 11)
  // is clear and they are not valid UTF-8, their reading in code page 437, the
  // format's legacy one. A view into the archive, or into the reader for a
  // name read as code page 437.
  std::string_view name;
  std::string_view stored_name;  // the name's bytes as stored (a view into the archive)
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t external_attributes = 0;
  uint64_t local_header_offset = 0;
};

// True when the compressed data of `entry` can decompress to its declared
// size: stored data is its own size, and deflate makes at most 1032 bytes of
// each compressed byte. A size beyond that is no reason to reserve room or
// memory for it; such an entry is read as a stream, which refuses it.
bool SizeIsPlausible(const Entry& entry);

// Decompresses the whole content of `entry` at once from `data` (where
// Reader::LocateData puts it) into `out`, which has room for exactly
// entry.uncompressed_size bytes: the fast way for an entry whose size is
// plausible. Checks the size as EntryStream does, not the CRC-32. Errors:
// corrupt or truncated compressed data, a size mismatch, trailing bytes.
// Thread safety: any thread, on entries of a reader that lives meanwhile.
Error InflateWhole(const Entry& entry, const uint8_t* data, uint8_t* out);

// The CRC-32 of `crc`'s data followed by `data[0, size)` (0 to begin).
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

// Checks the CRC-32 of `data`, the whole content of `entry`, against the
// central directory's. Error: "zip: checksum error".
Error CheckCrc32(const Entry& entry, const uint8_t* data);

// The decompressed content of one entry, yielded in chunks.
class EntryStream {
 public:
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;
  ~EntryStream();

  // Fills up to `capacity` bytes of `buffer` and returns how many were
  // written; 0 means the end, reached only after the size and CRC-32 matched
  // the central directory. Errors: corrupt compressed data, a size or CRC-32
  // mismatch, data running past the buffer. The last bytes of an entry are
  // handed out before the check, so a size or CRC-32 mismatch comes from the
  // call after them; once a call has failed, every later one fails the same.
  Result<size_t> Read(uint8_t* buffer, size_t capacity);

 private:
  friend class Reader;
  struct State;
  explicit EntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where an archive's central directory lies, as its end records tell.
struct DirectoryBounds {
  uint64_t offset = 0;  // of the central directory's first byte
  uint64_t size = 0;    // of the central directory
  // The lowest offset the end records were read from: an archive held only
  // from some offset on tells where its central directory is only when that
  // offset is at most this.
  uint64_t records_from = 0;
};

// Finds the end records of the archive in `data[0, size)` and where they put
// its central directory, with the checks Reader::Open makes of them (its
// errors for the same faults); reads nothing else. For an archive of which
// only the last bytes are at hand, held at their offsets.
Result<DirectoryBounds> LocateCentralDirectory(const uint8_t* data, size_t size);

class Reader {
 public:
  // Reads the end record and the central directory of the archive in
  // `data[0, size)`. Errors: not a zip archive, bytes before the first record
  // (a self-extracting stub, another format's header), damaged end record or
  // central directory (offsets, lengths or counts that do not fit the buffer).
  static Result<Reader> Open(const uint8_t* data, size_t size);

  const std::vector<Entry>& entries() const { return entries_; }

  // Opens the content of `entry` (one of entries()). Reads and checks its
  // local header. Errors: unsupported compression method, a local header that
  // is damaged, does not fit the buffer, or gives another name or method than
  // `entry`.
  Result<EntryStream> OpenEntry(const Entry& entry) const;

  // Where the compressed data of `entry` (one of entries()) begins, its
  // entry.compressed_size bytes known to lie in the buffer, for
  // InflateWhole. Checks the local header; errors as OpenEntry.
  Result<const uint8_t*> LocateData(const Entry& entry) const;

 private:
  // Names read as code page 437, each on the heap so that the views in
  // entries_ stay valid when the reader moves.
  using DecodedNames = std::vector<std::unique_ptr<const std::string>>;

  Reader(const uint8_t* data, size_t size, std::vector<Entry> entries, DecodedNames names)
      : data_(data), size_(size), entries_(std::move(entries)), decoded_names_(std::move(names)) {}

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<Entry> entries_;
  DecodedNames decoded_names_;
};

}  // namespace kvln::zip

#endif  // KVLN_BASE_ZIP_READER_H_
