#include "libs/util/zip_schedule.h"

#include <system_error>
#include <utility>

#include "libs/base/path.h"
#include "libs/platform/fs.h"

namespace kvln::unzip {

std::optional<AheadState> NextAheadState(AheadState state, AheadEvent event) {
  switch (event) {
    case AheadEvent::kClaimedAhead:
      if (state == AheadState::kUnclaimed) return AheadState::kDecompressing;
      return std::nullopt;
    case AheadEvent::kTurnCame:
      if (state == AheadState::kUnclaimed) return AheadState::kWritersTurn;
      if (state == AheadState::kWritersTurn) return std::nullopt;  // one turn per entry
      return state;
    case AheadEvent::kFinished:
      if (state == AheadState::kDecompressing) return AheadState::kReady;
      return std::nullopt;
    case AheadEvent::kFailed:
      if (state == AheadState::kDecompressing) return AheadState::kGaveUp;
      return std::nullopt;
  }
  return std::nullopt;
}

bool HoldsWriterUp(AheadState state, EntryKind kind) {
  return state == AheadState::kDecompressing || state == AheadState::kGaveUp ||
         (state == AheadState::kWritersTurn && kind == EntryKind::kMapped);
}

std::vector<uint64_t> RoomBefore(const zip::Reader& reader, const std::vector<EntryKind>& kinds) {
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

uint64_t RoomNeededAhead(const std::vector<uint64_t>& room_before, size_t turn, size_t index) {
  return room_before[index + 1] - room_before[turn] + kSpareRoom;
}

EntryScheduler::EntryScheduler(const zip::Reader& reader, const std::vector<EntryKind>& kinds,
                               std::string ahead_dir)
    : reader_(reader),
      kinds_(kinds),
      ahead_dir_(std::move(ahead_dir)),
      room_before_(RoomBefore(reader, kinds)),
      ahead_(kinds.size(), AheadState::kUnclaimed) {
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

EntryScheduler::~EntryScheduler() {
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

void EntryScheduler::MoveLocked(size_t entry, AheadEvent event) {
  // Every caller moves only from a state where the event can happen (the
  // transitions are tested as a table); anything else leaves it as it is.
  if (std::optional<AheadState> next = NextAheadState(ahead_[entry], event)) ahead_[entry] = *next;
}

Turn EntryScheduler::TakeTurn(size_t entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  turn_ = entry;
  MoveLocked(entry, AheadEvent::kTurnCame);
  SetWriterOnLargeEntryLocked(HoldsWriterUp(ahead_[entry], kinds_[entry]));
  ready_cv_.wait(lock, [&] { return ahead_[entry] != AheadState::kDecompressing; });
  Turn turn;
  if (ahead_[entry] == AheadState::kReady) {
    turn.plan = Turn::Plan::kMoveFileAhead;
    turn.path = AheadPath(entry);
    SetWriterOnLargeEntryLocked(false);  // moving it into place is quick
  } else if (ahead_[entry] == AheadState::kGaveUp) {
    turn.plan = Turn::Plan::kInflateMapped;
  }
  return turn;
}

Segment EntryScheduler::Next(size_t entry) {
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

// What the writer gets for an entry whose data cannot come any more: the
// error a worker ended with, if one did.
Segment EntryScheduler::MissingData() {
  Segment segment;
  segment.kind = Segment::Kind::kReadFailed;
  std::lock_guard<std::mutex> lock(mutex_);
  segment.error = worker_error_ ? worker_error_ : Error("zip: entry data missing");
  return segment;
}

// Hands batches the writer has read to the end back to their workers and
// takes the next ready batch of every worker that has none, waiting until
// one comes. Returns false when none can come any more.
bool EntryScheduler::TakeReadyBatches() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (Worker& worker : workers_) {
    const bool read_to_end = worker.current != kNone &&
                             worker.position == worker.batches[worker.current].segments.size();
    if (read_to_end) {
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
bool EntryScheduler::FillInline() {
  Worker& worker = workers_[0];
  if (worker.finished) return false;
  worker.current = 0;
  worker.position = 0;
  if (!FillBatch(worker, worker.batches[0])) worker.finished = true;
  return !worker.batches[0].segments.empty();
}

// A worker thread's entry point: no exception leaves it (one would end the
// program); the first one stops the extraction with its error.
void EntryScheduler::Run(Worker& worker) {
  try {
    Produce(worker);
  } catch (...) {
    Error err = ErrorFromCurrentException();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_error_) worker_error_ = std::move(err);
    failed_ = true;
    worker.finished = true;
    if (worker.ahead != kNone) MoveLocked(worker.ahead, AheadEvent::kFailed);
  }
  ready_cv_.notify_one();
}

void EntryScheduler::Produce(Worker& worker) {
  for (;;) {
    if (worker.ahead != kNone) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
      }
      DecompressClaimedAhead(worker);
      continue;
    }
    size_t index;
    if (!WaitForFreeBatch(worker, &index)) break;
    if (worker.ahead != kNone) continue;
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

void EntryScheduler::DecompressClaimedAhead(Worker& worker) {
  const bool whole = DecompressAhead(worker, worker.ahead);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    MoveLocked(worker.ahead, whole ? AheadEvent::kFinished : AheadEvent::kFailed);
    worker.ahead = kNone;
  }
  ready_cv_.notify_one();
}

// Waits until the worker has a free batch (its index in `batch`) or has
// claimed an entry to decompress ahead instead (worker.ahead). Returns false
// once the extraction stops.
bool EntryScheduler::WaitForFreeBatch(Worker& worker, size_t* batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  // No room: the writer is behind. Rather than wait, go on ahead with the
  // next entry when it can be.
  while (worker.free.empty() && !stop_ && !GoAheadLocked(worker)) {
    worker.free_cv.wait(lock);
  }
  if (stop_) return false;
  if (worker.ahead != kNone) return true;
  *batch = worker.free.front();
  worker.free.pop_front();
  return true;
}

// The next entry for a worker to decompress: a buffered one, or a mapped
// one to decompress ahead when there is a folder for that; with
// `ahead_only` (the worker has no room) a buffered one only when it can go
// ahead. Mapped entries whose turn has come are the writer's. Nothing when
// none is left, when an entry has failed (the writer stops at the first
// failure, so nothing after it is needed), or when the next entry must wait
// for room.
EntryScheduler::Claimed EntryScheduler::ClaimLocked(size_t* entry, bool ahead_only) {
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
    MoveLocked(n, AheadEvent::kClaimedAhead);
    *entry = next_entry_++;
    return Claimed::kAhead;
  }
  return Claimed::kNothing;
}

EntryScheduler::Claimed EntryScheduler::Claim(size_t* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ClaimLocked(entry, /*ahead_only=*/false);
}

void EntryScheduler::SetWriterOnLargeEntryLocked(bool on_large) {
  if (on_large && !writer_on_large_entry_) {
    for (Worker& worker : workers_) worker.free_cv.notify_one();
  }
  writer_on_large_entry_ = on_large;
}

// For a worker with no room left while a large entry holds the writer up:
// makes its next entry one to decompress ahead too, when it can go ahead:
// the one it has claimed and not begun (it did not fit the last batch), or
// else the next one to claim. An entry begun goes on in the buffers. A
// writer that is merely slower is waited for: files ahead cost more than
// buffers.
bool EntryScheduler::GoAheadLocked(Worker& worker) {
  if (!writer_on_large_entry_ || worker.stream) return false;
  size_t entry;
  if (worker.claimed) {
    if (!MayGoAhead(worker.entry)) return false;
    entry = worker.entry;
    worker.claimed = false;
    MoveLocked(entry, AheadEvent::kClaimedAhead);
  } else if (ClaimLocked(&entry, /*ahead_only=*/true) != Claimed::kAhead) {
    return false;
  }
  worker.ahead = entry;
  return true;
}

// True when entry `n` may be decompressed ahead: there is a folder for it,
// its turn has not come, and its room can be reserved (a size that its
// data can have, not 0).
bool EntryScheduler::MayGoAhead(size_t n) const {
  const zip::Entry& entry = reader_.entries()[n];
  return !ahead_dir_.empty() && ahead_[n] == AheadState::kUnclaimed &&
         entry.uncompressed_size > 0 && zip::SizeIsPlausible(entry);
}

void EntryScheduler::StopClaims() {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = true;
}

// Fills `batch` with the worker's next segments. Returns false once the
// worker has nothing left to produce.
bool EntryScheduler::FillBatch(Worker& worker, Batch& batch) {
  batch.used = 0;
  batch.segments.clear();
  while (batch.segments.size() < kMaxSegments && batch.room() >= kMinRoom) {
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
      if (entry.uncompressed_size > batch.room()) return true;
      worker.claimed = false;
      if (!InflateIntoBatch(reader_, worker.entry, batch)) {
        StopClaims();
        return false;
      }
      continue;
    }
    if (!FillFromStream(worker, batch)) return false;
  }
  return true;
}

// One read of the worker's entry as a stream (opened at the first): for
// entries whose declared size their data cannot have. Returns false when
// the entry failed.
bool EntryScheduler::FillFromStream(Worker& worker, Batch& batch) {
  if (!worker.stream) {
    Result<zip::EntryStream> opened = reader_.OpenEntry(reader_.entries()[worker.entry]);
    if (!opened.ok()) {
      batch.Push(worker.entry, Segment::Kind::kOpenFailed, nullptr, 0, opened.error());
      StopClaims();
      return false;
    }
    worker.stream.emplace(std::move(opened).value());
  }
  bool ended = false;
  if (!ReadStreamIntoBatch(*worker.stream, worker.entry, batch, &ended)) {
    worker.stream.reset();
    StopClaims();
    return false;
  }
  if (ended) {
    worker.stream.reset();
    worker.claimed = false;
  }
  return true;
}

std::string EntryScheduler::AheadPath(size_t entry) const {
  return JoinPath({ahead_dir_, std::to_string(entry)});
}

// True when the volume has the room that the room rule asks for entry
// `index` to go ahead now.
bool EntryScheduler::HasRoomAhead(size_t index) {
  uint64_t needed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    needed = RoomNeededAhead(room_before_, turn_, index);
  }
  Result<uint64_t> free = fs::FreeSpace(ahead_dir_);
  return free.ok() && *free >= needed;
}

// Decompresses entry `index` into a new file of its own in the folder
// ahead. Returns true when the file is whole and checked. Otherwise (too
// little room, or a failure, after which no file is left) the writer
// decompresses the entry in its turn, where its error is the one reported:
// so the failure here needs no keeping. A failure of the data also stops
// the claims, as the writer will stop there.
bool EntryScheduler::DecompressAhead(Worker& worker, size_t index) {
  if (!HasRoomAhead(index)) return false;
  bool bad_data = false;
  const bool whole = InflateIntoNewFile(reader_, reader_.entries()[index], AheadPath(index),
                                        worker.scratch, &bad_data);
  if (bad_data) StopClaims();
  return whole;
}

// Removes the files ahead that were not moved into place (the extraction
// stopped before their turn). Workers have stopped. A worker that gave up
// left no file; one cut short by an exception is removed here too.
void EntryScheduler::RemoveFilesAhead() {
  if (ahead_dir_.empty()) return;
  for (size_t n = 0; n < ahead_.size(); ++n) {
    const AheadState state = ahead_[n];
    if (state == AheadState::kDecompressing || state == AheadState::kReady ||
        state == AheadState::kGaveUp) {
      (void)fs::Remove(AheadPath(n));  // best effort: the folder's removal reports what is left
    }
  }
}

}  // namespace kvln::unzip
