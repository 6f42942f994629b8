// Who decompresses which entry of an archive, and when: worker threads claim
// file entries in archive order and decompress them ahead of the writer
// (the caller's thread), which takes them back strictly in entry order.
// The decompression itself is zip_entry.h's.
#ifndef KVLN_UTIL_ZIP_SCHEDULE_H_
#define KVLN_UTIL_ZIP_SCHEDULE_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/zip_reader.h"
#include "libs/util/zip_entry.h"

namespace kvln::unzip {

// Where a file entry stands with respect to being decompressed ahead of its
// turn, into a file of its own in the folder ahead.
enum class AheadState : uint8_t {
  kUnclaimed,      // not yet decided
  kWritersTurn,    // its turn came first: never ahead
  kDecompressing,  // a worker is decompressing it into its file ahead
  kReady,          // its file ahead is whole and checked
  kGaveUp,         // the worker failed; the writer does it again in its turn
};

// What happens to a file entry.
enum class AheadEvent : uint8_t {
  kClaimedAhead,  // a worker takes it to decompress ahead
  kTurnCame,      // the writer reaches it
  kFinished,      // the worker's file ahead is whole and checked
  kFailed,        // the worker's attempt failed (its file is gone)
};

// The state after `event` in `state`, or nothing when the event cannot
// happen there (a worker claims only unclaimed entries; only a worker
// decompressing an entry finishes or fails it). The turn coming changes
// only an unclaimed entry: later states already say how it is written.
std::optional<AheadState> NextAheadState(AheadState state, AheadEvent event);

// True while the writer's thread, in the turn of an entry in `state` of
// `kind`, waits on a large piece of work (a worker decompressing it ahead,
// or decompressing it itself): workers with full buffers may then go ahead.
bool HoldsWriterUp(AheadState state, EntryKind kind);

// For each entry and one past the last: the room that the file entries
// before it take, each rounded up to a whole 4 KiB block. Sizes that the
// data cannot have count for nothing: such an entry is refused.
std::vector<uint64_t> RoomBefore(const zip::Reader& reader, const std::vector<EntryKind>& kinds);

// Room left free beyond what the entries up to one decompressed ahead need:
// for the file system's own records and for rounding.
inline constexpr uint64_t kSpareRoom = uint64_t{16} << 20;

// The room rule: the free room a volume must have for entry `index` to be
// decompressed ahead while entry `turn` is the writer's, so that the entries
// from `turn` up to `index`, which the writer still has to write, all fit.
// Work ahead then never takes room that the entries before it need, and a
// volume fills up at the same entry as it would in order.
uint64_t RoomNeededAhead(const std::vector<uint64_t>& room_before, size_t turn, size_t index);

// How a file entry is written in its turn.
struct Turn {
  enum class Plan {
    kAsItsKind,      // from the workers' buffers, or mapped by the writer
    kMoveFileAhead,  // its file decompressed ahead is at `path`
    kInflateMapped,  // decompressing it ahead failed: the writer maps it
  };
  Plan plan = Plan::kAsItsKind;
  std::string path;
};

// Decompresses the file entries of an archive ahead of the writer, on
// worker threads of their own. Each worker claims the next entry in archive
// order, decompresses it into its own small pool of reused buffers and goes
// on with the next unclaimed entry; the writer takes the entries back in
// order, each from the worker that claimed it. A worker whose pool is full
// waits for the writer, so memory stays bounded whatever the archive holds;
// but while a large entry holds the writer up, it goes on ahead into files
// of the folder ahead. Should no thread start, the writer's thread
// decompresses on demand instead.
//
// The writer calls TakeTurn and Next only, from one thread; the destructor
// stops and joins the workers and removes the files ahead not taken.
class EntryScheduler {
 public:
  // `ahead_dir`, when not empty, is an empty folder of our own where
  // workers may decompress entries ahead of their turn.
  EntryScheduler(const zip::Reader& reader, const std::vector<EntryKind>& kinds,
                 std::string ahead_dir);
  ~EntryScheduler();
  EntryScheduler(const EntryScheduler&) = delete;
  EntryScheduler& operator=(const EntryScheduler&) = delete;

  // Called when file entry `entry`'s turn comes: from then on no worker
  // takes it ahead. Waits for a worker decompressing it ahead.
  Turn TakeTurn(size_t entry);

  // The next segment of file entry `entry`. Entries are asked for in
  // archive order, each until its end or failure. Blocks until the segment
  // is ready; its data stays valid until the following call.
  Segment Next(size_t entry);

 private:
  static constexpr size_t kWorkers = 2;
  static constexpr size_t kBatchesPerWorker = 6;
  // A batch with less room than this is handed over rather than topped up.
  static constexpr size_t kMinRoom = size_t{16} << 10;
  static constexpr size_t kMaxSegments = 4096;
  static constexpr size_t kNone = static_cast<size_t>(-1);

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

  Segment MissingData();
  bool TakeReadyBatches();
  bool FillInline();
  void Run(Worker& worker);
  void Produce(Worker& worker);
  void DecompressClaimedAhead(Worker& worker);
  bool WaitForFreeBatch(Worker& worker, size_t* batch);
  Claimed ClaimLocked(size_t* entry, bool ahead_only);
  Claimed Claim(size_t* entry);
  void SetWriterOnLargeEntryLocked(bool on_large);
  bool GoAheadLocked(Worker& worker);
  bool MayGoAhead(size_t n) const;
  void MoveLocked(size_t entry, AheadEvent event);
  void StopClaims();
  bool FillBatch(Worker& worker, Batch& batch);
  bool FillFromStream(Worker& worker, Batch& batch);
  std::string AheadPath(size_t entry) const;
  bool HasRoomAhead(size_t index);
  bool DecompressAhead(Worker& worker, size_t index);
  void RemoveFilesAhead();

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
  Error worker_error_;             // the exception a worker ended with
  std::vector<AheadState> ahead_;  // for each entry (only file entries are used)
  size_t turn_ = 0;                // the file entry whose turn it is
  bool writer_on_large_entry_ = false;

  std::array<Worker, kWorkers> workers_;
};

}  // namespace kvln::unzip

#endif  // KVLN_UTIL_ZIP_SCHEDULE_H_
