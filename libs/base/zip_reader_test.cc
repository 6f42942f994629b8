/*
 * Builds archives in memory, sound ones and ones with chosen fields overwritten, and checks what
 * the zip reader makes of them. ZipBuilder produces the bytes, and its layout tells where the
 * records landed, so a damage case patches a field at a record's offset plus one of the constants
 * below. ReadEverything takes an archive through Open and then through the streaming or the
 * whole-content calls, and boils the result down to an Outcome: the stage that failed with its
 * message, or the contents. The archive string has to outlive the reader opened on it, since the
 * reader works on those bytes in place.
 */
#include "libs/base/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/testing/zip_builder.h"
#include "libs/base/testing/zip_entry_reader.h"

namespace kvln::zip {
namespace {

using testing::kDeflated;
using testing::kStored;
using testing::Noise;
using testing::PutLe16;
using testing::PutLe32;
using testing::PutLe64;
using testing::ReadAll;
using testing::Text;
using testing::ZipBuilder;
using testing::ZipFixtureEntry;
using testing::ZipLayout;
using testing::ZipLayout;

// Field offsets the corruption cases patch.
constexpr uint64_t kEndDiskNumber = 4;
// The end record gives the entry count twice, for this disk and in total, 16 bits each. Cases that
// change the count patch both, so that the two still agree and the count itself is what gets
// refused.
constexpr uint64_t kEndDiskEntries = 8;
constexpr uint64_t kEndTotalEntries = 10;
// Size and offset are 32-bit fields, patched with PutLe32; their zip64 counterparts below are
// 64-bit and need PutLe64.
constexpr uint64_t kEndDirectorySize = 12;
constexpr uint64_t kEndDirectoryOffset = 16;
// Within the zip64 locator: the 64-bit offset of the zip64 end record follows a 4-byte signature
// and a 4-byte disk number, so it starts at 8, and the disk count comes after it at 8 + 8 = 16.
constexpr uint64_t kLocatorEndOffset = 8;
constexpr uint64_t kLocatorDiskCount = 16;
// Signature 4, record size 8, two versions of 2 and two disk numbers of 4 bytes come first: 4 + 8
// + 4 + 8 = 24. From here on the fields are 8 bytes each.
constexpr uint64_t kZip64EndDiskEntries = 24;
constexpr uint64_t kZip64EndTotalEntries = 32;
constexpr uint64_t kZip64EndDirectorySize = 40;
constexpr uint64_t kZip64EndDirectoryOffset = 48;
// The fixed part of a central directory header. The name starts right after it, then come the
// extra field and the comment, so a wrong length in one of them shifts where the next header is
// looked for.
constexpr uint64_t kCdhSize = 46;
constexpr uint64_t kCdhCompressedSize = 20;
constexpr uint64_t kCdhUncompressedSize = 24;
constexpr uint64_t kCdhNameLength = 28;
constexpr uint64_t kCdhExtraLength = 30;
constexpr uint64_t kCdhCommentLength = 32;
constexpr uint64_t kCdhDiskNumber = 34;
constexpr uint64_t kCdhLocalHeaderOffset = 42;
constexpr uint64_t kLfhMethod = 8;
constexpr uint64_t kLfhNameLength = 26;
// The fixed part of a local header; the local name starts at this distance from the header's
// offset.
constexpr uint64_t kLfhSize = 30;
// In a zip64 extra field written with all of kZip64Full: id, length, then
// uncompressed size, compressed size, local header offset.
constexpr uint64_t kZip64ExtraLength = 2;
// Counted from the start of the block: 2 bytes of id and 2 of length put the first value at 4, and
// the 8-byte values follow at 12 and 20. With fewer values in the block these positions no longer
// hold.
constexpr uint64_t kZip64ExtraUncompressed = 4;
constexpr uint64_t kZip64ExtraCompressed = 12;
constexpr uint64_t kZip64ExtraOffset = 20;

// Points into the string itself, so the pointer is good only while the string lives and is not
// changed.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The reader keeps pointing into `s`. A temporary may be passed only when the result is used up
// within the same expression, as in a bare check of ok().
Result<Reader> OpenString(const std::string& s) { return Reader::Open(Bytes(s), s.size()); }

// The call that reported the first error, in the order the calls are made. Tests check it besides
// the message because it matters when damage is found: some faults have to stop Open, others may
// surface only when the entry is opened or read.
enum class Stage { kOpen, kOpenEntry, kRead, kNone };

// Turns a stage into text so that a failed comparison prints a word rather than a number.
const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kOpen:
      return "Open";
    case Stage::kOpenEntry:
      return "OpenEntry";
    case Stage::kRead:
      return "Read";
    case Stage::kNone:
      return "no error";
  }
  // Reached only by a value outside the enumeration; the switch has no default case, so a compiler
  // can warn when a new stage is left out.
  return "?";
}

// What one attempt at reading an archive came to. On failure `contents` is empty, even when
// earlier entries were read without trouble.
struct Outcome {
  Stage stage = Stage::kNone;
  std::string message;
  std::vector<std::string> contents;  // of every entry, when all went well
};

// How ReadEverything reads each entry: as a stream, or whole at once where
// the entry's size is plausible (as extraction does) and else as a stream.
enum class Way { kStream, kWhole };

// Reads `entry` whole: LocateData, InflateWhole and CheckCrc32, each failure
// reported at the stage the stream would report it.
Outcome ReadWhole(const Reader& reader, const Entry& entry) {
  // LocateData makes the local header checks that OpenEntry makes for a stream, so its errors
  // count as kOpenEntry.
  Result<const uint8_t*> data = reader.LocateData(entry);
  if (!data.ok()) return {Stage::kOpenEntry, data.error().message(), {}};
  // Allocates the declared size up front, which is why the caller has to ask SizeIsPlausible
  // first: a declared size of 2^64-1 would make this line throw.
  std::string content(entry.uncompressed_size, '\0');
  uint8_t* out = reinterpret_cast<uint8_t*>(content.data());
  // An Error tests true when there is one. The size is checked here and the CRC-32 by the separate
  // call after it; the stream does both in Read, hence kRead for either.
  if (Error err = InflateWhole(entry, *data, out)) return {Stage::kRead, err.message(), {}};
  if (Error err = CheckCrc32(entry, out)) return {Stage::kRead, err.message(), {}};
  // Exactly one content on success; ReadEverything relies on that when it takes contents[0].
  return {Stage::kNone, "", {std::move(content)}};
}

// Opens the archive and reads every entry to its end; reports where the
// first error came up. An error from Read must also come back on the next
// call rather than a quiet end.
Outcome ReadEverything(const std::string& bytes, Way way = Way::kStream) {
  Outcome outcome;
  Result<Reader> reader = OpenString(bytes);
  if (!reader.ok()) return {Stage::kOpen, reader.error().message(), {}};
  for (const Entry& entry : reader->entries()) {
    // An entry whose declared size cannot be true is streamed even in the whole way, so no memory
    // is reserved for it and the stream gets to refuse it.
    if (way == Way::kWhole && SizeIsPlausible(entry)) {
      Outcome whole = ReadWhole(*reader, entry);
      if (whole.stage != Stage::kNone) return whole;
      outcome.contents.push_back(std::move(whole.contents[0]));
      continue;
    }
    Result<EntryStream> stream = reader->OpenEntry(entry);
    if (!stream.ok()) return {Stage::kOpenEntry, stream.error().message(), {}};
    std::string content;
    uint8_t buffer[4096];
    for (;;) {
      Result<size_t> n = stream->Read(buffer, sizeof buffer);
      if (!n.ok()) {
        // Asks once more after a failure. Were the second call to succeed, perhaps with 0 for the
        // end, a caller that overlooked the first error would take a damaged entry for a complete
        // one.
        Result<size_t> again = stream->Read(buffer, sizeof buffer);
        if (again.ok()) return {Stage::kRead, "error did not stick", {}};
        return {Stage::kRead, n.error().message(), {}};
      }
      // By the contract of Read, 0 comes only after size and CRC-32 have matched, so the content
      // gathered so far is verified at this point.
      if (*n == 0) break;
      content.append(reinterpret_cast<const char*>(buffer), *n);
    }
    outcome.contents.push_back(std::move(content));
  }
  return outcome;
}

// An archive of the one entry.
std::string One(ZipFixtureEntry entry) {
  // The layout is dropped with the builder. Cases built this way state false sizes, checksums or
  // data through the fields of the fixture entry instead of patching bytes afterwards.
  ZipBuilder b;
  b.Add(std::move(entry));
  return b.Finish();
}

TEST(ZipReaderTest, ListsEveryField) {
  const std::string text = Text(5000);
  ZipBuilder b;
  b.Add(
      {.name = "dir/", .content = "", .method = kStored, .external_attributes = testing::kUnixDir});
  b.Add({.name = "dir/text.txt", .content = text});
  b.Add({.name = "run.sh",
         .content = "#!/bin/sh\n",
         .method = kStored,
         .external_attributes = testing::kUnixExecutable});
  b.Add({.name = "link",
         .content = "run.sh",
         .method = kStored,
         .external_attributes = testing::kUnixSymlink});
  b.Add({.name = "DOS.TXT",
         .content = "dos",
         .version_made_by = testing::kMadeByDos,
         .external_attributes = 0x20});
  b.Add({.name = "caf\xc3\xa9.txt",
         .content = "utf-8",
         .flags = 1 << 11,
         .comment = "an entry comment"});
  const std::string bytes = b.Finish();
  const ZipLayout& layout = b.layout();

  Result<Reader> reader = OpenString(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  // The expected fields of one entry, listed in the order the entries were added. Sizes are of the
  // uncompressed content: "#!/bin/sh\n" counts 10 bytes, its newline included.
  struct Want {
    std::string name;
    uint16_t method;
    uint64_t size;
    uint32_t crc;
    uint32_t attributes;
    uint16_t made_by;
    uint16_t flags;
  };
  const std::vector<Want> wants = {
      {"dir/", kStored, 0, 0, testing::kUnixDir, testing::kMadeByUnix, 0},
      {"dir/text.txt", kDeflated, text.size(), testing::Crc32(text), testing::kUnixFile,
       testing::kMadeByUnix, 0},
      {"run.sh", kStored, 10, testing::Crc32("#!/bin/sh\n"), testing::kUnixExecutable,
       testing::kMadeByUnix, 0},
      {"link", kStored, 6, testing::Crc32("run.sh"), testing::kUnixSymlink, testing::kMadeByUnix,
       0},
      {"DOS.TXT", kDeflated, 3, testing::Crc32("dos"), 0x20, testing::kMadeByDos, 0},
      {"caf\xc3\xa9.txt", kDeflated, 5, testing::Crc32("utf-8"), testing::kUnixFile,
       testing::kMadeByUnix, 1 << 11},
  };
  // Fatal on a mismatch, because the loop below indexes entries() by the position in `wants`.
  ASSERT_EQ(reader->entries().size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    const Entry& e = reader->entries()[i];
    const Want& w = wants[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(e.name, w.name);
    EXPECT_EQ(e.method, w.method);
    EXPECT_EQ(e.uncompressed_size, w.size);
    EXPECT_EQ(e.crc32, w.crc);
    EXPECT_EQ(e.external_attributes, w.attributes);
    EXPECT_EQ(e.version_made_by, w.made_by);
    EXPECT_EQ(e.flags, w.flags);
    // The builder noted where it wrote each local header, so this compares the reader's offset
    // with the real position rather than with a number worked out here.
    EXPECT_EQ(e.local_header_offset, layout.local_header_offsets[i]);
    // Names are views into the caller's buffer, not copies.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(e.name.data()), Bytes(bytes));
    // Holds for these names because they are ASCII or flagged as UTF-8. A name converted from code
    // page 437 would live in the reader, outside these bounds.
    EXPECT_LT(reinterpret_cast<const uint8_t*>(e.name.data()), Bytes(bytes) + bytes.size());
  }
  // Deflate must actually have shrunk the text, so the two sizes differ.
  EXPECT_LT(reader->entries()[1].compressed_size, text.size());
}

TEST(ZipReaderTest, EmptyArchiveHasNoEntries) {
  ZipBuilder b;
  const std::string bytes = b.Finish();
  // An end record without a comment takes 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2 = 22 bytes. The check
  // makes sure that the archive is nothing but that record.
  ASSERT_EQ(bytes.size(), 22u);
  Result<Reader> reader = OpenString(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_TRUE(reader->entries().empty());
}

// Every content through every method and layout, read in chunks from one
// byte upwards.
TEST(ZipReaderTest, StreamsContentInChunks) {
  struct Content {
    const char* label;
    std::string bytes;
  };
  const std::vector<Content> contents = {
      {"empty", ""},
      {"one byte", "x"},
      {"text", Text(100000)},
      {"noise", Noise(200000)},
      // Compresses about a thousandfold: many full buffers per input chunk.
      {"zeros", std::string(1 << 20, '\0')},
  };
  // How an entry is laid out: `data_descriptor` asks the builder for sizes and CRC-32 after the
  // data, and `zip64` is the set of fields moved to the zip64 extra field, 0 for none.
  struct Variant {
    const char* label;
    uint16_t method;
    bool data_descriptor;
    uint8_t zip64;
  };
  const std::vector<Variant> variants = {
      {"stored", kStored, false, 0},
      {"deflated", kDeflated, false, 0},
      {"stored+descriptor", kStored, true, 0},
      {"deflated+descriptor", kDeflated, true, 0},
      {"stored+zip64", kStored, false, testing::kZip64Full},
      {"deflated+zip64+descriptor", kDeflated, true, testing::kZip64Full},
  };
  ZipBuilder b;
  std::vector<std::string> expected;
  // Six variants of five contents give 30 entries. `expected` grows in step with the builder, so
  // the index of an entry in the reader is also the index of its content.
  for (const Variant& v : variants) {
    for (const Content& c : contents) {
      b.Add({.name = std::string(v.label) + "/" + c.label,
             .content = c.bytes,
             .method = v.method,
             .data_descriptor = v.data_descriptor,
             .zip64 = v.zip64});
      expected.push_back(c.bytes);
    }
  }
  const std::string bytes = b.Finish();
  Result<Reader> reader = OpenString(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), expected.size());

  // One byte and 7 bytes make the reader stop in the middle of its output again and again, 64 KiB
  // is an ordinary buffer, and 2 MiB is more than the largest content of 1 MiB, so there the
  // buffer never fills.
  for (const size_t capacity : {size_t{1}, size_t{7}, size_t{64 << 10}, size_t{1 << 21}}) {
    for (size_t i = 0; i < expected.size(); ++i) {
      const Entry& entry = reader->entries()[i];
      // One-byte reads of the large entries would only cost time.
      if (capacity == 1 && entry.uncompressed_size > 4096) continue;
      SCOPED_TRACE(std::string(entry.name) + " capacity " + std::to_string(capacity));
      Result<std::string> got = ReadAll(*reader, entry, capacity);
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Compared inside EXPECT_TRUE, so a failure reports the two lengths instead of printing
      // contents of up to a mebibyte.
      EXPECT_TRUE(*got == expected[i])
          << "content differs, " << got->size() << " bytes vs " << expected[i].size();
    }
  }
}

TEST(ZipReaderTest, StreamKeepsWorkingAfterMove) {
  // Far longer than the 1000-byte buffer below, so that one read leaves the stream in the middle
  // of the entry, with decompression still under way.
  const std::string text = Text(300000);
  ZipBuilder b;
  b.Add({.name = "t", .content = text});
  const std::string bytes = b.Finish();
  Result<Reader> reader = OpenString(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  Result<EntryStream> opened = reader->OpenEntry(reader->entries()[0]);
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  uint8_t buffer[1000];
  std::string got;
  // Already a move, out of the Result and before the first read; the move into `second` is then
  // the one with decompression in progress.
  EntryStream first = std::move(*opened);
  Result<size_t> n = first.Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().message();
  got.append(reinterpret_cast<const char*>(buffer), *n);

  // The inflate state must survive moving the stream half-way.
  EntryStream second = std::move(first);
  // Reading a stream that was moved from has to give an error. A return of 0 would look like the
  // proper end of an entry of which only the first part was seen.
  EXPECT_FALSE(first.Read(buffer, sizeof buffer).ok());
  for (;;) {
    n = second.Read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer), *n);
  }
  // `got` holds what `first` gave before the move and what `second` gave after it; equality means
  // that no byte was lost or repeated in between.
  EXPECT_TRUE(got == text);

  // A stream dropped half-way frees its inflate state (checked by the leak
  // sanitizer in sanitizer builds).
  Result<EntryStream> abandoned = reader->OpenEntry(reader->entries()[0]);
  ASSERT_TRUE(abandoned.ok());
  // At most 1000 of the 300000 bytes are taken before the stream goes out of scope, so its
  // destructor runs with the decompression unfinished.
  ASSERT_TRUE(abandoned->Read(buffer, sizeof buffer).ok());
}

// Some writers mark an empty file as deflated but store no data at all; that
// reads as empty, while the same with a non-zero size is cut-off data.
TEST(ZipReaderTest, DeflatedEntryWithoutData) {
  // Both cases store no compressed bytes and differ in the declared size alone. Even an empty
  // deflate stream needs a block header and an end code, 10 bits, so no bytes at all is a special
  // case for the reader, not valid deflate data.
  struct Case {
    const char* label;
    uint64_t declared_size;
    bool ok;
  };
  for (const Case& c : {Case{"empty", 0, true}, Case{"claims 5 bytes", 5, false}}) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = ReadEverything(
        One({.name = "e", .content = "", .raw_data = "", .uncompressed_size = c.declared_size}));
    if (c.ok) {
      EXPECT_EQ(outcome.stage, Stage::kNone) << outcome.message;
    } else {
      EXPECT_EQ(outcome.message, "zip: truncated deflate data");
    }
  }
}

// Extraction writes what it is given, so the whole content comes out before a
// mismatch found at its end is reported.
TEST(ZipReaderTest, MismatchComesAfterTheContent) {
  // More than four buffers of 16384 bytes, so the content takes at least five reads and the
  // mismatch can show up only after several of them have succeeded.
  const std::string text = Text(70000);
  struct Case {
    const char* label;
    ZipFixtureEntry entry;
    const char* message;
  };
  // The false values go in as the declared CRC-32 or size, while the stored data stays intact. The
  // last case declares 70001 bytes for 70000, so the data ends properly but one byte short of the
  // claim.
  const std::vector<Case> cases = {
      {"stored, wrong CRC",
       {.name = "s", .content = text, .method = kStored, .crc32 = 1},
       "zip: checksum error"},
      {"deflated, wrong CRC", {.name = "d", .content = text, .crc32 = 1}, "zip: checksum error"},
      {"deflated, declared one byte more",
       {.name = "d", .content = text, .uncompressed_size = text.size() + 1},
       "zip: size mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = One(c.entry);
    Result<Reader> reader = OpenString(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    Result<EntryStream> stream = reader->OpenEntry(reader->entries()[0]);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    std::string got;
    std::vector<uint8_t> buffer(16384);
    // Declared outside the loop because the result that ends it, the error, is examined
    // afterwards.
    Result<size_t> n = size_t{0};
    // Stops at an error or at the end, whichever comes first, and keeps the bytes of each
    // successful read, including those handed out just before the mismatch is reported.
    while ((n = stream->Read(buffer.data(), buffer.size())).ok() && *n > 0) {
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(n.error().message(), c.message);
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
  }
}

// Since a result of 0 means the verified end of the entry, a call with no room must not return 0:
// the caller would take three unread bytes for an empty file.
TEST(ZipReaderTest, ZeroCapacityIsAnErrorNotTheEnd) {
  ZipBuilder b;
  b.Add({.name = "a", .content = "abc"});
  const std::string bytes = b.Finish();
  Result<Reader> reader = OpenString(bytes);
  ASSERT_TRUE(reader.ok());
  Result<EntryStream> stream = reader->OpenEntry(reader->entries()[0]);
  ASSERT_TRUE(stream.ok());
  uint8_t byte = 0;
  EXPECT_FALSE(stream->Read(&byte, 0).ok());
}

// Zip64 extra fields carry only the saturated fields, in a fixed order; a
// reader that assumes all of them or the wrong order gets wrong values.
TEST(ZipReaderTest, Zip64ExtraFieldsInOrder) {
  std::string bogus_zip64_block;  // an extra block whose values must be ignored
  // The header of a zip64 block, id 1 and length 8, both little-endian, with one 8-byte value
  // after it. The explicit length of 4 is needed because the literal holds zero bytes, at the
  // first of which a plain conversion would stop.
  bogus_zip64_block += std::string("\x01\x00\x08\x00", 4);
  bogus_zip64_block += std::string(8, '\x7f');
  struct Case {
    const char* label;
    uint8_t zip64;
    std::string central_extra;
  };
  // Leaving out a field moves up those after it. With compressed size and offset alone, these
  // stand at 4 and 12 of the block, not at 12 and 20. In the last case no field is saturated, so
  // the block present must change nothing.
  const std::vector<Case> cases = {
      {"uncompressed only", testing::kZip64UncompressedSize, ""},
      {"compressed only", testing::kZip64CompressedSize, ""},
      {"offset only", testing::kZip64LocalHeaderOffset, ""},
      {"compressed and offset", testing::kZip64CompressedSize | testing::kZip64LocalHeaderOffset,
       ""},
      {"all with disk", testing::kZip64Full | testing::kZip64DiskNumber, ""},
      {"block present, nothing saturated", 0, bogus_zip64_block},
  };
  const std::string text = Text(40000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder b;
    // A first entry makes the second one's offset non-zero.
    b.Add({.name = "first", .content = "1"});
    // `zip64` chooses the fields written through the zip64 extra field, while `central_extra` adds
    // raw bytes to the central header's extra data.
    b.Add({.name = "second", .content = text, .zip64 = c.zip64, .central_extra = c.central_extra});
    const std::string bytes = b.Finish();
    Result<Reader> reader = OpenString(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    ASSERT_EQ(reader->entries().size(), 2u);
    const Entry& e = reader->entries()[1];
    EXPECT_EQ(e.uncompressed_size, text.size());
    // Deflates the same text again to learn the expected size, so this holds as long as the
    // builder compresses exactly as testing::Deflate does.
    EXPECT_EQ(e.compressed_size, testing::Deflate(text).size());
    EXPECT_EQ(e.local_header_offset, b.layout().local_header_offsets[1]);
    // Reading the entry as well proves the sizes and the offset against the data they point to.
    Result<std::string> got = ReadAll(*reader, e, 4096);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == text);
  }
}

TEST(ZipReaderTest, Zip64EndRecordRoundTrip) {
  // The 16- and 32-bit end record fields are saturated; the counts, offset
  // and size come from the zip64 end record only.
  ZipBuilder b;
  // Five small entries would not need zip64 end records; this makes the builder write them all the
  // same.
  b.ForceZip64End();
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    // Lengths from 1000 to 5000 bytes, a different one for each entry, so contents given in the
    // wrong order could not pass.
    contents.push_back(Text(1000 * (i + 1)));
    // Entries 0, 2 and 4 use zip64 extra fields, 1 and 3 plain headers: zip64 in the end record
    // must not make the reader expect it in each entry.
    b.Add({.name = "f" + std::to_string(i),
           .content = contents.back(),
           .zip64 = i % 2 == 0 ? testing::kZip64Full : uint8_t{0}});
  }
  const std::string bytes = b.Finish();
  // Guards the test itself: without a zip64 end record in the bytes, the checks below would pass
  // without touching the code they are meant for.
  ASSERT_TRUE(b.layout().zip64_end_offset.has_value());
  const Outcome outcome = ReadEverything(bytes);
  ASSERT_EQ(outcome.stage, Stage::kNone) << outcome.message;
  EXPECT_EQ(outcome.contents, contents);
}

// The end records alone tell where the central directory is, whatever lies
// before them: an archive held only from its tail on is located as the
// whole one is, and what Open refuses there is refused the same.
TEST(ZipReaderTest, LocatesTheCentralDirectoryFromTheTailAlone) {
  struct Case {
    const char* name;
    bool zip64;
    std::string comment;
  };
  for (const Case& c : {Case{"plain", false, ""}, Case{"zip64", true, ""},
                        Case{"comment", false, std::string(300, 'c')}}) {
    SCOPED_TRACE(c.name);
    ZipBuilder b;
    // The forced records and the comment move the end records in different ways: the first puts
    // two more records before the end record, the second puts 300 bytes after its fixed part.
    if (c.zip64) b.ForceZip64End();
    b.SetComment(c.comment);
    for (int i = 0; i < 4; ++i) b.Add({.name = "f" + std::to_string(i), .content = Text(5000)});
    std::string bytes = b.Finish();
    const ZipLayout layout = b.layout();
    // Only the end records are at hand: the rest reads as zeros.
    const uint64_t records = layout.zip64_end_offset.value_or(layout.end_offset);
    // Wipes the local headers, the data and the central directory, but keeps the length, so the
    // remaining records stay at the offsets they had. A locator that looked at the directory
    // itself would find no signature there.
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(records), '\0');
    Result<zip::DirectoryBounds> bounds = zip::LocateCentralDirectory(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(bounds.ok()) << bounds.error().message();
    // The expected values come from the builder, which wrote the directory before it was wiped.
    EXPECT_EQ(bounds->offset, layout.central_directory_offset);
    EXPECT_EQ(bounds->size, layout.central_directory_size);
    // The zip64 end record, else where a locator would stand before the end.
    EXPECT_EQ(bounds->records_from, c.zip64 ? records : records - 20);
  }
  // A directory said to reach past the end records: both refuse it alike.
  ZipBuilder b;
  b.Add({.name = "f", .content = "x"});
  std::string bytes = b.Finish();
  // Offset 12 of the end record is the directory size. The value is far larger than the buffer yet
  // not the saturated 0xFFFFFFFF, so it stands for itself and does not refer to a zip64 record.
  PutLe32(bytes, b.layout().end_offset + 12, 0x7fffffff);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  Result<zip::DirectoryBounds> bounds = zip::LocateCentralDirectory(data, bytes.size());
  Result<zip::Reader> reader = zip::Reader::Open(data, bytes.size());
  ASSERT_FALSE(bounds.ok());
  ASSERT_FALSE(reader.ok());
  // Compares the two messages with each other, so that the text may change as long as both calls
  // keep giving the same one.
  EXPECT_EQ(bounds.error().message(), reader.error().message());
}

TEST(ZipReaderTest, FindsEndRecordPastComments) {
  ZipBuilder plain;
  plain.Add({.name = "a", .content = "content"});
  // A comment holding what looks like an end record (whose own comment does
  // not reach the end) must not be taken for the real one.
  std::string fake_end("PK\x05\x06", 4);
  // With the 4-byte signature this makes the 22 bytes of a whole end record. Its last two bytes,
  // the comment length, are zero, so it claims to end where it stands, while in the case below a
  // "y" still follows.
  fake_end += std::string(18, '\0');
  struct Case {
    const char* label;
    std::string comment;
    std::string trailing;  // bytes after the archive, outside the comment
  };
  // The two last cases pull against each other. A record whose comment does not reach the end of
  // the buffer has to lose to one whose comment does, yet it has to be accepted when there is no
  // better one, as with the 100 trailing bytes. 0xFFFF is the most the 16-bit comment length can
  // state.
  const std::vector<Case> cases = {
      {"no comment", "", ""},
      {"short comment", "built by the packaging job", ""},
      {"longest comment", std::string(0xFFFF, 'c'), ""},
      {"fake end record in comment", "x" + fake_end + "y", ""},
      {"trailing bytes", "", std::string(100, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder b;
    b.Add({.name = "a", .content = "content"});
    b.SetComment(c.comment);
    // The trailing bytes are joined on after Finish, so the comment length in the end record does
    // not count them.
    const std::string bytes = b.Finish() + c.trailing;
    const Outcome outcome = ReadEverything(bytes);
    ASSERT_EQ(outcome.stage, Stage::kNone) << outcome.message;
    EXPECT_EQ(outcome.contents, std::vector<std::string>{"content"});
  }
  // One byte of comment more than the search reaches.
  ZipBuilder b;
  b.Add({.name = "a", .content = "content"});
  // 65536 bytes follow the end record, one more than the longest comment, which puts the record
  // out of reach of a search sized for 65535.
  const std::string too_far = b.Finish() + std::string(0x10000, 'c');
  EXPECT_EQ(ReadEverything(too_far).stage, Stage::kOpen);
}

// Names without the UTF-8 flag are code page 437 unless they are valid UTF-8
// all the same; the local header is still compared byte for byte.
TEST(ZipReaderTest, NamesAsText) {
  struct Case {
    const char* label;
    std::string stored;
    uint16_t flags;
    std::string name;  // as the entry gives it
  };
  // A code page 437 byte becomes the UTF-8 form of its character: 0x82 is é, given as C3 A9, and
  // 0x9E is the peseta sign, given as E2 82 A7. In the last case the flag vouches for the name, so
  // its bytes pass through unchanged although they are not valid UTF-8.
  const Case cases[] = {
      {"ASCII", "docs/readme.txt", 0, "docs/readme.txt"},
      {"code page 437 letters", "caf\x82/\x8e\x99\x9a \xe1.txt", 0,
       "caf\xc3\xa9/\xc3\x84\xc3\x96\xc3\x9c \xc3\x9f.txt"},
      {"every high byte's last three", "\xfd\xfe\xff", 0, "\xc2\xb2\xe2\x96\xa0\xc2\xa0"},
      {"box drawing and the peseta", "\xc9\xcd\xbb\x9e", 0,
       "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97\xe2\x82\xa7"},
      {"valid UTF-8 without the flag", "caf\xc3\xa9.txt", 0, "caf\xc3\xa9.txt"},
      {"invalid UTF-8 with the flag", "caf\x82.txt", 1 << 11, "caf\x82.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder b;
    // Gives the tested name index 1 and a header further on in the archive, so offsets of zero
    // cannot hide a mistake.
    b.Add({.name = "first", .content = "1"});
    b.Add({.name = c.stored, .content = "content", .flags = c.flags});
    const std::string bytes = b.Finish();
    Result<Reader> opened = OpenString(bytes);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Moved, as a caller's Result hands it on: the names must stay valid.
    const Reader reader = std::move(*opened);
    const Entry& entry = reader.entries().at(1);
    EXPECT_EQ(entry.name, c.name);
    // The raw bytes stay available next to the converted text, whatever became of `name`.
    EXPECT_EQ(entry.stored_name, c.stored);
    // Compares addresses, not text: `stored_name` must be a view of the central directory's copy
    // of the name, which begins right after the 46-byte fixed header.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(entry.stored_name.data()),
              Bytes(bytes) + b.layout().central_header_offsets[1] + kCdhSize);
    // Opening compares the local header's name with the stored bytes. Compared with the converted
    // text, "caf\x82" would never match and the entry could not be opened.
    Result<std::string> content = ReadAll(reader, entry, 64);
    ASSERT_TRUE(content.ok()) << content.error().message();
    EXPECT_EQ(*content, "content");
  }
}

// One damaged archive and the error it must give. `make` is a function, so an archive is built
// when its case runs and afresh for each way of reading.
struct CorruptCase {
  const char* label;
  std::function<std::string()> make;
  Stage stage;
  const char* message;  // a part of the expected error text
  // The text read whole gives instead, when another.
  const char* whole_message = nullptr;
};

// Two entries, the first deflated and the second stored, to patch.
std::string Basic(const std::function<void(std::string&, const ZipLayout&)>& patch) {
  ZipBuilder b;
  // This name of 15 bytes and the 8 bytes of "bin/tool" matter to the cases that set a name
  // length; they choose values relative to these.
  b.Add({.name = "docs/readme.txt", .content = Text(5000)});
  b.Add({.name = "bin/tool", .content = Noise(300), .method = kStored});
  std::string bytes = b.Finish();
  // Patched after Finish, so the rest of the archive, checksums included, still describes the
  // undamaged content and the patched field is the one thing wrong.
  patch(bytes, b.layout());
  return bytes;
}

// One zip64 entry (all of kZip64Full) with the zip64 end records, to patch.
std::string Zip64(const std::function<void(std::string&, const ZipLayout&)>& patch,
                  uint16_t method = kDeflated) {
  ZipBuilder b;
  // With kZip64Full the extra block holds both sizes and the offset, so the fixed places in it
  // given by the kZip64Extra constants apply.
  b.Add({.name = "big", .content = Text(5000), .method = method, .zip64 = testing::kZip64Full});
  std::string bytes = b.Finish();
  patch(bytes, b.layout());
  return bytes;
}

// The offset of the zip64 extra block of the only entry of Zip64().
uint64_t Zip64ExtraAt(const ZipLayout& l) {
  // 46 + 3 = 49 bytes after the central header's start, so the uncompressed size, for one, lies at
  // 49 + 4 = 53. Renaming the entry means changing the 3.
  return l.central_header_offsets[0] + kCdhSize + 3;  // after the name "big"
}

// The table of damage cases, built on the first call and deliberately never freed, so no
// destructor runs at exit. Give a new case the earliest stage that can find its fault, and a
// `whole_message` only where reading at once words the error differently.
const std::vector<CorruptCase>& CorruptCases() {
  static const auto* const cases = new std::vector<CorruptCase>{
      {"empty buffer", [] { return std::string(); }, Stage::kOpen, "zip: not a valid zip file"},
      {"random junk", [] { return Noise(4096, 7); }, Stage::kOpen, "zip: not a valid zip file"},
      {"end record alone",
       [] {
         // The last 22 bytes are an intact end record, but the directory offset and size in it
         // refer to an archive that is no longer in the buffer.
         const std::string full = Basic([](std::string&, const ZipLayout&) {});
         return full.substr(full.size() - 22);
       },
       Stage::kOpen, "central directory out of bounds"},
      {"directory offset past the end",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // The directory would start exactly where the buffer ends, the first offset at which
           // none of its bytes can be there.
           PutLe32(s, l.end_offset + kEndDirectoryOffset, static_cast<uint32_t>(s.size()));
         });
       },
       Stage::kOpen, "central directory out of bounds"},
      {"directory size running into the end record",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // One byte too many still lies inside the buffer, so a check against the buffer's end
           // would miss it; the limit has to be the start of the end record.
           PutLe32(s, l.end_offset + kEndDirectorySize,
                   static_cast<uint32_t>(l.central_directory_size + 1));
         });
       },
       Stage::kOpen, "central directory out of bounds"},
      {"count far larger than the directory",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // 65535 entries need at least 65535 * 46, about 3 million bytes of directory, and this
           // one has two short records. 0xFFFF is also the saturated value, but there are no zip64
           // records here to supply another count.
           PutLe16(s, l.end_offset + kEndDiskEntries, 0xFFFF);
           PutLe16(s, l.end_offset + kEndTotalEntries, 0xFFFF);
         });
       },
       Stage::kOpen, "entry count"},
      {"count one more than the records",
       [] {
         ZipBuilder b;
         // Long names leave room for a third record by size alone.
         b.Add({.name = std::string(60, 'a'), .content = "1"});
         // Two records take at least 2 * (46 + 60) = 212 bytes, and three bare headers need just 3
         // * 46 = 138. The count therefore passes a check by size, and the lack of a third record
         // shows only when the walk gets to entry 2, counted from 0.
         b.Add({.name = std::string(60, 'b'), .content = "2"});
         std::string s = b.Finish();
         PutLe16(s, b.layout().end_offset + kEndDiskEntries, 3);
         PutLe16(s, b.layout().end_offset + kEndTotalEntries, 3);
         return s;
       },
       Stage::kOpen, "central directory truncated at entry 2"},
      {"bad central record signature",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe32(s, l.central_header_offsets[1], 0x12345678);
         });
       },
       Stage::kOpen, "bad central directory signature at entry 1"},
      {"name length overrunning the directory",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // The second record is the last one, so a length too large for it runs out of the
           // directory instead of into another record.
           PutLe16(s, l.central_header_offsets[1] + kCdhNameLength, 0xFFFF);
         });
       },
       Stage::kOpen, "entry 1 overruns the directory"},
      {"name length reaching into the next record",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // 20 instead of 15 makes the reader look for the next header 5 bytes too late. The
           // record still fits the directory, so the fault appears as a wrong signature at entry
           // 1, not as an overrun at entry 0.
           PutLe16(s, l.central_header_offsets[0] + kCdhNameLength, 20);
         });
       },
       Stage::kOpen, "bad central directory signature at entry 1"},
      {"extra length overrunning the directory",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe16(s, l.central_header_offsets[1] + kCdhExtraLength, 1000);
         });
       },
       Stage::kOpen, "entry 1 overruns the directory"},
      {"comment length overrunning the directory",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // The smallest possible overrun: the last record ends with the directory, so a single
           // byte of comment already lies outside it.
           PutLe16(s, l.central_header_offsets[1] + kCdhCommentLength, 1);
         });
       },
       Stage::kOpen, "entry 1 overruns the directory"},
      {"end record on another disk",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe16(s, l.end_offset + kEndDiskNumber, 1);
         });
       },
       Stage::kOpen, "multi-disk"},
      {"entry on another disk",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe16(s, l.central_header_offsets[0] + kCdhDiskNumber, 2);
         });
       },
       Stage::kOpen, "multi-disk"},
      {"local header offset past the end",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // Open lets such an offset pass; the error is due when the entry is opened.
           PutLe32(s, l.central_header_offsets[0] + kCdhLocalHeaderOffset,
                   static_cast<uint32_t>(s.size() + 100));
         });
       },
       Stage::kOpenEntry, "local header out of bounds"},
      {"local header straddling the end",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // The header begins inside the buffer but has 10 bytes left of the 30 it needs, so
           // testing the offset alone is not enough.
           PutLe32(s, l.central_header_offsets[0] + kCdhLocalHeaderOffset,
                   static_cast<uint32_t>(s.size() - 10));
         });
       },
       Stage::kOpenEntry, "local header out of bounds"},
      {"local header offset off by one",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe32(s, l.central_header_offsets[1] + kCdhLocalHeaderOffset,
                   static_cast<uint32_t>(l.local_header_offsets[1] + 1));
         });
       },
       Stage::kOpenEntry, "bad local header signature"},
      {"local name length overrunning the buffer",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // The local header's own name length decides where the data begins, so Open already
           // sees the data pushed past the central directory, before any name is compared.
           PutLe16(s, l.local_header_offsets[1] + kLfhNameLength, 0xFFFF);
         });
       },
       Stage::kOpen, "zip: the data of \"bin/tool\" runs into the central directory"},
      {"local name differing in one letter",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // The length is unchanged, so the extents stay right and the damage is left for the
           // comparison of names in OpenEntry.
           s[l.local_header_offsets[1] + kLfhSize] = 'B';
         });
       },
       Stage::kOpenEntry,
       "zip: local header names \"Bin/tool\" where the central directory names \"bin/tool\""},
      {"local name one byte longer",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // 9 instead of 8 moves the data on by one byte. As this is the last entry, its end then
           // lies one byte inside the central directory, which Open refuses.
           PutLe16(s, l.local_header_offsets[1] + kLfhNameLength, 9);
         });
       },
       Stage::kOpen, "zip: the data of \"bin/tool\" runs into the central directory"},
      {"local name empty",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // A shorter name moves the data back by 15 bytes, which makes it run into nothing, so
           // Open succeeds and the comparison of names finds the fault.
           PutLe16(s, l.local_header_offsets[0] + kLfhNameLength, 0);
         });
       },
       Stage::kOpenEntry, "zip: local header names \"\" where"},
      {"local method stored where the directory says deflated",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe16(s, l.local_header_offsets[0] + kLfhMethod, kStored);
         });
       },
       Stage::kOpenEntry,
       "zip: local header of \"docs/readme.txt\" gives method 0 where the central directory "
       "gives 8"},
      {"local method deflated where the directory says stored",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           PutLe16(s, l.local_header_offsets[1] + kLfhMethod, kDeflated);
         });
       },
       Stage::kOpenEntry, "gives method 8 where the central directory gives 0"},
      {"compressed size past the end",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // Both sizes get the same value, so that the entry still obeys the rule for stored data
           // and the range is what is wrong.
           PutLe32(s, l.central_header_offsets[1] + kCdhCompressedSize, 0x7FFFFFFF);
           PutLe32(s, l.central_header_offsets[1] + kCdhUncompressedSize, 0x7FFFFFFF);
         });
       },
       Stage::kOpen, "zip: the data of \"bin/tool\" runs into the central directory"},
      {"stored sizes that differ",
       [] {
         return One({.name = "s", .content = "abc", .method = kStored, .uncompressed_size = 4});
       },
       Stage::kOpenEntry, "stored entry sizes differ"},
      {"unsupported method", [] { return One({.name = "x", .content = "abc", .method = 99}); },
       Stage::kOpenEntry, "zip: unsupported compression method 99"},
      {"wrong CRC, stored",
       [] {
         return One(
             {.name = "s", .content = "abc", .method = kStored, .crc32 = testing::Crc32("abd")});
       },
       Stage::kRead, "zip: checksum error"},
      {"wrong CRC, deflated",
       [] { return One({.name = "d", .content = Text(10000), .crc32 = 1234}); }, Stage::kRead,
       "zip: checksum error"},
      {"declared size larger than the data",
       [] { return One({.name = "d", .content = Text(10000), .uncompressed_size = 10001}); },
       Stage::kRead, "zip: size mismatch"},
      {"data larger than the declared size",
       [] {
         // Read whole, the output has room for 1000 bytes while the data holds a mebibyte.
         // InflateWhole has to stop at the declared size and report it, not write on.
         return One({.name = "d", .content = std::string(1 << 20, 'z'), .uncompressed_size = 1000});
       },
       Stage::kRead, "zip: size mismatch"},
      {"deflate data cut short",
       [] {
         // The declared compressed size covers half of the deflate data. The stream can tell data
         // that stops early from data that is wrong; the whole read has one message for both,
         // hence the second text here and in the next case.
         const std::string text = Text(10000);
         return One(
             {.name = "d", .content = text, .compressed_size = testing::Deflate(text).size() / 2});
       },
       Stage::kRead, "zip: truncated deflate data", "zip: corrupt or truncated deflate data"},
      {"corrupt deflate data",
       [] { return One({.name = "d", .content = "abc", .raw_data = std::string(64, '\xff')}); },
       Stage::kRead, "zip: corrupt deflate data: ", "zip: corrupt or truncated deflate data"},
      {"bytes after the deflate data",
       [] {
         // The deflate data marks its own end, after which 3 bytes of the declared compressed size
         // are left over; they are refused rather than ignored.
         return One({.name = "d", .content = "abc", .raw_data = testing::Deflate("abc") + "xyz"});
       },
       Stage::kRead, "trailing bytes after deflate data"},
      {"zip64 size field saturated without an extra field",
       [] {
         return Basic([](std::string& s, const ZipLayout& l) {
           // 0xFFFFFFFF means that the real size is in a zip64 extra field, which this entry does
           // not have. Taking it literally would give a size of 4 GiB.
           PutLe32(s, l.central_header_offsets[0] + kCdhUncompressedSize, 0xFFFFFFFF);
         });
       },
       Stage::kOpen, "missing zip64 extra field in entry 0"},
      {"zip64 extra field too short",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // Three saturated fields need 3 * 8 = 24 bytes; a length of 16 leaves nothing for the
           // third, the local header offset.
           PutLe16(s, Zip64ExtraAt(l) + kZip64ExtraLength, 16);
         });
       },
       Stage::kOpen, "zip64 extra field too short"},
      {"zip64 locator pointing past the end",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           PutLe64(s, *l.zip64_locator_offset + kLocatorEndOffset, uint64_t{1} << 62);
         });
       },
       Stage::kOpen, "zip64 end record out of bounds"},
      {"zip64 locator naming several disks",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           PutLe32(s, *l.zip64_locator_offset + kLocatorDiskCount, 2);
         });
       },
       Stage::kOpen, "multi-disk"},
      {"bad zip64 end record signature",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // This is the signature of the plain end record. The zip64 one is 0x06064b50, so a
           // reader that took either kind would be caught here.
           PutLe32(s, *l.zip64_end_offset, 0x06054b50);
         });
       },
       Stage::kOpen, "bad zip64 end record signature"},
      {"zip64 count of a trillion entries",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // Some 1.1 trillion entries have to be refused by comparing the count with the
           // directory's size, before any room is reserved for them.
           PutLe64(s, *l.zip64_end_offset + kZip64EndDiskEntries, uint64_t{1} << 40);
           PutLe64(s, *l.zip64_end_offset + kZip64EndTotalEntries, uint64_t{1} << 40);
         });
       },
       Stage::kOpen, "entry count"},
      {"zip64 directory offset near the top of 64 bits",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // The directory is longer than 10 bytes, so offset plus size wraps around to a small
           // number; a bounds check that simply added them would pass.
           PutLe64(s, *l.zip64_end_offset + kZip64EndDirectoryOffset, UINT64_MAX - 10);
         });
       },
       Stage::kOpen, "central directory out of bounds"},
      {"zip64 directory size of 2^64-1",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // Added to the directory's offset, this size wraps around to the offset minus one,
           // which would look like an end well inside the buffer.
           PutLe64(s, *l.zip64_end_offset + kZip64EndDirectorySize, UINT64_MAX);
         });
       },
       Stage::kOpen, "central directory out of bounds"},
      {"zip64 local header offset near the top of 64 bits",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // Adding the 30 bytes of a local header wraps around to 24, so a check on the sum would
           // accept this offset.
           PutLe64(s, Zip64ExtraAt(l) + kZip64ExtraOffset, UINT64_MAX - 5);
         });
       },
       Stage::kOpenEntry, "local header out of bounds"},
      {"zip64 compressed size of 2^64-1",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // Here too a plain sum of data start and size would wrap; the entry must count as
           // running into the directory.
           PutLe64(s, Zip64ExtraAt(l) + kZip64ExtraCompressed, UINT64_MAX);
         });
       },
       Stage::kOpen, "zip: the data of \"big\" runs into the central directory"},
      {"zip64 uncompressed size of 2^64-1",
       [] {
         return Zip64([](std::string& s, const ZipLayout& l) {
           // The data and its extent are sound, so the archive opens. The size is not plausible,
           // so the whole way falls back to the stream too and both give the same message, with no
           // attempt to allocate.
           PutLe64(s, Zip64ExtraAt(l) + kZip64ExtraUncompressed, UINT64_MAX);
         });
       },
       Stage::kRead, "zip: size mismatch"},
  };
  return *cases;
}

TEST(ZipReaderTest, DamagedArchivesGiveErrors) {
  for (const CorruptCase& c : CorruptCases()) {
    for (const Way way : {Way::kStream, Way::kWhole}) {
      SCOPED_TRACE(std::string(c.label) + (way == Way::kWhole ? ", read whole" : ""));
      // The archive is made anew on each pass, and `make` returns a temporary that lives until
      // ReadEverything is done with it.
      const Outcome outcome = ReadEverything(c.make(), way);
      const std::string message =
          way == Way::kWhole && c.whole_message != nullptr ? c.whole_message : c.message;
      // One side is turned into a std::string so that the texts are compared; two plain character
      // pointers would be compared by address.
      EXPECT_EQ(StageName(outcome.stage), std::string(StageName(c.stage))) << outcome.message;
      EXPECT_NE(outcome.message.find(message), std::string::npos) << "got: " << outcome.message;
      // A search backwards from position 0 can match only at the start, so this demands the "zip:
      // " prefix of each error, also where `message` gives just a part of the text.
      EXPECT_EQ(outcome.message.rfind("zip: ", 0), 0u) << outcome.message;
    }
  }
}

// The bound on a deflated entry's size lets through what deflate can really
// make of its data, at its densest, and nothing far beyond.
TEST(ZipReaderTest, SizeIsPlausibleUpToTheDensestDeflate) {
  // 8 MiB of one byte value comes close to the best ratio deflate can reach, so a bound set too
  // low would refuse this honest entry.
  const std::string zeros(8 << 20, '\0');
  const std::string dense = testing::Deflate(zeros);
  // Filled in by hand, with no archive behind it: the method and the two sizes are what the answer
  // depends on here.
  Entry entry;
  entry.method = kDeflated;
  entry.compressed_size = dense.size();
  entry.uncompressed_size = zeros.size();
  EXPECT_TRUE(SizeIsPlausible(entry)) << zeros.size() / dense.size() << ":1";
  // Just above the 1032 bytes that deflate can make of one compressed byte, so a bound that is
  // only a little too generous fails too.
  entry.uncompressed_size = dense.size() * 1040;
  EXPECT_FALSE(SizeIsPlausible(entry));
  entry.uncompressed_size = UINT64_MAX;
  EXPECT_FALSE(SizeIsPlausible(entry));
  // Stored data is its own size; other methods are never read whole.
  entry.method = kStored;
  // The uncompressed size is still 2^64-1 from the step before, while stored data must have two
  // equal sizes.
  EXPECT_FALSE(SizeIsPlausible(entry));
  entry.uncompressed_size = entry.compressed_size;
  EXPECT_TRUE(SizeIsPlausible(entry));
  entry.method = 99;
  EXPECT_FALSE(SizeIsPlausible(entry));
}

// Other content before the zip data (a self-extracting stub, another format's
// header) is refused with its length, whether the offsets count from the
// file's start or from the zip data's.
TEST(ZipReaderTest, LeadingBytesAreRefusedWithTheirCount) {
  // Returns the builder rather than the bytes, because `moved` needs the layout as well.
  const auto two_entries = [] {
    ZipBuilder b;
    b.Add({.name = "a.txt", .content = Text(300)});
    b.Add({.name = "b.txt", .content = "b", .method = kStored});
    return b;
  };
  // The offsets moved on by `count`, as a writer that knew of the stub does.
  const auto moved = [&](size_t count) {
    ZipBuilder b = two_entries();
    std::string bytes = b.Finish();
    const ZipLayout& l = b.layout();
    for (size_t i = 0; i < l.central_header_offsets.size(); ++i) {
      // With 4096 leading bytes, a header at offset 0 is recorded at 4096, which is where it
      // really lies once the stub is in front.
      PutLe32(bytes, l.central_header_offsets[i] + kCdhLocalHeaderOffset,
              static_cast<uint32_t>(l.local_header_offsets[i] + count));
    }
    PutLe32(bytes, l.end_offset + kEndDirectoryOffset,
            static_cast<uint32_t>(l.central_directory_offset + count));
    // The stub goes in front last: the layout's offsets fit the bytes as Finish gave them, so the
    // patches above have to be made before anything shifts.
    return std::string(count, 'S') + bytes;
  };
  const std::string module_header("JM\x01\x00", 4);
  struct Case {
    const char* label;
    std::string bytes;
    size_t count;
  };
  // When a stub is merely joined on, the recorded offsets fall short of the real positions by its
  // length; in the third case they are right, but the first record does not start at 0. Both must
  // give the same count. The empty archives have no local header, so there the count has to come
  // from the end records.
  const Case cases[] = {
      {"another format's header", module_header + two_entries().Finish(), 4},
      {"a stub joined on", std::string(1000, '\x90') + two_entries().Finish(), 1000},
      {"a stub the offsets count", moved(4096), 4096},
      {"zip64 records", module_header + Zip64([](std::string&, const ZipLayout&) {}), 4},
      {"an empty archive", std::string(7, 'x') + ZipBuilder().Finish(), 7},
      {"an empty zip64 archive", std::string(9, 'x') + ZipBuilder().ForceZip64End().Finish(), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Reader> reader = OpenString(c.bytes);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().message(), "zip: not a zip archive: it starts with " +
                                            std::to_string(c.count) +
                                            " bytes that are not zip records");
  }
  // Without the leading bytes each reads as before.
  EXPECT_TRUE(OpenString(two_entries().Finish()).ok());
}

// An archive that is a mix of everything, for the sweeps below.
std::string Mixed() {
  // Contents are kept short because the sweeps read the archive several times for each of its
  // bytes.
  ZipBuilder b;
  b.Add({.name = "d/", .content = "", .method = kStored, .external_attributes = testing::kUnixDir});
  b.Add({.name = "d/t", .content = Text(300)});
  b.Add({.name = "s", .content = "stored", .method = kStored, .data_descriptor = true});
  b.Add({.name = "z", .content = Text(200), .zip64 = testing::kZip64Full});
  // A one-byte comment makes the archive's last byte part of it, so cutting off that byte alone
  // leaves an end record that claims more than is there.
  b.SetComment("c");
  return b.Finish();
}

// Central records that point into each other's bytes: a small archive that
// would unpack to any size. Refused when opened, before anything is read.
TEST(ZipReaderTest, OverlappingRecordsAreRefusedAtOpen) {
  struct Case {
    const char* label;
    std::function<void(std::string&, const ZipLayout&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"two records, one local header",
       [](std::string& bytes, const ZipLayout& layout) {
         // 42 is the local header offset in a central header. Both records now describe the same
         // bytes, and Open refuses that before the second entry's name is compared with the local
         // header.
         PutLe32(bytes, layout.central_header_offsets[1] + 42,
                 static_cast<uint32_t>(layout.local_header_offsets[0]));
       },
       "zip: the records of \"a.txt\" and \"b.txt\" overlap"},
      {"data running into the next local header",
       [](std::string& bytes, const ZipLayout& layout) {
         // 20 is the compressed size. The distance between the two local headers also counts the
         // first header and its name, 30 + 5 bytes, so data of that length ends at least 35 bytes
         // inside the second record.
         PutLe32(bytes, layout.central_header_offsets[0] + 20,
                 static_cast<uint32_t>(layout.local_header_offsets[1] -
                                       layout.local_header_offsets[0]));
       },
       "zip: the records of \"a.txt\" and \"b.txt\" overlap"},
      {"data running into the central directory",
       [](std::string& bytes, const ZipLayout& layout) {
         // The last entry really has 200 bytes and the directory follows them, so a size of 1000
         // cannot fit in between.
         PutLe32(bytes, layout.central_header_offsets[1] + 20, 1000);
       },
       "zip: the data of \"b.txt\" runs into the central directory"},
  };
  for (const Case& c : cases) {
    ZipBuilder builder;
    // Stored, so that the sizes in the archive are those of the contents and the damage below can
    // be reckoned in plain bytes.
    builder.Add({.name = "a.txt", .content = Text(300), .method = kStored});
    builder.Add({.name = "b.txt", .content = Text(200), .method = kStored});
    std::string bytes = builder.Finish();
    c.damage(bytes, builder.layout());
    Result<Reader> reader = OpenString(bytes);
    ASSERT_FALSE(reader.ok()) << c.label;
    EXPECT_EQ(reader.error().message(), c.message) << c.label;
  }
}

TEST(ZipReaderTest, EveryTruncationFails) {
  const std::string full = Mixed();
  // The undamaged archive has to read well first; otherwise the sweep below would pass on a
  // fixture that always fails.
  ASSERT_EQ(ReadEverything(full).stage, Stage::kNone);
  for (const Way way : {Way::kStream, Way::kWhole}) {
    // Stops short of the full size, the one length that must succeed. At 0 both cuts are the empty
    // string, as substr accepts a start equal to the size.
    for (size_t n = 0; n < full.size(); ++n) {
      EXPECT_NE(ReadEverything(full.substr(0, n), way).stage, Stage::kNone)
          << "prefix of " << n << " bytes";
      // A suffix keeps the end record once it is long enough, but the bytes missing at the front
      // leave the recorded offsets wrong, which must be noticed as well.
      EXPECT_NE(ReadEverything(full.substr(full.size() - n), way).stage, Stage::kNone)
          << "suffix of " << n << " bytes";
    }
  }
}

// The CRC-32 detects any single damaged byte, so damage anywhere either fails
// or leaves every content as it was (a name or a time changed).
TEST(ZipReaderTest, DamagedByteNeverYieldsWrongContent) {
  const std::string full = Mixed();
  const Outcome original = ReadEverything(full);
  ASSERT_EQ(original.stage, Stage::kNone);
  // Both ways must agree on the sound archive, since the loop measures either of them against the
  // same contents.
  ASSERT_EQ(ReadEverything(full, Way::kWhole).contents, original.contents);
  for (size_t i = 0; i < full.size(); ++i) {
    // Changes the lowest bit, the highest bit or all eight, so a length or an offset is off by a
    // little in one pass and by a lot in another.
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::string damaged = full;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      for (const Way way : {Way::kStream, Way::kWhole}) {
        const Outcome outcome = ReadEverything(damaged, way);
        // An error at any stage is an acceptable answer to damage. What must not happen is success
        // with other contents, and as the whole list is compared, a missing or an extra entry
        // counts as that too.
        if (outcome.stage == Stage::kNone) {
          EXPECT_EQ(outcome.contents, original.contents) << "byte " << i << " xor " << int{flip};
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvln::zip
