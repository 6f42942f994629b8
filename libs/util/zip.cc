// Extraction of an in-memory zip archive.
//
// Worker threads decompress the file entries ahead into small pools of reused
// buffers; the caller's thread does everything with a visible effect
// (callbacks, folders, files, errors) strictly in entry order, taking the
// decompressed bytes as they come. Besides reading the archive, the workers
// write only into a folder of our own, which is gone again when
// UnzipFromBytes returns, so running ahead of a failure leaves nothing
// behind; they are stopped and joined before it returns.
//
// An entry too large for a pool's buffer is decompressed straight into a
// file, mapped into memory once its room has been reserved. A worker does
// that ahead of the entry's turn, into a file of that folder of our own in
// the destination, and the caller's thread moves the file into place in
// entry order; so the largest entries no longer wait for each other or for
// the caller's thread. While a large entry holds the caller's thread up, a
// worker whose pool is full goes on ahead the same way with the entries
// after it instead of waiting. Work ahead never takes room that the entries
// before it still need, so a volume that fills up does so at the same entry
// as in order. Where going ahead cannot be done (no folder of our own, no
// workers, too little room, or the worker failed) the caller's thread
// decompresses the entry itself, so its error is the one reported. Entries
// whose declared size their data cannot have are read as streams, which
// refuse them.
//
// This file is the writer: names, folders, files in entry order. Who
// decompresses what and when is zip_schedule.h's; the decompression of one
// entry is zip_entry.h's.
#include "libs/util/zip.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/fs.h"
#include "libs/util/zip_entry.h"
#include "libs/util/zip_schedule.h"

namespace kvln {
namespace {

using unzip::EntryKind;
using unzip::EntryScheduler;
using unzip::kDirMode;
using unzip::kFileMode;
using unzip::Segment;
using unzip::Turn;

// The entry name as a relative path for this platform. Backslashes separate
// elements in both builds, so "..\x" can never slip past the containment rule.
std::string RelativeNameOf(std::string_view name) {
  std::string relative(name);
  if constexpr (kSeparator == '/') {
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
  }
  return relative;
}

// Makes the folder that is to hold `path`, unless known already.
Error MakeParentOf(const std::string& path, std::unordered_set<std::string>& known_dirs) {
  std::string parent = ParentPath(path);
  if (known_dirs.count(parent) == 0) {
    if (Error err = fs::MakeDirAll(parent, kDirMode)) {
      return Errorf("failed to mkdir: %s: %w", parent, err);
    }
    known_dirs.insert(std::move(parent));
  }
  return Error();
}

// Creates the file at `path`, and its folder when not known yet.
Result<fs::File> CreateFileAt(const std::string& path,
                              std::unordered_set<std::string>& known_dirs) {
  KVLN_RETURN_IF_ERROR(MakeParentOf(path, known_dirs));
  Result<fs::File> out = fs::CreateTruncate(path, kFileMode);
  if (!out.ok()) return Errorf("failed to create: %s: %w", path, out.error());
  return out;
}

// Writes one buffered file entry at `path`, with its content from the
// scheduler.
Error WriteFileEntry(size_t entry, std::string_view name, const std::string& path,
                     std::unordered_set<std::string>& known_dirs, EntryScheduler& scheduler) {
  KVLN_ASSIGN_OR_RETURN(fs::File out, CreateFileAt(path, known_dirs));

  Segment segment = scheduler.Next(entry);
  if (segment.kind == Segment::Kind::kOpenFailed) {
    return Errorf("failed to open: %s: %w", name, segment.error);
  }
  while (segment.kind == Segment::Kind::kData) {
    if (Error err = out.Write(segment.data, segment.size)) {
      return Errorf("failed to copy from %s to %s: %w", name, path, err);
    }
    segment = scheduler.Next(entry);
  }
  if (segment.kind != Segment::Kind::kEnd) {
    return Errorf("failed to copy from %s to %s: %w", name, path, segment.error);
  }
  out.StartWriteback();
  // A delayed write can fail only here: the file is not whole until closed.
  if (Error err = out.Close()) {
    return Errorf("failed to copy from %s to %s: %w", name, path, err);
  }
  return Error();
}

// Writes one mapped file entry at `path`: decompressed straight into the
// file, its room reserved first.
Error WriteMappedEntry(const zip::Reader& reader, const zip::Entry& entry, const std::string& path,
                       std::unordered_set<std::string>& known_dirs) {
  KVLN_ASSIGN_OR_RETURN(fs::File out, CreateFileAt(path, known_dirs));
  Result<const uint8_t*> data = reader.LocateData(entry);
  if (!data.ok()) return Errorf("failed to open: %s: %w", entry.name, data.error());
  if (Error err = unzip::InflateIntoMappedFile(entry, *data, out)) {
    return Errorf("failed to copy from %s to %s: %w", entry.name, path, err);
  }
  return Error();
}

// Writes file entry `index` at `path` in its turn: moved into place when a
// worker has decompressed it ahead, else as its kind says.
Error WriteFileInTurn(size_t index, EntryKind kind, const zip::Reader& reader,
                      const std::string& path, std::unordered_set<std::string>& known_dirs,
                      EntryScheduler& scheduler) {
  const zip::Entry& entry = reader.entries()[index];
  Turn turn = scheduler.TakeTurn(index);
  switch (turn.plan) {
    case Turn::Plan::kMoveFileAhead:
      KVLN_RETURN_IF_ERROR(MakeParentOf(path, known_dirs));
      // Replacing, as a create would truncate a file of an earlier entry of
      // the same name.
      if (Error err = fs::RenameReplacing(turn.path, path)) {
        return Errorf("failed to create: %s: %w", path, err);
      }
      return Error();
    case Turn::Plan::kInflateMapped:
      return WriteMappedEntry(reader, entry, path, known_dirs);
    case Turn::Plan::kAsItsKind:
      break;
  }
  if (kind == EntryKind::kMapped) return WriteMappedEntry(reader, entry, path, known_dirs);
  return WriteFileEntry(index, entry.name, path, known_dirs, scheduler);
}

// A new, empty folder of our own in the destination for entries decompressed
// ahead of their turn, removed again when the extraction ends. Its name has
// a random part, so no entry of an archive made beforehand can lead into it.
class AheadFolder {
 public:
  // Makes the folder when the archive has file entries and `dest` is a
  // folder already (the extraction makes nothing before its first entry).
  // Without one, nothing is decompressed ahead.
  static AheadFolder MakeIn(const std::string& dest, const std::vector<EntryKind>& kinds) {
    AheadFolder folder;
    bool any_file = false;
    for (EntryKind kind : kinds) any_file = any_file || kind != EntryKind::kFolder;
    Result<fs::FileInfo> info = fs::Stat(dest);
    if (!any_file || !info.ok() || !info->is_dir()) return folder;
    std::string path = JoinPath({dest, ".unpacking-" + fs::RandomNameSuffix()});
    if (fs::MakeDir(path, kDirMode)) return folder;
    folder.path_ = std::move(path);
    return folder;
  }

  AheadFolder(AheadFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  AheadFolder& operator=(AheadFolder&&) = delete;
  AheadFolder(const AheadFolder&) = delete;
  AheadFolder& operator=(const AheadFolder&) = delete;
  ~AheadFolder() {
    if (!path_.empty()) (void)fs::Remove(path_);  // an error here comes after the one reported
  }

  // Empty when there is none.
  const std::string& path() const { return path_; }

  // Removes the folder, which must be empty by now.
  Error Remove() {
    if (path_.empty()) return Error();
    const std::string path = std::exchange(path_, std::string());
    if (Error err = fs::Remove(path)) return Errorf("failed to remove: %s: %w", path, err);
    return Error();
  }

 private:
  AheadFolder() = default;
  std::string path_;
};

}  // namespace

Result<std::string> unzip::DestinationOf(const std::string& dest, std::string_view name) {
  std::string path = JoinPath({dest, RelativeNameOf(name)});
  // A package is made for Windows: a device name, an element that Windows
  // would read as another name, or a colon (a drive-relative name, or a
  // stream of another file on NTFS) is hostile wherever it is unpacked, so
  // that one archive means one thing everywhere.
  if (!IsPathInside(path, CleanPath(dest)) || NamesWindowsDevice(name) ||
      HasElementWindowsTrims(name) || name.find(':') != std::string_view::npos) {
    return Errorf("malicious zip path: %s", name);
  }
  return path;
}

Error UnzipFromBytes(const uint8_t* data, size_t size, const std::string& destDir,
                     const Progress* progress) {
  return UnzipFromBytesSkipping(data, size, destDir, progress, {});
}

Error UnzipFromBytesSkipping(const uint8_t* data, size_t size, const std::string& destDir,
                             const Progress* progress, const std::vector<bool>& skip) {
  KVLN_ASSIGN_OR_RETURN(const zip::Reader reader, zip::Reader::Open(data, size));
  const std::vector<zip::Entry>& entries = reader.entries();
  if (progress) progress->MaxValue(static_cast<int64_t>(entries.size()));
  if (entries.empty()) return Error();
  const auto skipped = [&skip](size_t n) { return n < skip.size() && skip[n]; };

  // A skipped entry counts as a folder for the workers: nothing to decompress.
  std::vector<EntryKind> kinds(entries.size());
  for (size_t n = 0; n < entries.size(); ++n) {
    kinds[n] = skipped(n) ? EntryKind::kFolder : unzip::KindOf(entries[n]);
  }

  AheadFolder ahead = AheadFolder::MakeIn(destDir, kinds);
  std::optional<EntryScheduler> scheduler;
  scheduler.emplace(reader, kinds, ahead.path());
  // Folders made or found during this call: nothing here removes one, so a
  // file's parent need be checked once.
  std::unordered_set<std::string> known_dirs;

  for (size_t n = 0; n < entries.size(); ++n) {
    if (progress) {
      progress->Value(static_cast<int64_t>(n));
      if (progress->Interrupted) KVLN_RETURN_IF_ERROR(progress->Interrupted());
    }
    KVLN_ASSIGN_OR_RETURN(const std::string path, unzip::DestinationOf(destDir, entries[n].name));
    if (skipped(n)) continue;
    if (kinds[n] == EntryKind::kFolder) {
      // Folder entries come in any order, twice, or without their parents'
      // entries: what counts is that the folder is there afterwards.
      if (Error err = fs::MakeDirAll(path, kDirMode)) {
        return Errorf("failed to mkdir: %s: %w", path, err);
      }
      known_dirs.insert(path);
      continue;
    }
    KVLN_RETURN_IF_ERROR(WriteFileInTurn(n, kinds[n], reader, path, known_dirs, *scheduler));
  }
  // Every file ahead has been moved into place; the folder is empty.
  scheduler.reset();
  return ahead.Remove();
}

}  // namespace kvln
