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
#include "libs/util/zip.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/fs.h"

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
  return IsPathSeparator(path[dest.size()]) || (!dest.empty() && IsPathSeparator(dest.back()));
}

// Decompresses the whole of `entry` from `data` into `out` (room for its
// declared size) and checks its CRC-32: a file's content, whole and checked.
Error InflateChecked(const zip::Entry& entry, const uint8_t* data, uint8_t* out) {
  KVLN_RETURN_IF_ERROR(zip::InflateWhole(entry, data, out));
  return zip::CheckCrc32(entry, out);
}

// How an entry is unpacked.
enum class EntryKind {
  kFolder,
  kBuffered,  // a file decompressed by the workers into their buffers
  kMapped,    // a file decompressed into its mapped output
};

// Whether a file entry is decompressed ahead of its turn.
enum class Ahead : uint8_t {
  kOpen,     // not yet decided
  kInTurn,   // its turn has come first: never ahead
  kWorking,  // a worker is decompressing it into its file ahead
  kReady,    // its file ahead is whole and checked
  kGaveUp,   // the worker failed; the writer does it again in its turn
};

// One piece of an entry's decompressed content, or how the entry ended.
struct Segment {
  enum class Kind { kData, kEnd, kOpenFailed, kReadFailed };
  Kind kind = Kind::kEnd;
  size_t entry = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  Error error;
};

// Decompresses the file entries of an archive ahead of the writer, on worker
// threads of their own. Each worker claims the next entry in archive order,
// decompresses it into its own small pool of reused buffers and goes on with
// the next unclaimed entry; the writer takes the entries back in order, each
// from the worker that claimed it. A worker whose pool is full waits for the
// writer, so memory stays bounded whatever the archive holds. Should no
// thread start, the writer's thread decompresses on demand instead.
class Inflater {
 public:
  // Entries bigger than this are decompressed into their mapped files.
  static constexpr size_t kBatchBytes = size_t{1} << 20;

  // `ahead_dir`, when not empty, is an empty folder of our own where workers
  // may decompress entries ahead of their turn.
  Inflater(const zip::Reader& reader, const std::vector<EntryKind>& kinds, std::string ahead_dir)
      : reader_(reader),
        kinds_(kinds),
        ahead_dir_(std::move(ahead_dir)),
        room_before_(RoomBefore(reader, kinds)),
        ahead_(kinds.size()) {
    for (Worker& worker : workers_) {
      for (size_t i = 0; i < kBatchesPerWorker; ++i) {
        // Not zeroed: pages are only touched (and paid for) once used.
        worker.batches[i].buffer = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
        worker.free.push_back(i);
      }
    }
    for (Worker& worker : workers_) {
      try {
        worker.thread = std::thread([this, &worker] { Run(worker); });
        threaded_ = true;
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        worker.finished = true;  // never claims anything
      }
    }
    // The writer's thread does not take entries ahead for itself.
    if (!threaded_) ahead_dir_.clear();
  }

  ~Inflater() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    for (Worker& worker : workers_) {
      worker.free_cv.notify_all();
      if (worker.thread.joinable()) worker.thread.join();
    }
    RemoveFilesAhead();
  }

  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // How a file entry comes to the writer in its turn.
  struct Turn {
    enum class Kind {
      kInTurn,  // as its kind says: from the workers' buffers, or decompressed by the writer
      kAhead,   // its file decompressed ahead, whole and checked, is at `path`
      kGaveUp,  // decompressing it ahead failed: the writer decompresses it
    };
    Kind kind = Kind::kInTurn;
    std::string path;
  };

  // Called when file entry `entry`'s turn comes: from then on no worker
  // takes it ahead. Waits for a worker decompressing it ahead.
  Turn TakeTurn(size_t entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_ = entry;
    if (ahead_[entry] == Ahead::kOpen) ahead_[entry] = Ahead::kInTurn;
    // A large entry holds the writer up, whether a worker decompresses it
    // ahead or the writer itself does; until its next turn, workers with
    // full buffers may go ahead.
    const Ahead state = ahead_[entry];
    SetWriterHeldLocked(state == Ahead::kWorking || state == Ahead::kGaveUp ||
                        (state == Ahead::kInTurn && kinds_[entry] == EntryKind::kMapped));
    ready_cv_.wait(lock, [&] { return ahead_[entry] != Ahead::kWorking; });
    Turn turn;
    if (ahead_[entry] == Ahead::kReady) {
      turn.kind = Turn::Kind::kAhead;
      turn.path = AheadPath(entry);
      SetWriterHeldLocked(false);  // moving it into place is quick
    } else if (ahead_[entry] == Ahead::kGaveUp) {
      turn.kind = Turn::Kind::kGaveUp;
    }
    return turn;
  }

  // The next segment of file entry `entry`. Entries are asked for in archive
  // order, each until its end or failure. Blocks until the segment is ready;
  // its data stays valid until the following call.
  Segment Next(size_t entry) {
    for (;;) {
      for (Worker& worker : workers_) {
        if (worker.current == kNone) continue;
        std::vector<Segment>& segments = worker.batches[worker.current].segments;
        if (worker.position < segments.size() && segments[worker.position].entry == entry) {
          return std::move(segments[worker.position++]);
        }
      }
      if (!(threaded_ ? TakeReadyBatches() : FillInline())) return MissingData();
    }
  }

 private:
  static constexpr size_t kWorkers = 2;
  static constexpr size_t kBatchesPerWorker = 6;
  // A batch with less room than this is handed over rather than topped up.
  static constexpr size_t kMinRoom = size_t{16} << 10;
  static constexpr size_t kMaxSegments = 4096;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Room left free beyond what the entries up to one decompressed ahead need:
  // for the file system's own records and for rounding.
  static constexpr uint64_t kSpareRoom = uint64_t{16} << 20;

  struct Batch {
    std::unique_ptr<uint8_t[]> buffer;
    size_t used = 0;
    std::vector<Segment> segments;
  };

  // What a worker claimed.
  enum class Claimed { kNothing, kBuffered, kAhead };

  struct Worker {
    std::array<Batch, kBatchesPerWorker> batches;
    // Guarded by mutex_.
    std::deque<size_t> free;
    std::deque<size_t> ready;
    bool finished = false;
    std::condition_variable free_cv;
    // The worker's own: the entry it has claimed (its stream once open).
    bool claimed = false;
    std::optional<zip::EntryStream> stream;
    size_t entry = 0;
    size_t ahead = kNone;  // an entry claimed, to decompress ahead
    // Where an entry that a batch could hold is decompressed ahead (the
    // batches being full then); made at its first use.
    std::unique_ptr<uint8_t[]> scratch;
    // The writer's own: the batch it is reading and where.
    size_t current = kNone;
    size_t position = 0;
    std::thread thread;
  };

  // What the writer gets for an entry whose data cannot come any more: the
  // error a worker ended with, if one did.
  Segment MissingData() {
    Segment segment;
    segment.kind = Segment::Kind::kReadFailed;
    std::lock_guard<std::mutex> lock(mutex_);
    segment.error = worker_error_ ? worker_error_ : Error("zip: entry data missing");
    return segment;
  }

  bool Spent(const Worker& worker) const {
    return worker.current != kNone &&
           worker.position == worker.batches[worker.current].segments.size();
  }

  // Hands spent batches back to their workers and takes the next ready batch
  // of every worker that has none, waiting until one comes. Returns false
  // when none can come any more.
  bool TakeReadyBatches() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (Worker& worker : workers_) {
      if (Spent(worker)) {
        worker.free.push_back(worker.current);
        worker.current = kNone;
        worker.free_cv.notify_one();
      }
    }
    bool took = false;
    ready_cv_.wait(lock, [&] {
      bool can_come = false;
      for (Worker& worker : workers_) {
        if (worker.current != kNone) continue;
        if (!worker.ready.empty()) {
          worker.current = worker.ready.front();
          worker.ready.pop_front();
          worker.position = 0;
          took = true;
        } else if (!worker.finished) {
          can_come = true;
        }
      }
      return took || !can_come;
    });
    return took;
  }

  // Without threads: the first worker's pool, filled on the writer's thread.
  bool FillInline() {
    Worker& worker = workers_[0];
    if (worker.finished) return false;
    worker.current = 0;
    worker.position = 0;
    if (!FillBatch(worker, worker.batches[0])) worker.finished = true;
    return !worker.batches[0].segments.empty();
  }

  // A worker thread's entry point: no exception leaves it (one would end the
  // program); the first one stops the extraction with its error.
  void Run(Worker& worker) {
    try {
      Produce(worker);
    } catch (...) {
      Error err = ErrorFromCurrentException();
      std::lock_guard<std::mutex> lock(mutex_);
      if (!worker_error_) worker_error_ = std::move(err);
      failed_ = true;
      worker.finished = true;
      if (worker.ahead != kNone) ahead_[worker.ahead] = Ahead::kGaveUp;
    }
    ready_cv_.notify_one();
  }

  void Produce(Worker& worker) {
    for (;;) {
      if (worker.ahead != kNone) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stop_) break;
        }
        const bool whole = DecompressAhead(worker, worker.ahead);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ahead_[worker.ahead] = whole ? Ahead::kReady : Ahead::kGaveUp;
          worker.ahead = kNone;
        }
        ready_cv_.notify_one();
        continue;
      }
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // No room: the writer is behind. Rather than wait, go on ahead
        // with the next entry when it can be.
        while (worker.free.empty() && !stop_ && !GoAheadLocked(worker)) {
          worker.free_cv.wait(lock);
        }
        if (stop_) break;
        if (worker.ahead != kNone) continue;
        index = worker.free.front();
        worker.free.pop_front();
      }
      const bool more = FillBatch(worker, worker.batches[index]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (worker.batches[index].segments.empty()) {
          worker.free.push_back(index);
        } else {
          worker.ready.push_back(index);
        }
        if (!more) worker.finished = true;
      }
      ready_cv_.notify_one();
      if (!more) return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    worker.finished = true;
  }

  // The next entry for a worker to decompress: a buffered one, or a mapped
  // one to decompress ahead when there is a folder for that; with
  // `ahead_only` (the worker has no room) a buffered one only when it can go
  // ahead. Mapped entries whose turn has come are the writer's. Nothing when
  // none is left, when an entry has failed (the writer stops at the first
  // failure, so nothing after it is needed), or when the next entry must wait
  // for room.
  Claimed ClaimLocked(size_t* entry, bool ahead_only) {
    for (; !failed_ && next_entry_ < kinds_.size(); ++next_entry_) {
      const size_t n = next_entry_;
      if (kinds_[n] == EntryKind::kFolder) continue;
      if (kinds_[n] == EntryKind::kMapped) {
        if (!MayGoAhead(n)) continue;
      } else if (!ahead_only) {
        *entry = next_entry_++;
        return Claimed::kBuffered;
      } else if (!MayGoAhead(n)) {
        return Claimed::kNothing;
      }
      ahead_[n] = Ahead::kWorking;
      *entry = next_entry_++;
      return Claimed::kAhead;
    }
    return Claimed::kNothing;
  }

  Claimed Claim(size_t* entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ClaimLocked(entry, /*ahead_only=*/false);
  }

  void SetWriterHeldLocked(bool held) {
    if (held && !writer_held_) {
      for (Worker& worker : workers_) worker.free_cv.notify_one();
    }
    writer_held_ = held;
  }

  // For a worker with no room left while a large entry holds the writer up:
  // makes its next entry one to decompress ahead too, when it can go ahead:
  // the one it has claimed and not begun (it did not fit the last batch), or
  // else the next one to claim. An entry begun goes on in the buffers. A
  // writer that is merely slower is waited for: files ahead cost more than
  // buffers.
  bool GoAheadLocked(Worker& worker) {
    if (!writer_held_ || worker.stream) return false;
    size_t entry;
    if (worker.claimed) {
      if (!MayGoAhead(worker.entry)) return false;
      entry = worker.entry;
      worker.claimed = false;
      ahead_[entry] = Ahead::kWorking;
    } else if (ClaimLocked(&entry, /*ahead_only=*/true) != Claimed::kAhead) {
      return false;
    }
    worker.ahead = entry;
    return true;
  }

  // True when entry `n` may be decompressed ahead: there is a folder for it,
  // its turn has not come, and its room can be reserved (a size that its
  // data can have, not 0).
  bool MayGoAhead(size_t n) const {
    const zip::Entry& entry = reader_.entries()[n];
    return !ahead_dir_.empty() && ahead_[n] == Ahead::kOpen && entry.uncompressed_size > 0 &&
           zip::SizeIsPlausible(entry);
  }

  void StopClaims() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }

  // Fills `batch` with the worker's next segments. Returns false once the
  // worker has nothing left to produce.
  bool FillBatch(Worker& worker, Batch& batch) {
    batch.used = 0;
    batch.segments.clear();
    while (batch.segments.size() < kMaxSegments && kBatchBytes - batch.used >= kMinRoom) {
      if (!worker.claimed) {
        size_t claimed_entry;
        const Claimed claimed = Claim(&claimed_entry);
        if (claimed == Claimed::kNothing) return false;
        if (claimed == Claimed::kAhead) {
          // Hand over what the batch holds first: the writer may need it
          // while this worker decompresses the mapped entry.
          worker.ahead = claimed_entry;
          return true;
        }
        worker.entry = claimed_entry;
        worker.claimed = true;
      }
      const zip::Entry& entry = reader_.entries()[worker.entry];
      if (!worker.stream && zip::SizeIsPlausible(entry)) {
        // Whole at once, into the room left or into the next batch.
        if (entry.uncompressed_size > kBatchBytes - batch.used) return true;
        worker.claimed = false;
        if (!InflateWhole(worker.entry, batch)) return false;
        continue;
      }
      if (!worker.stream) {
        Result<zip::EntryStream> opened = reader_.OpenEntry(entry);
        if (!opened.ok()) {
          Push(batch, worker.entry, Segment::Kind::kOpenFailed, nullptr, 0, opened.error());
          StopClaims();
          return false;
        }
        worker.stream.emplace(std::move(opened).value());
      }
      uint8_t* out = batch.buffer.get() + batch.used;
      Result<size_t> read = worker.stream->Read(out, kBatchBytes - batch.used);
      if (!read.ok()) {
        worker.stream.reset();
        Push(batch, worker.entry, Segment::Kind::kReadFailed, nullptr, 0, read.error());
        StopClaims();
        return false;
      }
      if (*read == 0) {
        worker.stream.reset();
        worker.claimed = false;
        Push(batch, worker.entry, Segment::Kind::kEnd, nullptr, 0, Error());
        continue;
      }
      batch.used += *read;
      Push(batch, worker.entry, Segment::Kind::kData, out, *read, Error());
    }
    return true;
  }

  // Decompresses entry `index`, whose size fits the room left in `batch`,
  // as a whole into it. Returns false when the entry failed.
  bool InflateWhole(size_t index, Batch& batch) {
    const zip::Entry& entry = reader_.entries()[index];
    Result<const uint8_t*> data = reader_.LocateData(entry);
    if (!data.ok()) {
      Push(batch, index, Segment::Kind::kOpenFailed, nullptr, 0, data.error());
      StopClaims();
      return false;
    }
    uint8_t* out = batch.buffer.get() + batch.used;
    const size_t size = static_cast<size_t>(entry.uncompressed_size);
    if (Error err = zip::InflateWhole(entry, *data, out)) {
      Push(batch, index, Segment::Kind::kReadFailed, nullptr, 0, std::move(err));
      StopClaims();
      return false;
    }
    batch.used += size;
    // The content is written even when its checksum fails, as a stream
    // hands out its last bytes before the check.
    if (size > 0) Push(batch, index, Segment::Kind::kData, out, size, Error());
    if (Error err = zip::CheckCrc32(entry, out)) {
      Push(batch, index, Segment::Kind::kReadFailed, nullptr, 0, std::move(err));
      StopClaims();
      return false;
    }
    Push(batch, index, Segment::Kind::kEnd, nullptr, 0, Error());
    return true;
  }

  std::string AheadPath(size_t entry) const {
    return JoinPath({ahead_dir_, std::to_string(entry)});
  }

  // For each entry and one past the last: the room that the file entries
  // before it take, each rounded up to a whole 4 KiB block. Sizes that the
  // data cannot have count for nothing: such an entry is refused.
  static std::vector<uint64_t> RoomBefore(const zip::Reader& reader,
                                          const std::vector<EntryKind>& kinds) {
    std::vector<uint64_t> room(kinds.size() + 1, 0);
    for (size_t n = 0; n < kinds.size(); ++n) {
      const zip::Entry& entry = reader.entries()[n];
      uint64_t size = 0;
      if (kinds[n] != EntryKind::kFolder && zip::SizeIsPlausible(entry)) {
        size = (entry.uncompressed_size + 4095) / 4096 * 4096;
      }
      room[n + 1] = room[n] + size;
    }
    return room;
  }

  // True when the volume has room for entry `index` and for every entry
  // from the one whose turn it is up to it, which the writer still has to
  // write, with some to spare.
  bool HasRoomAhead(size_t index) {
    uint64_t needed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      needed = room_before_[index + 1] - room_before_[turn_] + kSpareRoom;
    }
    Result<uint64_t> free = fs::FreeSpace(ahead_dir_);
    return free.ok() && *free >= needed;
  }

  // Decompresses entry `index` into a new file of its own in the folder
  // ahead. Returns true when the file is whole and checked. Otherwise (too
  // little room, or a failure, after which the file is removed) the writer
  // decompresses the entry in its turn, where its error is the one reported:
  // so the failure here needs no keeping. A failure of the data also stops
  // the claims, as the writer will stop there.
  bool DecompressAhead(Worker& worker, size_t index) {
    if (!HasRoomAhead(index)) return false;
    const zip::Entry& entry = reader_.entries()[index];
    const std::string path = AheadPath(index);
    Result<fs::File> file = fs::CreateNew(path, kFileMode);
    if (!file.ok()) return false;
    std::optional<fs::MappedOutput> mapped;
    const auto give_up = [&](bool bad_data) {
      if (bad_data) StopClaims();
      mapped.reset();  // Windows removes no file that is still mapped
      (void)file->Close();
      (void)fs::Remove(path);
      return false;
    };
    Result<const uint8_t*> data = reader_.LocateData(entry);
    if (!data.ok()) return give_up(true);
    // Small: through memory and one write, cheaper than a mapping.
    const bool small = entry.uncompressed_size <= kBatchBytes;
    uint8_t* out;
    if (small) {
      if (!worker.scratch) worker.scratch = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
      out = worker.scratch.get();
    } else {
      Result<fs::MappedOutput> made = fs::MappedOutput::Create(*file, entry.uncompressed_size);
      if (!made.ok()) return give_up(false);
      out = mapped.emplace(std::move(made).value()).data();
    }
    if (InflateChecked(entry, *data, out)) return give_up(true);
    if (small && file->Write(out, static_cast<size_t>(entry.uncompressed_size))) {
      return give_up(false);
    }
    if (mapped && mapped->Flush()) return give_up(false);
    mapped.reset();  // unmapped before the file is closed
    file->StartWriteback();
    if (file->Close()) {
      (void)fs::Remove(path);
      return false;
    }
    return true;
  }

  // Removes the files ahead that were not moved into place (the extraction
  // stopped before their turn). Workers have stopped.
  void RemoveFilesAhead() {
    if (ahead_dir_.empty()) return;
    for (size_t n = 0; n < ahead_.size(); ++n) {
      if (ahead_[n] == Ahead::kWorking || ahead_[n] == Ahead::kReady) {
        (void)fs::Remove(AheadPath(n));  // best effort: the folder's removal reports what is left
      }
    }
  }

  static void Push(Batch& batch, size_t entry, Segment::Kind kind, const uint8_t* data, size_t size,
                   Error error) {
    // Consecutive pieces of one entry become one write.
    if (kind == Segment::Kind::kData && !batch.segments.empty()) {
      Segment& last = batch.segments.back();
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
    batch.segments.push_back(std::move(segment));
  }

  const zip::Reader& reader_;
  const std::vector<EntryKind>& kinds_;
  std::string ahead_dir_;
  const std::vector<uint64_t> room_before_;
  bool threaded_ = false;

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  // Guarded by mutex_.
  size_t next_entry_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  Error worker_error_;        // the exception a worker ended with
  std::vector<Ahead> ahead_;  // for each entry (only file entries are used)
  size_t turn_ = 0;           // the file entry whose turn it is
  bool writer_held_ = false;  // by a large entry

  std::array<Worker, kWorkers> workers_;
};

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
// inflater.
Error WriteFileEntry(size_t entry, std::string_view name, const std::string& path,
                     std::unordered_set<std::string>& known_dirs, Inflater& inflater) {
  KVLN_ASSIGN_OR_RETURN(fs::File out, CreateFileAt(path, known_dirs));

  Segment segment = inflater.Next(entry);
  if (segment.kind == Segment::Kind::kOpenFailed) {
    return Errorf("failed to open: %s: %w", name, segment.error);
  }
  while (segment.kind == Segment::Kind::kData) {
    if (Error err = out.Write(segment.data, segment.size)) {
      return Errorf("failed to copy from %s to %s: %w", name, path, err);
    }
    segment = inflater.Next(entry);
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
  Error err = [&] {
    KVLN_ASSIGN_OR_RETURN(fs::MappedOutput mapped,
                          fs::MappedOutput::Create(out, entry.uncompressed_size));
    KVLN_RETURN_IF_ERROR(InflateChecked(entry, *data, mapped.data()));
    // A failure to write the pages back shows here, not at the unmapping.
    return mapped.Flush();
  }();
  if (!err) out.StartWriteback();
  if (!err) err = out.Close();
  if (err) return Errorf("failed to copy from %s to %s: %w", entry.name, path, err);
  return Error();
}

// Writes file entry `index` at `path` in its turn: moved into place when a
// worker has decompressed it ahead, else as its kind says.
Error WriteFileInTurn(size_t index, EntryKind kind, const zip::Reader& reader,
                      const std::string& path, std::unordered_set<std::string>& known_dirs,
                      Inflater& inflater) {
  const zip::Entry& entry = reader.entries()[index];
  Inflater::Turn turn = inflater.TakeTurn(index);
  switch (turn.kind) {
    case Inflater::Turn::Kind::kAhead:
      KVLN_RETURN_IF_ERROR(MakeParentOf(path, known_dirs));
      // Replacing, as a create would truncate a file of an earlier entry of
      // the same name.
      if (Error err = fs::RenameReplacing(turn.path, path)) {
        return Errorf("failed to create: %s: %w", path, err);
      }
      return Error();
    case Inflater::Turn::Kind::kGaveUp:
      return WriteMappedEntry(reader, entry, path, known_dirs);
    case Inflater::Turn::Kind::kInTurn:
      break;
  }
  if (kind == EntryKind::kMapped) return WriteMappedEntry(reader, entry, path, known_dirs);
  return WriteFileEntry(index, entry.name, path, known_dirs, inflater);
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

EntryKind KindOf(const zip::Entry& entry) {
  if (IsDirectoryEntry(entry)) return EntryKind::kFolder;
  if (zip::SizeIsPlausible(entry) && entry.uncompressed_size > Inflater::kBatchBytes) {
    return EntryKind::kMapped;
  }
  return EntryKind::kBuffered;
}

}  // namespace

Error UnzipFromBytes(const uint8_t* data, size_t size, const std::string& destDir,
                     const Progress* progress) {
  KVLN_ASSIGN_OR_RETURN(const zip::Reader reader, zip::Reader::Open(data, size));
  const std::vector<zip::Entry>& entries = reader.entries();
  if (progress) progress->MaxValue(static_cast<int64_t>(entries.size()));
  if (entries.empty()) return Error();

  std::vector<EntryKind> kinds(entries.size());
  for (size_t n = 0; n < entries.size(); ++n) kinds[n] = KindOf(entries[n]);

  AheadFolder ahead = AheadFolder::MakeIn(destDir, kinds);
  std::optional<Inflater> inflater;
  inflater.emplace(reader, kinds, ahead.path());
  const std::string dest = CleanPath(destDir);
  // Folders made or found during this call: nothing here removes one, so a
  // file's parent need be checked once.
  std::unordered_set<std::string> known_dirs;

  for (size_t n = 0; n < entries.size(); ++n) {
    if (progress) {
      progress->Value(static_cast<int64_t>(n));
      if (progress->Interrupted) KVLN_RETURN_IF_ERROR(progress->Interrupted());
    }
    const std::string_view name = entries[n].name;
    const std::string path = JoinPath({destDir, RelativeNameOf(name)});
    // A package is made for Windows: a device name, an element that Windows
    // would read as another name, or a colon (a drive-relative name, or a
    // stream of another file on NTFS) is hostile wherever it is unpacked, so
    // that one archive means one thing everywhere.
    if (!IsInside(path, dest) || NamesWindowsDevice(name) || HasElementWindowsTrims(name) ||
        name.find(':') != std::string_view::npos) {
      return Errorf("malicious zip path: %s", name);
    }
    if (kinds[n] == EntryKind::kFolder) {
      // Folder entries come in any order, twice, or without their parents'
      // entries: what counts is that the folder is there afterwards.
      if (Error err = fs::MakeDirAll(path, kDirMode)) {
        return Errorf("failed to mkdir: %s: %w", path, err);
      }
      known_dirs.insert(path);
      continue;
    }
    KVLN_RETURN_IF_ERROR(WriteFileInTurn(n, kinds[n], reader, path, known_dirs, *inflater));
  }
  // Every file ahead has been moved into place; the folder is empty.
  inflater.reset();
  return ahead.Remove();
}

}  // namespace kvln
