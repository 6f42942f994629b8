#include "libs/base/testing/zip_builder.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace kvln::testing {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeededZip64 = 45;
constexpr uint16_t kDataDescriptorFlag = 1 << 3;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kDosTime = 0;                 // 00:00:00
constexpr uint16_t kDosDate = (1 << 5) | 1;      // 1980-01-01
constexpr uint64_t kZip64EndRestSize = 56 - 12;  // bytes after the size field

constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

void Append16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Append32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Append64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put(std::string& bytes, uint64_t offset, uint64_t value, int width) {
  if (offset > bytes.size() || bytes.size() - offset < uint64_t(width)) {
    std::fprintf(stderr, "zip builder: patch at %llu past the end\n",
                 static_cast<unsigned long long>(offset));
    std::abort();
  }
  for (int i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// An entry with everything Finish writes worked out.
struct Prepared {
  std::string data;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint16_t flags = 0;
  bool zip64_sizes = false;  // any size moved to zip64 fields
};

Prepared Prepare(const ZipFixtureEntry& e) {
  Prepared p;
  if (e.raw_data) {
    p.data = *e.raw_data;
  } else if (e.method == kDeflated) {
    p.data = Deflate(e.content);
  } else {
    p.data = e.content;
  }
  p.crc = e.crc32.value_or(Crc32(e.content));
  p.compressed = e.compressed_size.value_or(p.data.size());
  p.uncompressed = e.uncompressed_size.value_or(e.content.size());
  p.flags = e.flags | (e.data_descriptor ? kDataDescriptorFlag : 0);
  p.zip64_sizes = (e.zip64 & (kZip64UncompressedSize | kZip64CompressedSize)) != 0;
  return p;
}

}  // namespace

std::string Deflate(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void PutLe16(std::string& bytes, uint64_t offset, uint16_t value) { Put(bytes, offset, value, 2); }
void PutLe32(std::string& bytes, uint64_t offset, uint32_t value) { Put(bytes, offset, value, 4); }
void PutLe64(std::string& bytes, uint64_t offset, uint64_t value) { Put(bytes, offset, value, 8); }

ZipBuilder& ZipBuilder::Add(ZipFixtureEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipBuilder& ZipBuilder::SetComment(std::string comment) {
  comment_ = std::move(comment);
  return *this;
}

ZipBuilder& ZipBuilder::ForceZip64End() {
  zip64_end_ = true;
  return *this;
}

std::string ZipBuilder::Finish() {
  layout_ = ZipLayout();
  std::string out;
  std::vector<Prepared> prepared;
  bool zip64_end = zip64_end_;

  for (const ZipFixtureEntry& e : entries_) {
    Prepared p = Prepare(e);
    const bool dd = e.data_descriptor;
    zip64_end = zip64_end || e.zip64 != 0;
    layout_.local_header_offsets.push_back(out.size());

    std::string extra;
    if (p.zip64_sizes) {
      Append16(extra, kZip64ExtraId);
      Append16(extra, 16);
      Append64(extra, dd ? 0 : p.uncompressed);
      Append64(extra, dd ? 0 : p.compressed);
    }
    extra += e.local_extra;

    Append32(out, kLocalHeaderSignature);
    Append16(out, e.zip64 != 0 ? kVersionNeededZip64 : kVersionNeeded);
    Append16(out, p.flags);
    Append16(out, e.method);
    Append16(out, kDosTime);
    Append16(out, kDosDate);
    Append32(out, dd ? 0 : p.crc);
    Append32(out, p.zip64_sizes ? kMax32 : dd ? 0 : uint32_t(p.compressed));
    Append32(out, p.zip64_sizes ? kMax32 : dd ? 0 : uint32_t(p.uncompressed));
    Append16(out, static_cast<uint16_t>(e.name.size()));
    Append16(out, static_cast<uint16_t>(extra.size()));
    out += e.name;
    out += extra;
    out += p.data;
    if (dd) {
      Append32(out, kDataDescriptorSignature);
      Append32(out, p.crc);
      if (p.zip64_sizes) {
        Append64(out, p.compressed);
        Append64(out, p.uncompressed);
      } else {
        Append32(out, uint32_t(p.compressed));
        Append32(out, uint32_t(p.uncompressed));
      }
    }
    prepared.push_back(std::move(p));
  }

  layout_.central_directory_offset = out.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ZipFixtureEntry& e = entries_[i];
    const Prepared& p = prepared[i];
    const uint64_t local_offset = layout_.local_header_offsets[i];
    layout_.central_header_offsets.push_back(out.size());

    std::string extra;
    if (e.zip64 != 0) {
      std::string values;
      if (e.zip64 & kZip64UncompressedSize) Append64(values, p.uncompressed);
      if (e.zip64 & kZip64CompressedSize) Append64(values, p.compressed);
      if (e.zip64 & kZip64LocalHeaderOffset) Append64(values, local_offset);
      if (e.zip64 & kZip64DiskNumber) Append32(values, 0);
      Append16(extra, kZip64ExtraId);
      Append16(extra, static_cast<uint16_t>(values.size()));
      extra += values;
    }
    extra += e.central_extra;

    Append32(out, kCentralHeaderSignature);
    Append16(out, e.version_made_by);
    Append16(out, e.zip64 != 0 ? kVersionNeededZip64 : kVersionNeeded);
    Append16(out, p.flags);
    Append16(out, e.method);
    Append16(out, kDosTime);
    Append16(out, kDosDate);
    Append32(out, p.crc);
    Append32(out, (e.zip64 & kZip64CompressedSize) ? kMax32 : uint32_t(p.compressed));
    Append32(out, (e.zip64 & kZip64UncompressedSize) ? kMax32 : uint32_t(p.uncompressed));
    Append16(out, static_cast<uint16_t>(e.name.size()));
    Append16(out, static_cast<uint16_t>(extra.size()));
    Append16(out, static_cast<uint16_t>(e.comment.size()));
    Append16(out, (e.zip64 & kZip64DiskNumber) ? kMax16 : 0);
    Append16(out, 0);  // internal attributes
    Append32(out, e.external_attributes);
    Append32(out, (e.zip64 & kZip64LocalHeaderOffset) ? kMax32 : uint32_t(local_offset));
    out += e.name;
    out += extra;
    out += e.comment;
  }
  layout_.central_directory_size = out.size() - layout_.central_directory_offset;

  const uint64_t count = entries_.size();
  if (zip64_end) {
    layout_.zip64_end_offset = out.size();
    Append32(out, kZip64EndSignature);
    Append64(out, kZip64EndRestSize);
    Append16(out, kMadeByUnix);
    Append16(out, kVersionNeededZip64);
    Append32(out, 0);  // this disk
    Append32(out, 0);  // disk with the central directory
    Append64(out, count);
    Append64(out, count);
    Append64(out, layout_.central_directory_size);
    Append64(out, layout_.central_directory_offset);

    layout_.zip64_locator_offset = out.size();
    Append32(out, kZip64LocatorSignature);
    Append32(out, 0);  // disk with the zip64 end record
    Append64(out, *layout_.zip64_end_offset);
    Append32(out, 1);  // total disks
  }

  layout_.end_offset = out.size();
  Append32(out, kEndSignature);
  Append16(out, 0);  // this disk
  Append16(out, 0);  // disk with the central directory
  const uint16_t count16 = zip64_end ? kMax16 : static_cast<uint16_t>(count);
  Append16(out, count16);
  Append16(out, count16);
  Append32(out, zip64_end ? kMax32 : static_cast<uint32_t>(layout_.central_directory_size));
  Append32(out, zip64_end ? kMax32 : static_cast<uint32_t>(layout_.central_directory_offset));
  Append16(out, static_cast<uint16_t>(comment_.size()));
  out += comment_;
  return out;
}

std::string Text(size_t n) {
  std::string out;
  for (int line = 0; out.size() < n; ++line) {
    out += "line " + std::to_string(line) + " of the fixture text\n";
  }
  out.resize(n);
  return out;
}

std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kvln::testing
