#include "libs/base/zip_reader.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/quote.h"
#include "libs/base/utf8.h"

namespace kvln::zip {
namespace {

// End of central directory record.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kEndDiskNumber = 4;
constexpr uint64_t kEndDirectoryDisk = 6;
constexpr uint64_t kEndDiskEntries = 8;
constexpr uint64_t kEndTotalEntries = 10;
constexpr uint64_t kEndDirectorySize = 12;
constexpr uint64_t kEndDirectoryOffset = 16;
constexpr uint64_t kEndCommentLength = 20;
constexpr uint64_t kMaxCommentLength = 0xFFFF;

// Zip64 end of central directory locator, right before the end record.
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint64_t kLocatorSize = 20;
constexpr uint64_t kLocatorEndDisk = 4;
constexpr uint64_t kLocatorEndOffset = 8;
constexpr uint64_t kLocatorDiskCount = 16;

// Zip64 end of central directory record.
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint64_t kZip64EndSize = 56;
constexpr uint64_t kZip64EndRecordSize = 4;     // counts the bytes after itself
constexpr uint64_t kZip64EndLeadingBytes = 12;  // signature and that count
constexpr uint64_t kZip64EndDiskNumber = 16;
constexpr uint64_t kZip64EndDirectoryDisk = 20;
constexpr uint64_t kZip64EndDiskEntries = 24;
constexpr uint64_t kZip64EndTotalEntries = 32;
constexpr uint64_t kZip64EndDirectorySize = 40;
constexpr uint64_t kZip64EndDirectoryOffset = 48;

// Central directory file header.
constexpr uint32_t kCdhSignature = 0x02014b50;
constexpr uint64_t kCdhSize = 46;
constexpr uint64_t kCdhVersionMadeBy = 4;
constexpr uint64_t kCdhFlags = 8;
constexpr uint64_t kCdhMethod = 10;
constexpr uint64_t kCdhCrc32 = 16;
constexpr uint64_t kCdhCompressedSize = 20;
constexpr uint64_t kCdhUncompressedSize = 24;
constexpr uint64_t kCdhNameLength = 28;
constexpr uint64_t kCdhExtraLength = 30;
constexpr uint64_t kCdhCommentLength = 32;
constexpr uint64_t kCdhDiskNumber = 34;
constexpr uint64_t kCdhExternalAttributes = 38;
constexpr uint64_t kCdhLocalHeaderOffset = 42;

// Local file header.
constexpr uint32_t kLfhSignature = 0x04034b50;
constexpr uint64_t kLfhSize = 30;
constexpr uint64_t kLfhMethod = 8;
constexpr uint64_t kLfhNameLength = 26;
constexpr uint64_t kLfhExtraLength = 28;

// Bit 11 of the flags: the name and comment are UTF-8.
constexpr uint16_t kUtf8Flag = 1 << 11;

// The marker a split archive that fits one segment starts with.
constexpr uint32_t kSpanMarkerSignature = 0x08074b50;

// Extra field blocks: a 2-byte id and a 2-byte data length, then the data.
constexpr uint64_t kExtraHeaderSize = 4;
constexpr uint64_t kExtraId = 0;
constexpr uint64_t kExtraDataLength = 2;
constexpr uint16_t kZip64ExtraId = 0x0001;

// Fixed fields holding these values are stored in the zip64 records instead.
constexpr uint16_t kSaturated16 = 0xFFFF;
constexpr uint32_t kSaturated32 = 0xFFFFFFFF;

// zlib counts in 32-bit units; larger spans are fed in pieces of this size.
constexpr uint64_t kMaxZlibChunk = uint64_t{1} << 30;

// The most bytes deflate can make of one compressed byte: a 258-byte match
// coded in two bits.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Code page 437, the format's legacy character set: the UTF-8 form of bytes
// 0x80..0xFF (the lower half is ASCII).
constexpr const char* kCp437High[128] = {
    "\xc3\x87",     "\xc3\xbc",     "\xc3\xa9",     "\xc3\xa2",     "\xc3\xa4",     "\xc3\xa0",
    "\xc3\xa5",     "\xc3\xa7",     "\xc3\xaa",     "\xc3\xab",     "\xc3\xa8",     "\xc3\xaf",
    "\xc3\xae",     "\xc3\xac",     "\xc3\x84",     "\xc3\x85",     "\xc3\x89",     "\xc3\xa6",
    "\xc3\x86",     "\xc3\xb4",     "\xc3\xb6",     "\xc3\xb2",     "\xc3\xbb",     "\xc3\xb9",
    "\xc3\xbf",     "\xc3\x96",     "\xc3\x9c",     "\xc2\xa2",     "\xc2\xa3",     "\xc2\xa5",
    "\xe2\x82\xa7", "\xc6\x92",     "\xc3\xa1",     "\xc3\xad",     "\xc3\xb3",     "\xc3\xba",
    "\xc3\xb1",     "\xc3\x91",     "\xc2\xaa",     "\xc2\xba",     "\xc2\xbf",     "\xe2\x8c\x90",
    "\xc2\xac",     "\xc2\xbd",     "\xc2\xbc",     "\xc2\xa1",     "\xc2\xab",     "\xc2\xbb",
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82", "\xe2\x94\xa4", "\xe2\x95\xa1",
    "\xe2\x95\xa2", "\xe2\x95\x96", "\xe2\x95\x95", "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97",
    "\xe2\x95\x9d", "\xe2\x95\x9c", "\xe2\x95\x9b", "\xe2\x94\x90", "\xe2\x94\x94", "\xe2\x94\xb4",
    "\xe2\x94\xac", "\xe2\x94\x9c", "\xe2\x94\x80", "\xe2\x94\xbc", "\xe2\x95\x9e", "\xe2\x95\x9f",
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6", "\xe2\x95\xa0", "\xe2\x95\x90",
    "\xe2\x95\xac", "\xe2\x95\xa7", "\xe2\x95\xa8", "\xe2\x95\xa4", "\xe2\x95\xa5", "\xe2\x95\x99",
    "\xe2\x95\x98", "\xe2\x95\x92", "\xe2\x95\x93", "\xe2\x95\xab", "\xe2\x95\xaa", "\xe2\x94\x98",
    "\xe2\x94\x8c", "\xe2\x96\x88", "\xe2\x96\x84", "\xe2\x96\x8c", "\xe2\x96\x90", "\xe2\x96\x80",
    "\xce\xb1",     "\xc3\x9f",     "\xce\x93",     "\xcf\x80",     "\xce\xa3",     "\xcf\x83",
    "\xc2\xb5",     "\xcf\x84",     "\xce\xa6",     "\xce\x98",     "\xce\xa9",     "\xce\xb4",
    "\xe2\x88\x9e", "\xcf\x86",     "\xce\xb5",     "\xe2\x88\xa9", "\xe2\x89\xa1", "\xc2\xb1",
    "\xe2\x89\xa5", "\xe2\x89\xa4", "\xe2\x8c\xa0", "\xe2\x8c\xa1", "\xc3\xb7",     "\xe2\x89\x88",
    "\xc2\xb0",     "\xe2\x88\x99", "\xc2\xb7",     "\xe2\x88\x9a", "\xe2\x81\xbf", "\xc2\xb2",
    "\xe2\x96\xa0", "\xc2\xa0",
};

// A bounds-checked range of untrusted bytes.
class Span {
 public:
  Span() = default;
  Span(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // True when [offset, offset + length) lies inside the span.
  bool Contains(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The bytes [offset, offset + length), or an empty span when they do not
  // all lie inside.
  Span Sub(uint64_t offset, uint64_t length) const {
    if (!Contains(offset, length)) return Span();
    return Span(data_ + offset, length);
  }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Reads the little-endian fields of one record at named offsets. A field that
// does not lie inside the record reads as 0 and marks the reader as failed, so
// a caller reads the fields it needs and checks ok() once.
class FieldReader {
 public:
  explicit FieldReader(Span record) : record_(record) {}

  uint16_t U16(uint64_t offset) { return static_cast<uint16_t>(Load(offset, 2)); }
  uint32_t U32(uint64_t offset) { return static_cast<uint32_t>(Load(offset, 4)); }
  uint64_t U64(uint64_t offset) { return Load(offset, 8); }
  bool ok() const { return ok_; }

 private:
  uint64_t Load(uint64_t offset, uint64_t width) {
    if (!record_.Contains(offset, width)) {
      ok_ = false;
      return 0;
    }
    const uint8_t* p = record_.data() + offset;
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) value |= uint64_t{p[i]} << (8 * i);
    return value;
  }

  Span record_;
  bool ok_ = true;
};

// Where the central directory is, as the end records tell it.
struct Directory {
  uint64_t entry_count = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  // The directory must end at or before this offset: the start of the first
  // end record.
  uint64_t limit = 0;
};

Error NotZipError() { return Error("zip: not a valid zip file"); }
Error LeadingBytesError(uint64_t count) {
  return Errorf("zip: not a zip archive: it starts with %d bytes that are not zip records",
                static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)));
}
Error MultiDiskError() { return Error("zip: multi-disk archives are not supported"); }

// The offset of the end of central directory record. Searches back from the
// end over at most a maximal comment. A record whose comment reaches exactly
// to the end of the buffer wins over one followed by other bytes, so a fake
// record inside a comment is not taken for the real one.
Result<uint64_t> FindEndRecord(Span archive) {
  if (archive.size() < kEndSize) return NotZipError();
  const uint64_t last = archive.size() - kEndSize;
  const uint64_t first = last > kMaxCommentLength ? last - kMaxCommentLength : 0;
  std::optional<uint64_t> loose;
  for (uint64_t pos = last + 1; pos-- > first;) {
    FieldReader record(archive.Sub(pos, kEndSize));
    if (record.U32(0) != kEndSignature) continue;
    const uint64_t comment = record.U16(kEndCommentLength);
    const uint64_t tail = archive.size() - pos - kEndSize;
    if (!record.ok()) continue;
    if (comment == tail) return pos;
    if (comment < tail && !loose) loose = pos;
  }
  if (loose) return *loose;
  return NotZipError();
}

// Reads the zip64 locator before `end_pos` and the zip64 end record it points
// at into `dir`. Returns false in `found` when there is no locator.
Error ReadZip64End(Span archive, uint64_t end_pos, Directory* dir, bool* found) {
  *found = false;
  if (end_pos < kLocatorSize) return Error();
  const uint64_t locator_pos = end_pos - kLocatorSize;
  FieldReader locator(archive.Sub(locator_pos, kLocatorSize));
  if (locator.U32(0) != kLocatorSignature) return Error();
  *found = true;
  const uint32_t end_disk = locator.U32(kLocatorEndDisk);
  const uint64_t record_pos = locator.U64(kLocatorEndOffset);
  const uint32_t disk_count = locator.U32(kLocatorDiskCount);
  if (!locator.ok()) return Error("zip: damaged zip64 end locator");
  if (end_disk != 0 || disk_count > 1) return MultiDiskError();

  // The record must lie whole before the locator.
  if (record_pos > locator_pos || locator_pos - record_pos < kZip64EndSize) {
    return Error("zip: zip64 end record out of bounds");
  }
  FieldReader record(archive.Sub(record_pos, kZip64EndSize));
  if (record.U32(0) != kZip64EndSignature) {
    return Error("zip: bad zip64 end record signature");
  }
  const uint64_t record_size = record.U64(kZip64EndRecordSize);
  const uint32_t disk = record.U32(kZip64EndDiskNumber);
  const uint32_t directory_disk = record.U32(kZip64EndDirectoryDisk);
  const uint64_t disk_entries = record.U64(kZip64EndDiskEntries);
  const uint64_t total_entries = record.U64(kZip64EndTotalEntries);
  const uint64_t directory_size = record.U64(kZip64EndDirectorySize);
  const uint64_t directory_offset = record.U64(kZip64EndDirectoryOffset);
  if (!record.ok()) return Error("zip: damaged zip64 end record");
  // record_size counts from after its own field; it may include an extensible
  // data sector, but not run into the locator.
  if (record_size < kZip64EndSize - kZip64EndLeadingBytes ||
      record_size > locator_pos - record_pos - kZip64EndLeadingBytes) {
    return Error("zip: damaged zip64 end record");
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != total_entries) {
    return MultiDiskError();
  }
  dir->entry_count = total_entries;
  dir->size = directory_size;
  dir->offset = directory_offset;
  dir->limit = record_pos;
  return Error();
}

Result<Directory> ReadEndRecords(Span archive, uint64_t end_pos) {
  FieldReader end(archive.Sub(end_pos, kEndSize));
  const uint16_t disk = end.U16(kEndDiskNumber);
  const uint16_t directory_disk = end.U16(kEndDirectoryDisk);
  const uint16_t disk_entries = end.U16(kEndDiskEntries);
  const uint16_t total_entries = end.U16(kEndTotalEntries);
  const uint32_t directory_size = end.U32(kEndDirectorySize);
  const uint32_t directory_offset = end.U32(kEndDirectoryOffset);
  if (!end.ok()) return NotZipError();

  Directory dir;
  bool zip64 = false;
  KVLN_RETURN_IF_ERROR(ReadZip64End(archive, end_pos, &dir, &zip64));
  if (zip64) {
    // The 16-bit disk fields are either real (0) or moved to the zip64 record.
    if ((disk != 0 && disk != kSaturated16) ||
        (directory_disk != 0 && directory_disk != kSaturated16)) {
      return MultiDiskError();
    }
  } else {
    if (disk != 0 || directory_disk != 0 || disk_entries != total_entries) {
      return MultiDiskError();
    }
    dir.entry_count = total_entries;
    dir.size = directory_size;
    dir.offset = directory_offset;
    dir.limit = end_pos;
  }

  if (dir.offset > dir.limit || dir.size > dir.limit - dir.offset) {
    return Error("zip: central directory out of bounds");
  }
  // Every record takes at least kCdhSize bytes; this also bounds the memory a
  // hostile count can make the reader reserve.
  if (dir.entry_count > dir.size / kCdhSize) {
    return Errorf("zip: entry count %d larger than the central directory",
                  static_cast<int64_t>(std::min<uint64_t>(dir.entry_count, INT64_MAX)));
  }
  return dir;
}

// Replaces the saturated fields of `entry` (and `disk`) with the values of the
// zip64 extra field found in `extra`, which come in a fixed order and only for
// the fields that are saturated.
Error ApplyZip64Extra(Span extra, uint64_t index, bool need_uncompressed, bool need_compressed,
                      bool need_offset, bool need_disk, Entry* entry, uint32_t* disk) {
  if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) {
    return Error();
  }
  std::optional<Span> field;
  uint64_t pos = 0;
  while (extra.Contains(pos, kExtraHeaderSize)) {
    FieldReader header(extra.Sub(pos, kExtraHeaderSize));
    const uint16_t id = header.U16(kExtraId);
    const uint16_t length = header.U16(kExtraDataLength);
    // Some writers pad the extra field; a block that overruns it ends the
    // walk rather than failing the archive.
    if (!header.ok() || !extra.Contains(pos + kExtraHeaderSize, length)) break;
    if (id == kZip64ExtraId) {
      field = extra.Sub(pos + kExtraHeaderSize, length);
      break;
    }
    pos += kExtraHeaderSize + length;
  }
  if (!field) {
    return Errorf("zip: missing zip64 extra field in entry %d", static_cast<int64_t>(index));
  }
  FieldReader values(*field);
  uint64_t offset = 0;
  if (need_uncompressed) {
    entry->uncompressed_size = values.U64(offset);
    offset += 8;
  }
  if (need_compressed) {
    entry->compressed_size = values.U64(offset);
    offset += 8;
  }
  if (need_offset) {
    entry->local_header_offset = values.U64(offset);
    offset += 8;
  }
  if (need_disk) *disk = values.U32(offset);
  if (!values.ok()) {
    return Errorf("zip: zip64 extra field too short in entry %d", static_cast<int64_t>(index));
  }
  return Error();
}

// `stored` read as code page 437, in UTF-8.
std::string Cp437ToUtf8(std::string_view stored) {
  std::string text;
  text.reserve(stored.size() * 2);
  for (const char c : stored) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += kCp437High[byte - 0x80];
    }
  }
  return text;
}

// The central directory's entries, and the names among them read as code
// page 437, which the entries' views point into.
struct CentralDirectory {
  std::vector<Entry> entries;
  std::vector<std::unique_ptr<const std::string>> decoded_names;
};

Result<CentralDirectory> ReadCentralDirectory(Span archive, const Directory& dir) {
  const Span directory = archive.Sub(dir.offset, dir.size);
  CentralDirectory result;
  std::vector<Entry>& entries = result.entries;
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(dir.entry_count, dir.size / kCdhSize)));
  uint64_t pos = 0;
  for (uint64_t i = 0; i < dir.entry_count; ++i) {
    if (!directory.Contains(pos, kCdhSize)) {
      return Errorf("zip: central directory truncated at entry %d", static_cast<int64_t>(i));
    }
    FieldReader record(directory.Sub(pos, kCdhSize));
    if (record.U32(0) != kCdhSignature) {
      return Errorf("zip: bad central directory signature at entry %d", static_cast<int64_t>(i));
    }
    Entry entry;
    entry.version_made_by = record.U16(kCdhVersionMadeBy);
    entry.flags = record.U16(kCdhFlags);
    entry.method = record.U16(kCdhMethod);
    entry.crc32 = record.U32(kCdhCrc32);
    const uint32_t compressed = record.U32(kCdhCompressedSize);
    const uint32_t uncompressed = record.U32(kCdhUncompressedSize);
    const uint16_t name_length = record.U16(kCdhNameLength);
    const uint16_t extra_length = record.U16(kCdhExtraLength);
    const uint16_t comment_length = record.U16(kCdhCommentLength);
    const uint16_t disk16 = record.U16(kCdhDiskNumber);
    entry.external_attributes = record.U32(kCdhExternalAttributes);
    const uint32_t local_offset = record.U32(kCdhLocalHeaderOffset);
    if (!record.ok()) {
      return Errorf("zip: damaged central directory entry %d", static_cast<int64_t>(i));
    }
    const uint64_t name_pos = pos + kCdhSize;
    const uint64_t variable_length = uint64_t{name_length} + extra_length + comment_length;
    if (!directory.Contains(name_pos, variable_length)) {
      return Errorf("zip: central directory entry %d overruns the directory",
                    static_cast<int64_t>(i));
    }
    const Span name = directory.Sub(name_pos, name_length);
    entry.stored_name = std::string_view(reinterpret_cast<const char*>(name.data()),
                                         static_cast<size_t>(name.size()));
    entry.name = entry.stored_name;
    // Writers that do not set the flag mean the legacy code page; names that
    // are valid UTF-8 all the same are taken as UTF-8, as tools commonly do.
    if ((entry.flags & kUtf8Flag) == 0 && !IsValidUtf8(entry.stored_name)) {
      result.decoded_names.push_back(
          std::make_unique<const std::string>(Cp437ToUtf8(entry.stored_name)));
      entry.name = *result.decoded_names.back();
    }
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.local_header_offset = local_offset;
    uint32_t disk = disk16;
    KVLN_RETURN_IF_ERROR(ApplyZip64Extra(directory.Sub(name_pos + name_length, extra_length), i,
                                         uncompressed == kSaturated32, compressed == kSaturated32,
                                         local_offset == kSaturated32, disk16 == kSaturated16,
                                         &entry, &disk));
    if (disk != 0) return MultiDiskError();
    entries.push_back(entry);
    pos = name_pos + variable_length;
  }
  return result;
}

}  // namespace

struct EntryStream::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (inflating) inflateEnd(&z);
  }

  // Counts `n` bytes just written to `out` towards the size and the CRC-32.
  void Account(const uint8_t* out, size_t n) {
    produced += n;
    crc = libdeflate_crc32(crc, out, n);
  }

  // Checks what the data produced against the central directory.
  Error Check() const {
    if (produced != expected_size) return Error("zip: size mismatch");
    if (crc != expected_crc) return Error("zip: checksum error");
    return Error();
  }

  // Each returns the number of bytes produced, or 0 with `ended` set once the
  // data has ended.
  Result<size_t> ReadStored(uint8_t* buffer, size_t capacity);
  Result<size_t> ReadDeflated(uint8_t* buffer, size_t capacity);

  uint16_t method = kMethodStored;
  const uint8_t* input = nullptr;  // the entry's compressed bytes
  uint64_t input_size = 0;
  uint64_t input_used = 0;  // bytes handed to zlib or copied so far
  uint64_t expected_size = 0;
  uint32_t expected_crc = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool ended = false;     // no more data; Check() is still to come
  bool finished = false;  // ended and checked
  Error error;            // once set, every later Read returns it
  // zlib keeps a pointer back to the z_stream, so State stays where it was
  // made (on the heap) and only the owning pointer moves.
  z_stream z{};
  bool inflating = false;
};

Result<size_t> EntryStream::State::ReadStored(uint8_t* buffer, size_t capacity) {
  if (input_used == input_size) {
    ended = true;
    return size_t{0};
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, input_size - input_used));
  std::memcpy(buffer, input + input_used, n);
  input_used += n;
  Account(buffer, n);
  return n;
}

Result<size_t> EntryStream::State::ReadDeflated(uint8_t* buffer, size_t capacity) {
  // An empty entry marked deflated may come with no data at all: that is an
  // empty stream, not a cut-off one.
  if (input_size == 0 && expected_size == 0) {
    ended = true;
    return size_t{0};
  }
  size_t total = 0;
  while (total == 0) {
    if (z.avail_in == 0 && input_used < input_size) {
      const uint64_t piece = std::min(input_size - input_used, kMaxZlibChunk);
      z.next_in = const_cast<Bytef*>(input + input_used);
      z.avail_in = static_cast<uInt>(piece);
      input_used += piece;
    }
    // Room for what the entry still owes plus one byte, so data running past
    // the declared size shows at once without inflating any further.
    const uint64_t owed = expected_size - produced;
    const uint64_t room =
        std::min<uint64_t>({capacity - total, owed < kMaxZlibChunk ? owed + 1 : kMaxZlibChunk});
    uint8_t* out = buffer + total;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&z, Z_NO_FLUSH);
    const size_t written = static_cast<size_t>(room - z.avail_out);
    Account(out, written);
    total += written;
    if (produced > expected_size) return Error("zip: size mismatch");
    switch (ret) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        if (z.avail_in != 0 || input_used != input_size) {
          return Error("zip: trailing bytes after deflate data");
        }
        ended = true;
        return total;
      case Z_BUF_ERROR:
        if (z.avail_in == 0 && input_used == input_size) {
          return Error("zip: truncated deflate data");
        }
        return Error("zip: corrupt deflate data: no progress");
      case Z_MEM_ERROR:
        return Error("zip: out of memory while inflating");
      default:
        return Errorf("zip: corrupt deflate data: %s", z.msg != nullptr ? z.msg : "unknown error");
    }
  }
  return total;
}

EntryStream::EntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;

Result<size_t> EntryStream::Read(uint8_t* buffer, size_t capacity) {
  if (state_ == nullptr) return Error("zip: read from a moved-from stream");
  State& s = *state_;
  if (!s.error.ok()) return s.error;
  if (s.finished) return size_t{0};
  if (capacity == 0) return Error("zip: read into an empty buffer");
  if (!s.ended) {
    Result<size_t> result = s.method == kMethodStored ? s.ReadStored(buffer, capacity)
                                                      : s.ReadDeflated(buffer, capacity);
    if (!result.ok()) s.error = result.error();
    if (!result.ok() || *result > 0) return result;
  }
  // The last bytes went out with the call before; the check decides whether
  // this one is the end or an error.
  s.error = s.Check();
  if (!s.error.ok()) return s.error;
  s.finished = true;
  return size_t{0};
}

namespace {

// True when the archive begins with a signature a zip archive may begin with:
// a local header, for an archive without entries its central directory or
// end records, or the marker of a split archive that fits one segment.
bool StartsWithRecord(Span archive) {
  FieldReader start(archive.Sub(0, 4));
  const uint32_t signature = start.U32(0);
  if (!start.ok()) return false;
  switch (signature) {
    case kLfhSignature:
    case kCdhSignature:
    case kEndSignature:
    case kZip64EndSignature:
    case kSpanMarkerSignature:
      return true;
    default:
      return false;
  }
}

// Zip data put after other content with its offsets unchanged (a file header
// of another format, a stub joined by concatenation): the end records then
// stand further on than the offsets in them say, by the length of that
// content. Returns that length, or 0 when the end records show no shift.
uint64_t ShiftFromEndRecords(Span archive, uint64_t end_pos) {
  if (end_pos >= kLocatorSize) {
    const uint64_t locator_pos = end_pos - kLocatorSize;
    FieldReader locator(archive.Sub(locator_pos, kLocatorSize));
    if (locator.U32(0) == kLocatorSignature) {
      const uint64_t stored = locator.U64(kLocatorEndOffset);
      // The zip64 end record stands right before the locator unless it
      // carries extensible data, which no writer adds.
      if (!locator.ok() || locator_pos < kZip64EndSize) return 0;
      const uint64_t actual = locator_pos - kZip64EndSize;
      FieldReader record(archive.Sub(actual, kZip64EndSize));
      if (record.U32(0) != kZip64EndSignature || !record.ok()) return 0;
      return actual > stored ? actual - stored : 0;
    }
  }
  FieldReader end(archive.Sub(end_pos, kEndSize));
  const uint64_t directory_end =
      uint64_t{end.U32(kEndDirectoryOffset)} + end.U32(kEndDirectorySize);
  if (!end.ok() || directory_end >= end_pos) return 0;
  return end_pos - directory_end;
}

// The offset of the first record the directory accounts for: the lowest
// local header, else the directory, else the end records.
uint64_t FirstRecordOffset(const Directory& dir, const std::vector<Entry>& entries) {
  uint64_t first = dir.size > 0 ? dir.offset : dir.limit;
  for (const Entry& entry : entries) first = std::min(first, entry.local_header_offset);
  return first;
}

// Each entry's local header and data must end where the next entry's local
// header begins at the latest, and the last entry's before the central
// directory: records that share bytes would let a small archive unpack to
// any size. A local header that cannot be read is left for OpenEntry to
// report, as it is for any other entry.
Error CheckNoOverlap(Span archive, const std::vector<Entry>& entries, uint64_t directory_offset) {
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    const Entry& entry = entries[order[i]];
    if (!archive.Contains(entry.local_header_offset, kLfhSize)) continue;
    FieldReader header(archive.Sub(entry.local_header_offset, kLfhSize));
    if (header.U32(0) != kLfhSignature) continue;
    const uint64_t variable = uint64_t{header.U16(kLfhNameLength)} + header.U16(kLfhExtraLength);
    if (!header.ok()) continue;
    // The offset lies inside the archive, so these sums cannot overflow but
    // for the compressed size, which is compared before it is added.
    const uint64_t data_pos = entry.local_header_offset + kLfhSize + variable;
    const bool last = i + 1 == order.size();
    const uint64_t limit = last ? directory_offset : entries[order[i + 1]].local_header_offset;
    if (data_pos > limit || entry.compressed_size > limit - data_pos) {
      if (last) {
        return Errorf("zip: the data of %s runs into the central directory",
                      AsciiQuote(entry.name));
      }
      return Errorf("zip: the records of %s and %s overlap", AsciiQuote(entry.name),
                    AsciiQuote(entries[order[i + 1]].name));
    }
  }
  return Error();
}

}  // namespace

Result<DirectoryBounds> LocateCentralDirectory(const uint8_t* data, size_t size) {
  if (data == nullptr) return NotZipError();
  const Span archive(data, size);
  KVLN_ASSIGN_OR_RETURN(const uint64_t end_pos, FindEndRecord(archive));
  KVLN_ASSIGN_OR_RETURN(const Directory dir, ReadEndRecords(archive, end_pos));
  // The zip64 locator is looked for right before the end record, found or not.
  const uint64_t looked_from = end_pos >= kLocatorSize ? end_pos - kLocatorSize : 0;
  return DirectoryBounds{dir.offset, dir.size, std::min(looked_from, dir.limit)};
}

Result<Reader> Reader::Open(const uint8_t* data, size_t size) {
  if (data == nullptr) return NotZipError();
  const Span archive(data, size);
  KVLN_ASSIGN_OR_RETURN(const uint64_t end_pos, FindEndRecord(archive));
  // An archive that does not begin with a record has other content before its
  // zip data. Such data is refused; the count tells the user what it is.
  const bool starts_with_record = StartsWithRecord(archive);
  if (!starts_with_record) {
    if (const uint64_t shift = ShiftFromEndRecords(archive, end_pos); shift > 0) {
      return LeadingBytesError(shift);
    }
  }
  KVLN_ASSIGN_OR_RETURN(const Directory dir, ReadEndRecords(archive, end_pos));
  KVLN_ASSIGN_OR_RETURN(CentralDirectory central, ReadCentralDirectory(archive, dir));
  if (!starts_with_record) {
    if (const uint64_t first = FirstRecordOffset(dir, central.entries); first > 0) {
      return LeadingBytesError(first);
    }
  }
  KVLN_RETURN_IF_ERROR(CheckNoOverlap(archive, central.entries, dir.offset));
  return Reader(data, size, std::move(central.entries), std::move(central.decoded_names));
}

bool SizeIsPlausible(const Entry& entry) {
  if (entry.method == kMethodStored) return entry.uncompressed_size == entry.compressed_size;
  // Divided rather than multiplied: the sizes come from the archive.
  return entry.method == kMethodDeflated &&
         entry.uncompressed_size / kMaxDeflateRatio <= entry.compressed_size;
}

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

Error CheckCrc32(const Entry& entry, const uint8_t* data) {
  const size_t size = static_cast<size_t>(entry.uncompressed_size);
  if (Crc32(0, data, size) != entry.crc32) return Error("zip: checksum error");
  return Error();
}

Error InflateWhole(const Entry& entry, const uint8_t* input, uint8_t* out) {
  const size_t input_size = static_cast<size_t>(entry.compressed_size);
  const size_t size = static_cast<size_t>(entry.uncompressed_size);
  if (entry.method == kMethodStored) {
    if (size > 0) std::memcpy(out, input, size);
    return Error();
  }
  // An empty entry marked deflated may come with no data at all.
  if (input_size == 0 && size == 0) return Error();
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (decompressor == nullptr) return Error("zip: out of memory while inflating");
  size_t input_used = 0;
  size_t produced = 0;
  switch (libdeflate_deflate_decompress_ex(decompressor.get(), input, input_size, out, size,
                                          &input_used, &produced)) {
    case LIBDEFLATE_SUCCESS:
      if (produced != size) return Error("zip: size mismatch");
      if (input_used != input_size) return Error("zip: trailing bytes after deflate data");
      return Error();
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Error("zip: size mismatch");
    default:
      return Error("zip: corrupt or truncated deflate data");
  }
}

Result<const uint8_t*> Reader::LocateData(const Entry& entry) const {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Errorf("zip: unsupported compression method %d", entry.method);
  }
  const Span archive(data_, size_);
  if (!archive.Contains(entry.local_header_offset, kLfhSize)) {
    return Error("zip: local header out of bounds");
  }
  FieldReader header(archive.Sub(entry.local_header_offset, kLfhSize));
  if (header.U32(0) != kLfhSignature) {
    return Error("zip: bad local header signature");
  }
  const uint16_t local_method = header.U16(kLfhMethod);
  const uint16_t name_length = header.U16(kLfhNameLength);
  const uint64_t variable_length = uint64_t{name_length} + header.U16(kLfhExtraLength);
  if (!header.ok()) return Error("zip: damaged local header");
  const uint64_t variable_pos = entry.local_header_offset + kLfhSize;
  if (!archive.Contains(variable_pos, variable_length)) {
    return Error("zip: local header out of bounds");
  }
  // Readers that go by the local headers (streaming extractors) must not see
  // another file than the central directory lists.
  const std::string_view local_name(reinterpret_cast<const char*>(data_ + variable_pos),
                                    name_length);
  if (local_name != entry.stored_name) {
    return Errorf("zip: local header names %s where the central directory names %s",
                  AsciiQuote(local_name), AsciiQuote(entry.stored_name));
  }
  if (local_method != entry.method) {
    return Errorf("zip: local header of %s gives method %d where the central directory gives %d",
                  AsciiQuote(entry.name), local_method, entry.method);
  }
  const uint64_t data_pos = variable_pos + variable_length;
  if (!archive.Contains(data_pos, entry.compressed_size)) {
    return Error("zip: entry data out of bounds");
  }
  if (entry.method == kMethodStored && entry.compressed_size != entry.uncompressed_size) {
    return Error("zip: stored entry sizes differ");
  }
  return data_ + data_pos;
}

Result<EntryStream> Reader::OpenEntry(const Entry& entry) const {
  KVLN_ASSIGN_OR_RETURN(const uint8_t* input, LocateData(entry));
  auto state = std::make_unique<EntryStream::State>();
  state->method = entry.method;
  state->input = input;
  state->input_size = entry.compressed_size;
  state->expected_size = entry.uncompressed_size;
  state->expected_crc = entry.crc32;
  if (entry.method == kMethodDeflated) {
    if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK) {
      return Errorf("zip: cannot start inflating: %s",
                    state->z.msg != nullptr ? state->z.msg : "unknown error");
    }
    state->inflating = true;
  }
  return EntryStream(std::move(state));
}

}  // namespace kvln::zip
