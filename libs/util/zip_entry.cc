#include "libs/util/zip_entry.h"

#include <optional>
#include <utility>

namespace kvln::unzip {
namespace {

// Where decompressing into a file failed: the archive's data, or the file
// system (room, mapping, writing, closing).
enum class FileFailure { kNone, kData, kFileSystem };

// Decompresses into the open `file` through a mapped view, hands the pages
// to the file system and closes the file; `failure` says which side failed.
Error MapAndInflate(const zip::Entry& entry, const uint8_t* data, fs::File& file,
                    FileFailure* failure) {
  *failure = FileFailure::kFileSystem;
  {
    KVLN_ASSIGN_OR_RETURN(fs::MappedOutput mapped,
                          fs::MappedOutput::Create(file, entry.uncompressed_size));
    if (Error err = InflateChecked(entry, data, mapped.data())) {
      *failure = FileFailure::kData;
      return err;
    }
    // A failure to write the pages back shows here, not at the unmapping.
    KVLN_RETURN_IF_ERROR(mapped.Flush());
  }  // unmapped before the file is closed (Windows removes no mapped file)
  file.StartWriteback();
  // A delayed write can fail only here: the file is not whole until closed.
  KVLN_RETURN_IF_ERROR(file.Close());
  *failure = FileFailure::kNone;
  return Error();
}

// Decompresses through `scratch` (room for kLargeEntryBytes) and writes the
// content in one go: for small entries, cheaper than a mapping.
Error InflateAndWrite(const zip::Entry& entry, const uint8_t* data, fs::File& file,
                      uint8_t* scratch, FileFailure* failure) {
  *failure = FileFailure::kData;
  KVLN_RETURN_IF_ERROR(InflateChecked(entry, data, scratch));
  *failure = FileFailure::kFileSystem;
  KVLN_RETURN_IF_ERROR(file.Write(scratch, static_cast<size_t>(entry.uncompressed_size)));
  file.StartWriteback();
  KVLN_RETURN_IF_ERROR(file.Close());
  *failure = FileFailure::kNone;
  return Error();
}

// Removes the file at its path when it goes out of scope, by an exception
// too, unless kept.
class RemoveUnlessKept {
 public:
  RemoveUnlessKept(fs::File& file, const std::string& path) : file_(file), path_(path) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (kept_) return;
    (void)file_.Close();  // Windows removes no file that is still open
    (void)fs::Remove(path_);
  }
  void Keep() { kept_ = true; }

 private:
  fs::File& file_;
  const std::string& path_;
  bool kept_ = false;
};

}  // namespace

bool IsDirectoryEntry(const zip::Entry& entry) {
  if (!entry.name.empty() && entry.name.back() == '/') return true;
  const unsigned host = entry.version_made_by >> 8;
  switch (host) {
    case 0:   // MS-DOS and FAT
    case 11:  // NTFS
    case 14:  // VFAT
      return (entry.external_attributes & 0x10) != 0;
    case 3:   // Unix
    case 19:  // OS X
      return ((entry.external_attributes >> 16) & 0xF000) == 0x4000;
    default:
      return false;
  }
}

EntryKind KindOf(const zip::Entry& entry) {
  if (IsDirectoryEntry(entry)) return EntryKind::kFolder;
  if (zip::SizeIsPlausible(entry) && entry.uncompressed_size > kLargeEntryBytes) {
    return EntryKind::kMapped;
  }
  return EntryKind::kBuffered;
}

Error InflateChecked(const zip::Entry& entry, const uint8_t* data, uint8_t* out) {
  KVLN_RETURN_IF_ERROR(zip::InflateWhole(entry, data, out));
  return zip::CheckCrc32(entry, out);
}

void Batch::Push(size_t entry, Segment::Kind kind, const uint8_t* data, size_t size, Error error) {
  if (kind == Segment::Kind::kData && !segments.empty()) {
    Segment& last = segments.back();
    if (last.kind == kind && last.entry == entry && last.data + last.size == data) {
      last.size += size;
      return;
    }
  }
  Segment segment;
  segment.kind = kind;
  segment.entry = entry;
  segment.data = data;
  segment.size = size;
  segment.error = std::move(error);
  segments.push_back(std::move(segment));
}

bool InflateIntoBatch(const zip::Reader& reader, size_t index, Batch& batch) {
  const zip::Entry& entry = reader.entries()[index];
  Result<const uint8_t*> data = reader.LocateData(entry);
  if (!data.ok()) {
    batch.Push(index, Segment::Kind::kOpenFailed, nullptr, 0, data.error());
    return false;
  }
  uint8_t* out = batch.free_space();
  const size_t size = static_cast<size_t>(entry.uncompressed_size);
  if (Error err = zip::InflateWhole(entry, *data, out)) {
    batch.Push(index, Segment::Kind::kReadFailed, nullptr, 0, std::move(err));
    return false;
  }
  batch.used += size;
  // The content is written even when its checksum fails, as a stream
  // hands out its last bytes before the check.
  if (size > 0) batch.Push(index, Segment::Kind::kData, out, size, Error());
  if (Error err = zip::CheckCrc32(entry, out)) {
    batch.Push(index, Segment::Kind::kReadFailed, nullptr, 0, std::move(err));
    return false;
  }
  batch.Push(index, Segment::Kind::kEnd, nullptr, 0, Error());
  return true;
}

bool ReadStreamIntoBatch(zip::EntryStream& stream, size_t index, Batch& batch, bool* ended) {
  *ended = false;
  uint8_t* out = batch.free_space();
  Result<size_t> read = stream.Read(out, batch.room());
  if (!read.ok()) {
    batch.Push(index, Segment::Kind::kReadFailed, nullptr, 0, read.error());
    return false;
  }
  if (*read == 0) {
    *ended = true;
    batch.Push(index, Segment::Kind::kEnd, nullptr, 0, Error());
    return true;
  }
  batch.used += *read;
  batch.Push(index, Segment::Kind::kData, out, *read, Error());
  return true;
}

Error InflateIntoMappedFile(const zip::Entry& entry, const uint8_t* data, fs::File& file) {
  FileFailure failure;
  return MapAndInflate(entry, data, file, &failure);
}

bool InflateIntoNewFile(const zip::Reader& reader, const zip::Entry& entry, const std::string& path,
                        std::unique_ptr<uint8_t[]>& scratch, bool* bad_data) {
  *bad_data = false;
  Result<fs::File> file = fs::CreateNew(path, kFileMode);
  if (!file.ok()) return false;
  RemoveUnlessKept remove(*file, path);
  Result<const uint8_t*> data = reader.LocateData(entry);
  if (!data.ok()) {
    *bad_data = true;
    return false;
  }
  FileFailure failure;
  if (entry.uncompressed_size <= kLargeEntryBytes) {
    if (!scratch) scratch = std::make_unique_for_overwrite<uint8_t[]>(kLargeEntryBytes);
    (void)InflateAndWrite(entry, *data, *file, scratch.get(), &failure);
  } else {
    (void)MapAndInflate(entry, *data, *file, &failure);
  }
  *bad_data = failure == FileFailure::kData;
  if (failure != FileFailure::kNone) return false;
  remove.Keep();
  return true;
}

}  // namespace kvln::unzip
