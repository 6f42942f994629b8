// Builds zip archives in memory for tests, with every field under control:
// names as raw bytes, any method number, attributes, deliberately wrong
// CRC-32s or sizes, zip64 records, data descriptors and comments.
//
//   ZipBuilder b;
//   b.Add({.name = "a/x.txt", .content = "hello"});
//   b.Add({.name = "a/", .method = kStored, .external_attributes = kUnixDir});
//   std::string bytes = b.Finish();
//
// Fixtures only: nothing here checks its input.
#ifndef KVLN_BASE_TESTING_ZIP_BUILDER_H_
#define KVLN_BASE_TESTING_ZIP_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvln::testing {

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

// Version-made-by values: host system in the high byte, version 3.0 below.
inline constexpr uint16_t kMadeByUnix = (3 << 8) | 30;
inline constexpr uint16_t kMadeByDos = (0 << 8) | 20;

// External attributes as Unix writers set them: the mode in the high 16 bits,
// the DOS directory bit (0x10) for folders.
inline constexpr uint32_t kUnixFile = 0100644u << 16;
inline constexpr uint32_t kUnixExecutable = 0100755u << 16;
inline constexpr uint32_t kUnixDir = (040755u << 16) | 0x10;
inline constexpr uint32_t kUnixSymlink = 0120777u << 16;

// Bits of ZipFixtureEntry::zip64: which fixed central-directory fields are
// saturated and given in the zip64 extra field instead (in this order).
inline constexpr uint8_t kZip64UncompressedSize = 1;
inline constexpr uint8_t kZip64CompressedSize = 2;
inline constexpr uint8_t kZip64LocalHeaderOffset = 4;
inline constexpr uint8_t kZip64DiskNumber = 8;
// What writers usually do for a large entry: both sizes and the offset.
inline constexpr uint8_t kZip64Full = 7;

struct ZipFixtureEntry {
  std::string name{};           // raw name bytes
  std::string content{};        // the uncompressed bytes
  uint16_t method = kDeflated;  // kStored, kDeflated or any number: other
                                // methods store `content` as it is
  uint16_t version_made_by = kMadeByUnix;
  uint32_t external_attributes = kUnixFile;
  uint16_t flags = 0;            // general-purpose bits; bit 3 is added by data_descriptor
  bool data_descriptor = false;  // zero CRC and sizes in the local header,
                                 // a data descriptor after the data
  uint8_t zip64 = 0;             // kZip64* bits
  std::string comment{};         // the entry's central-directory comment

  // Deliberate damage; each replaces what would be written otherwise.
  std::optional<std::string> raw_data{};        // the data bytes after the header
  std::optional<uint32_t> crc32{};              // instead of the content's
  std::optional<uint64_t> compressed_size{};    // instead of the data length
  std::optional<uint64_t> uncompressed_size{};  // instead of content.size()
  std::string central_extra{};                  // appended to the central record's extra field
  std::string local_extra{};                    // appended to the local header's extra field
};

// Where Finish put things, for tests that patch bytes afterwards.
struct ZipLayout {
  std::vector<uint64_t> local_header_offsets;
  std::vector<uint64_t> central_header_offsets;
  uint64_t central_directory_offset = 0;
  uint64_t central_directory_size = 0;
  std::optional<uint64_t> zip64_end_offset;  // set when written
  std::optional<uint64_t> zip64_locator_offset;
  uint64_t end_offset = 0;  // the end of central directory record
};

class ZipBuilder {
 public:
  ZipBuilder& Add(ZipFixtureEntry entry);
  ZipBuilder& SetComment(std::string comment);
  // Writes the zip64 end record and locator even when no entry needs them.
  ZipBuilder& ForceZip64End();

  // The archive's bytes; fills layout().
  std::string Finish();
  const ZipLayout& layout() const { return layout_; }

 private:
  std::vector<ZipFixtureEntry> entries_;
  std::string comment_;
  bool zip64_end_ = false;
  ZipLayout layout_;
};

// Raw deflate (no zlib or gzip wrapper) of `data` at zlib `level`.
std::string Deflate(std::string_view data, int level = 6);
uint32_t Crc32(std::string_view data);

// Overwrite little-endian values in place, for patching built archives.
void PutLe16(std::string& bytes, uint64_t offset, uint16_t value);
void PutLe32(std::string& bytes, uint64_t offset, uint32_t value);
void PutLe64(std::string& bytes, uint64_t offset, uint64_t value);

// Compressible text of `n` bytes, for entry content.
std::string Text(size_t n);
// Incompressible bytes of `n` bytes, the same for the same seed.
std::string Noise(size_t n, uint32_t seed = 1);

}  // namespace kvln::testing

#endif  // KVLN_BASE_TESTING_ZIP_BUILDER_H_
