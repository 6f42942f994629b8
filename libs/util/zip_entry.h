// The decompression of one zip entry: into a buffer in memory, or into a
// file of its own (through a mapped view when large). Knows nothing of
// threads or of the order in which entries are written; zip_schedule.h
// decides who decompresses which entry and when.
#ifndef KVLN_UTIL_ZIP_ENTRY_H_
#define KVLN_UTIL_ZIP_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/fs.h"

namespace kvln::unzip {

inline constexpr uint32_t kDirMode = 0755;
inline constexpr uint32_t kFileMode = 0666;

// The size of each buffer that entries are decompressed into.
inline constexpr size_t kBatchBytes = size_t{1} << 20;
// Entries bigger than this are decompressed straight into their files. A
// buffered entry is decompressed whole into one buffer, so it must fit one.
inline constexpr size_t kLargeEntryBytes = size_t{1} << 20;
static_assert(kLargeEntryBytes <= kBatchBytes);

// How an entry is unpacked.
enum class EntryKind {
  kFolder,
  kBuffered,  // a file decompressed into the workers' buffers
  kMapped,    // a file decompressed into its mapped output
};

// True when the entry is a folder: by a trailing "/" in its name, or by the
// directory mark of the attributes of the system that made it.
bool IsDirectoryEntry(const zip::Entry& entry);

// The kind of `entry`: large files (of a size their data can have) are
// mapped.
EntryKind KindOf(const zip::Entry& entry);

// Decompresses the whole of `entry` from `data` into `out` (room for its
// declared size) and checks its CRC-32: a file's content, whole and checked.
Error InflateChecked(const zip::Entry& entry, const uint8_t* data, uint8_t* out);

// One piece of an entry's decompressed content, or how the entry ended.
struct Segment {
  enum class Kind { kData, kEnd, kOpenFailed, kReadFailed };
  Kind kind = Kind::kEnd;
  size_t entry = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  Error error;
};

// A buffer of kBatchBytes and the segments decompressed into it, in order.
struct Batch {
  std::unique_ptr<uint8_t[]> buffer;
  size_t used = 0;
  std::vector<Segment> segments;

  size_t room() const { return kBatchBytes - used; }
  uint8_t* free_space() const { return buffer.get() + used; }
  // Appends a segment of entry `entry`; consecutive data of one entry
  // becomes one segment, so one write.
  void Push(size_t entry, Segment::Kind kind, const uint8_t* data, size_t size, Error error);
};

// Decompresses entry `index` of `reader`, whose size fits `batch.room()`,
// as a whole into `batch`, ending with a kEnd segment or a failure segment.
// Returns false when the entry failed.
bool InflateIntoBatch(const zip::Reader& reader, size_t index, Batch& batch);

// Reads the next piece of the entry open in `stream` into `batch`: a kData
// segment, or kEnd once it is spent. Returns false (a kReadFailed segment
// pushed) when reading failed.
bool ReadStreamIntoBatch(zip::EntryStream& stream, size_t index, Batch& batch, bool* ended);

// Decompresses `entry` (its data at `data`) into the open, empty `file`
// through a mapped view of its declared size, hands the pages to the file
// system and closes the file. Errors: those of fs::MappedOutput, of
// decompressing, of the write-back or of closing.
Error InflateIntoMappedFile(const zip::Entry& entry, const uint8_t* data, fs::File& file);

// Decompresses `entry` from `reader` into a new file at `path`, which must
// not exist: entries up to kLargeEntryBytes through `scratch` (made at its
// first use) and one write, larger ones through a mapped view. Returns true
// when the file is whole, checked and closed. On any failure, an exception
// included, no file is left at `path`; `bad_data` is set when the archive's
// data was at fault (rather than the file system).
bool InflateIntoNewFile(const zip::Reader& reader, const zip::Entry& entry, const std::string& path,
                        std::unique_ptr<uint8_t[]>& scratch, bool* bad_data);

}  // namespace kvln::unzip

#endif  // KVLN_UTIL_ZIP_ENTRY_H_
