// Extraction of an in-memory zip archive.
//
// Two threads share the work: an inflater thread decompresses the file entries
// ahead, in archive order, into a small pool of reused buffers; the caller's
// thread does everything with a visible effect (callbacks, folders, files,
// errors) strictly in entry order, taking the decompressed bytes as they come.
// The inflater only reads the archive, so running ahead of a failure changes
// nothing on disk; it is stopped and joined before UnzipFromBytes returns.
#include "libs/util/zip.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "libs/platform/fs.h"
#include "libs/util/path.h"
#include "libs/util/zip_reader.h"

namespace kvln {
namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0666;

// True when the entry is a folder: by a trailing "/" in its name, or by the
// directory mark of the attributes of the system that made it.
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

// True when the cleaned output path `path` lies in the cleaned destination
// `dest`: equal to it, or below it after a separator (a destination that
// ends in a separator, such as a drive root, is its own prefix).
bool IsInside(std::string_view path, std::string_view dest) {
  if (path == dest) return true;
  if (path.size() <= dest.size() || path.substr(0, dest.size()) != dest) return false;
  return IsPathSeparator(path[dest.size()]) ||
         (!dest.empty() && IsPathSeparator(dest.back()));
}

// One piece of an entry's decompressed content, or how the entry ended.
struct Segment {
  enum class Kind { kData, kEnd, kOpenFailed, kReadFailed };
  Kind kind = Kind::kEnd;
  size_t entry = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  Error error;
};

// Decompresses the file entries of an archive, in order, ahead of the writer.
// Runs on a thread of its own; if no thread can be started it fills batches
// on the caller's thread instead, on demand.
class Inflater {
 public:
  Inflater(const zip::Reader& reader, const std::vector<bool>& is_file)
      : reader_(reader), is_file_(is_file), batches_(kBatchCount) {
    for (size_t i = 0; i < batches_.size(); ++i) {
      batches_[i].buffer = std::make_unique<uint8_t[]>(kBatchBytes);
      free_.push_back(i);
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a second thread the same work happens inline in Next().
    }
  }

  ~Inflater() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    free_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The next segment in archive order. Blocks until it is decompressed.
  // The data stays valid until the following call.
  Segment Next() {
    while (current_ == kNone || position_ == batches_[current_].segments.size()) {
      if (!thread_.joinable()) {
        if (current_ == kNone) current_ = 0;
        position_ = 0;
        if (!FillBatch(batches_[current_])) return MissingData();
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (current_ != kNone) {
        free_.push_back(current_);
        current_ = kNone;
        free_cv_.notify_one();
      }
      ready_cv_.wait(lock, [this] { return !ready_.empty() || finished_; });
      if (ready_.empty()) return MissingData();
      current_ = ready_.front();
      ready_.pop_front();
      position_ = 0;
    }
    return std::move(batches_[current_].segments[position_++]);
  }

 private:
  static constexpr size_t kBatchCount = 8;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  // A batch with less room than this is handed over rather than topped up.
  static constexpr size_t kMinRoom = size_t{16} << 10;
  static constexpr size_t kMaxSegments = 4096;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Batch {
    std::unique_ptr<uint8_t[]> buffer;
    size_t used = 0;
    std::vector<Segment> segments;
  };

  static Segment MissingData() {
    Segment segment;
    segment.kind = Segment::Kind::kReadFailed;
    segment.error = Error("zip: entry data missing");
    return segment;
  }

  void Run() {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        free_cv_.wait(lock, [this] { return !free_.empty() || stop_; });
        if (stop_) break;
        index = free_.front();
        free_.pop_front();
      }
      const bool more = FillBatch(batches_[index]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!batches_[index].segments.empty()) ready_.push_back(index);
        if (!more) finished_ = true;
      }
      ready_cv_.notify_one();
      if (!more) return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }

  // Fills `batch` with the next segments. Returns false once nothing is left
  // to produce: every file entry is done, or one failed (the writer stops at
  // the first failure, so nothing after it is needed).
  bool FillBatch(Batch& batch) {
    batch.used = 0;
    batch.segments.clear();
    while (batch.segments.size() < kMaxSegments && kBatchBytes - batch.used >= kMinRoom) {
      if (!stream_) {
        while (next_entry_ < is_file_.size() && !is_file_[next_entry_]) ++next_entry_;
        if (next_entry_ == is_file_.size()) return false;
        entry_ = next_entry_++;
        Result<zip::EntryStream> opened = reader_.OpenEntry(reader_.entries()[entry_]);
        if (!opened.ok()) {
          Push(batch, Segment::Kind::kOpenFailed, nullptr, 0, opened.error());
          return false;
        }
        stream_.emplace(std::move(opened).value());
      }
      uint8_t* out = batch.buffer.get() + batch.used;
      Result<size_t> read = stream_->Read(out, kBatchBytes - batch.used);
      if (!read.ok()) {
        stream_.reset();
        Push(batch, Segment::Kind::kReadFailed, nullptr, 0, read.error());
        return false;
      }
      if (*read == 0) {
        stream_.reset();
        Push(batch, Segment::Kind::kEnd, nullptr, 0, Error());
        continue;
      }
      batch.used += *read;
      Push(batch, Segment::Kind::kData, out, *read, Error());
    }
    return true;
  }

  void Push(Batch& batch, Segment::Kind kind, const uint8_t* data, size_t size,
            Error error) {
    // Consecutive pieces of one entry become one write.
    if (kind == Segment::Kind::kData && !batch.segments.empty()) {
      Segment& last = batch.segments.back();
      if (last.kind == kind && last.entry == entry_ && last.data + last.size == data) {
        last.size += size;
        return;
      }
    }
    Segment segment;
    segment.kind = kind;
    segment.entry = entry_;
    segment.data = data;
    segment.size = size;
    segment.error = std::move(error);
    batch.segments.push_back(std::move(segment));
  }

  const zip::Reader& reader_;
  const std::vector<bool>& is_file_;

  // Producer state: touched by the inflater thread only (or inline).
  size_t next_entry_ = 0;
  size_t entry_ = 0;
  std::optional<zip::EntryStream> stream_;

  // Consumer state: touched by the caller's thread only.
  size_t current_ = kNone;
  size_t position_ = 0;

  std::vector<Batch> batches_;
  std::mutex mutex_;
  std::condition_variable free_cv_;
  std::condition_variable ready_cv_;
  std::deque<size_t> free_;
  std::deque<size_t> ready_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Writes one file entry at `path`, with its content from the inflater.
Error WriteFileEntry(std::string_view name, const std::string& path,
                     std::unordered_set<std::string>& known_dirs, Inflater& inflater) {
  std::string parent = ParentPath(path);
  if (known_dirs.count(parent) == 0) {
    if (Error err = fs::MakeDirAll(parent, kDirMode)) {
      return Errorf("failed to mkdir: %s: %w", parent, err);
    }
    known_dirs.insert(std::move(parent));
  }
  Result<fs::File> out = fs::CreateTruncate(path, kFileMode);
  if (!out.ok()) return Errorf("failed to create: %s: %w", path, out.error());

  Segment segment = inflater.Next();
  if (segment.kind == Segment::Kind::kOpenFailed) {
    return Errorf("failed to open: %s: %w", name, segment.error);
  }
  while (segment.kind == Segment::Kind::kData) {
    if (Error err = out->Write(segment.data, segment.size)) {
      return Errorf("failed to copy from %s to %s: %w", name, path, err);
    }
    segment = inflater.Next();
  }
  if (segment.kind != Segment::Kind::kEnd) {
    return Errorf("failed to copy from %s to %s: %w", name, path, segment.error);
  }
  return Error();  // the file is closed by its owner; a close error is ignored
}

}  // namespace

Error UnzipFromBytes(const uint8_t* data, size_t size, const std::string& destDir,
                     const Progress* progress) {
  KVLN_ASSIGN_OR_RETURN(const zip::Reader reader, zip::Reader::Open(data, size));
  const std::vector<zip::Entry>& entries = reader.entries();
  if (progress) progress->MaxValue(static_cast<int64_t>(entries.size()));
  if (entries.empty()) return Error();

  std::vector<bool> is_file(entries.size());
  for (size_t n = 0; n < entries.size(); ++n) is_file[n] = !IsDirectoryEntry(entries[n]);

  Inflater inflater(reader, is_file);
  const std::string dest = CleanPath(destDir);
  // Folders made or found during this call: nothing here removes one, so a
  // file's parent need be checked once.
  std::unordered_set<std::string> known_dirs;

  for (size_t n = 0; n < entries.size(); ++n) {
    if (progress) progress->Value(static_cast<int64_t>(n));
    const std::string_view name = entries[n].name;
    const std::string path = JoinPath({destDir, RelativeNameOf(name)});
    if (!IsInside(path, dest)) return Errorf("malicious zip path: %s", name);
    if (!is_file[n]) {
      if (Error err = fs::MakeDir(path, kDirMode)) {
        return Errorf("failed to mkdir: %s: %w", path, err);
      }
      known_dirs.insert(path);
      continue;
    }
    KVLN_RETURN_IF_ERROR(WriteFileEntry(name, path, known_dirs, inflater));
  }
  return Error();
}

}  // namespace kvln
