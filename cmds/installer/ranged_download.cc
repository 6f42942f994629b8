// An upgrade's package fetched in parts (see ranged_download.h).
//
// The archive is held in a buffer of its whole size, as a whole download
// would hold it, but only its tail, its central directory and the records
// of the entries not reused are ever written into it; the rest stays zeros,
// and the unpacking skips those entries. Anything this way cannot do as the
// whole package's unpacking would (a server that does not answer ranges,
// end records outside the tail, an archive the reader refuses, a body that
// changed on the server) falls back to asking for the whole package, so
// every refusal reads as it always has.
#include "cmds/installer/ranged_download.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cmds/installer/body.h"
#include "cmds/installer/run.h"
#include "cmds/installer/run_log.h"
#include "cmds/installer/target.h"
#include "cmds/installer/transfer_figures.h"
#include "libs/base/ascii.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/util/zip.h"
#include "libs/util/zip_entry.h"

namespace kvln::installer {
namespace {

// The size of each read of a previous file, and of each read of a body.
constexpr size_t kChunkBytes = size_t{1} << 20;

// Runs `work(i, buffer)` for i in [0, count) on a few threads, each with a
// buffer of kChunkBytes of its own.
void ForEachInParallel(size_t count, const std::function<void(size_t, uint8_t*)>& work) {
  const size_t threads =
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, count});
  std::atomic<size_t> next{0};
  const auto drain = [&] {
    const auto buffer = std::make_unique<uint8_t[]>(kChunkBytes);
    for (size_t i = next++; i < count; i = next++) work(i, buffer.get());
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  drain();
  for (std::thread& helper : helpers) helper.join();
}

// The path of `name` relative to the folder `root`, or nothing for a name
// that would leave it (or name the folder itself).
std::optional<std::string> RelativeTo(const std::string& root, std::string_view name) {
  Result<std::string> path = unzip::DestinationOf(root, name);
  const std::string clean_root = CleanPath(root);
  if (!path.ok() || path->size() <= clean_root.size() + 1) return std::nullopt;
  return path->substr(clean_root.size() + 1);
}

// The file of `entry` below `root_final`, open for reading and reached
// through no link; nothing for a name outside the folder, or a file that
// is not there as a regular file or cannot be opened.
std::optional<fs::File> OpenPrevious(const std::string& root_final, const zip::Entry& entry) {
  const std::optional<std::string> relative = RelativeTo(root_final, entry.name);
  if (!relative) return std::nullopt;
  Result<fs::File> file = fs::OpenRegularBelow(root_final, *relative);
  if (!file.ok()) return std::nullopt;
  return std::move(file).value();
}

// Reads `source` to its end, handing each chunk to `each` (when set), and
// tells whether it held exactly the entry's size and CRC-32; false too when
// it cannot be read. Errors: `each`'s.
Result<bool> ReadsAsEntry(fs::File& source, const zip::Entry& entry, uint8_t* buffer,
                          const std::function<Error(const uint8_t*, size_t)>& each) {
  uint32_t crc = 0;
  uint64_t read = 0;
  for (;;) {
    Result<size_t> n = source.Read(buffer, kChunkBytes);
    if (!n.ok()) return false;
    if (*n == 0) break;
    read += *n;
    if (read > entry.uncompressed_size) return false;
    crc = zip::Crc32(crc, buffer, *n);
    if (each) KVLN_RETURN_IF_ERROR(each(buffer, *n));
  }
  return read == entry.uncompressed_size && crc == entry.crc32;
}

// True when `entry`'s file below `root_final` is a regular file of its size
// and CRC-32, reached through no link.
bool IsUnchanged(const std::string& root_final, const zip::Entry& entry, uint8_t* buffer) {
  std::optional<fs::File> file = OpenPrevious(root_final, entry);
  if (!file) return false;
  // A file of another size is not read.
  Result<uint64_t> size = file->Size();
  if (!size.ok() || *size != entry.uncompressed_size) return false;
  Result<bool> same = ReadsAsEntry(*file, entry, buffer, {});
  return same.ok() && *same;
}

// Copies the file of `entry` below `root_final` to its place below
// `staged`, checking on the way that it has the entry's size and CRC-32, so
// that what is written is what was checked. False when it cannot be read
// or differs: nothing is left at its place. `*write_failure` tells a
// failure to write.
bool CopyIfUnchanged(const std::string& root_final, const std::string& staged,
                     const zip::Entry& entry, uint8_t* buffer, Error* write_failure) {
  Result<std::string> dest = unzip::DestinationOf(staged, entry.name);
  if (!dest.ok()) return false;
  std::optional<fs::File> source = OpenPrevious(root_final, entry);
  if (!source) return false;
  Result<fs::File> out = fs::CreateNew(*dest, unzip::kFileMode);
  if (!out.ok()) {
    *write_failure = Errorf("failed to create: %s: %w", *dest, out.error());
    return false;
  }
  Result<bool> same = ReadsAsEntry(*source, entry, buffer, [&](const uint8_t* data, size_t n) {
    return out->Write(data, n);
  });
  if (!same.ok()) {
    *write_failure = Errorf("failed to copy from %s to %s: %w", source->path(), *dest, same.error());
  } else if (*same) {
    out->StartWriteback();
    // A delayed write can fail only here: the file is not whole until closed.
    Error closed = out->Close();
    if (!closed) return true;
    *write_failure = Errorf("failed to copy from %s to %s: %w", source->path(), *dest, closed);
  }
  (void)out->Close();
  (void)fs::Remove(*dest);  // the entry is fetched and unpacked over it
  return false;
}

// The indexes of `entries` in the order of their local headers.
std::vector<size_t> ByOffset(const std::vector<zip::Entry>& entries) {
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  return order;
}

// For each entry: where its record ends, at the next record that begins
// after its own (a local header, or the central directory at
// `directory_offset`).
std::vector<uint64_t> RecordEnds(const std::vector<zip::Entry>& entries, uint64_t directory_offset) {
  const std::vector<size_t> order = ByOffset(entries);
  std::vector<uint64_t> ends(entries.size(), directory_offset);
  uint64_t next = directory_offset;
  for (size_t k = order.size(); k-- > 0;) {
    const uint64_t first = entries[order[k]].local_header_offset;
    ends[order[k]] = next;
    if (k > 0 && entries[order[k - 1]].local_header_offset < first) next = first;
  }
  return ends;
}

// The name as the file system of a package's users compares it: letter
// case aside, either slash.
std::string NameKey(std::string_view name) {
  std::string key = AsciiLowered(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace

std::optional<std::vector<bool>> FindReusable(const std::string& root_final,
                                              const std::vector<zip::Entry>& entries,
                                              const std::vector<uint64_t>& record_bytes,
                                              uint64_t most) {
  const auto bytes_of = [&record_bytes](size_t i) {
    return i < record_bytes.size() ? record_bytes[i] : 0;
  };
  std::unordered_map<std::string, int> named;
  for (const zip::Entry& entry : entries) ++named[NameKey(entry.name)];
  std::vector<size_t> candidates;
  uint64_t fetched = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (unzip::IsDirectoryEntry(entries[i])) continue;
    // A name given twice is written twice by the unpacking, the last one
    // winning: such entries are all unpacked, in their order.
    if (named[NameKey(entries[i].name)] == 1) {
      candidates.push_back(i);
    } else {
      fetched += bytes_of(i);
    }
  }
  if (fetched > most) return std::nullopt;
  // The largest first: a package that changed much shows it soonest.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](size_t a, size_t b) { return bytes_of(a) > bytes_of(b); });
  std::atomic<uint64_t> not_same{fetched};
  std::atomic<bool> over{false};
  std::vector<uint8_t> same(entries.size(), 0);  // bytes: written from several threads
  ForEachInParallel(candidates.size(), [&](size_t c, uint8_t* buffer) {
    if (over.load()) return;
    const size_t i = candidates[c];
    same[i] = IsUnchanged(root_final, entries[i], buffer) ? 1 : 0;
    if (!same[i] && (not_same += bytes_of(i)) > most) over.store(true);
  });
  if (over.load()) return std::nullopt;
  return std::vector<bool>(same.begin(), same.end());
}

std::vector<ByteSpan> PlanRanges(const std::vector<zip::Entry>& entries,
                                 const std::vector<bool>& fetch, uint64_t directory_offset,
                                 uint64_t held_from) {
  const std::vector<uint64_t> ends = RecordEnds(entries, directory_offset);
  std::vector<size_t> order = ByOffset(entries);
  std::vector<ByteSpan> spans;
  for (const size_t i : order) {
    if (!fetch[i]) continue;
    const uint64_t first = entries[i].local_header_offset;
    const uint64_t end = std::min(ends[i], held_from);
    // Nothing left to ask for: the record came with the tail, or lies
    // outside the archive, which the reader refuses.
    if (end <= first) continue;
    const ByteSpan span{first, end - 1};
    if (!spans.empty() && span.first <= spans.back().last + kMergeGap) {
      spans.back().last = std::max(spans.back().last, span.last);
    } else {
      spans.push_back(span);
    }
  }
  return spans;
}

namespace {

// How a read of a part ended.
enum class PartEnd {
  kWhole,      // the part came whole
  kRestarted,  // the answer turned into the whole package (a retry's 200)
};

// Reads the body of `response`, the 206 of `span`, into `base` at the
// span's place, counting each chunk through `chunk`. Should a retry be
// answered with the whole package, its first bytes go to `base`'s start and
// `*moved` tells how many.
Result<PartEnd> ReadPart(http::Response& response, uint8_t* base, ByteSpan span,
                         const std::function<Error(size_t)>& chunk, size_t* moved) {
  uint64_t at = span.first;
  const uint64_t end = span.last + 1;
  uint8_t past_end[4096];  // where a read at the part's end goes
  for (;;) {
    uint8_t* room = at < end ? base + at : past_end;
    const size_t capacity =
        at < end ? static_cast<size_t>(std::min<uint64_t>(end - at, kChunkBytes)) : sizeof past_end;
    KVLN_ASSIGN_OR_RETURN(const size_t n, response.Read(room, capacity));
    if (response.TakeRestart()) {
      std::memmove(base, room, n);
      *moved = n;
      return PartEnd::kRestarted;
    }
    if (n == 0) return PartEnd::kWhole;
    at += n;
    if (chunk) KVLN_RETURN_IF_ERROR(chunk(n));
  }
}

// The ranged download of one package, step by step.
class RangedDownload {
 public:
  RangedDownload(Run& run, DownloadDialog& shown, ByteBuffer& package)
      : run_(run), shown_(shown), package_(package) {}

  Result<RangedOutcome> Go(http::Response& tail, RequestLine& tail_line);

 private:
  using Way = RangedOutcome::Way;

  // The whole package asked for, after a note saying why.
  RangedOutcome AskWhole(std::string_view why) {
    run_.env.log->Note("upgrade: the whole package: " + std::string(why));
    RangedOutcome outcome;
    outcome.way = Way::kAskWhole;
    outcome.staged = staged_;
    return outcome;
  }
  // `response` (a 200, kept in the run's scope) read on as the whole
  // package; its first `moved` bytes are at the buffer's start.
  RangedOutcome ReadWhole(http::Response& response, size_t moved) {
    run_.env.log->Note("upgrade: the whole package: the server sent all of it");
    package_.Commit(moved);
    RangedOutcome outcome;
    outcome.way = Way::kWholeRead;
    outcome.staged = staged_;
    outcome.whole = &response;
    return outcome;
  }

  // Asks for `span` and reads it into place. Nothing when it came; else how
  // the download goes on (the server sent the whole package, or something
  // other than the part).
  Result<std::optional<RangedOutcome>> Fetch(ByteSpan span);
  // Copies the reused files into the staged folder; those that turn out
  // to differ after all are fetched instead. Errors: a failure to write.
  Error CopyReused(const std::vector<zip::Entry>& entries);
  // Empties the staged folder before the whole package is unpacked there.
  Error EmptyStaged();
  Error Counted(size_t n) { return shown_.Write(n); }

  Run& run_;
  DownloadDialog& shown_;
  ByteBuffer& package_;
  uint8_t* base_ = nullptr;  // the archive's room: package_'s first bytes
  uint64_t total_ = 0;       // the archive's size
  std::string validator_;
  std::string target_final_;
  std::string staged_;
  std::vector<bool> reused_;
  uint64_t fetched_ = 0;  // body bytes read, the tail's included
  int requests_ = 1;
};

Result<std::optional<RangedOutcome>> RangedDownload::Fetch(ByteSpan span) {
  const std::string& url = run_.options.url;
  http::Options options = shown_.Options(run_);
  options.range = http::RangeRequest{0, span.first, span.last, validator_};
  RequestLine line(*run_.env.log, url);
  const std::string line_range =
      "bytes=" + std::to_string(span.first) + "-" + std::to_string(span.last);
  line.Range(line_range);
  ++requests_;
  Result<http::Response> got = http::Get(url, options);
  if (!got.ok()) {
    line.Failed(got.error());
    return Errorf("Failed to get URL: %w", shown_.CanceledOr(got.error()));
  }
  line.Responded(got->status(), got->content_length());
  const std::optional<http::Part> part = got->part();
  if (got->status() == 200) {
    line.Range(line_range + ", answered with the whole package");
    KVLN_RETURN_IF_ERROR(EmptyStaged());
    return std::optional<RangedOutcome>(ReadWhole(run_.scope.Keep(std::move(got).value()), 0));
  }
  if (!part || part->first != span.first || part->last != span.last || part->total != total_) {
    KVLN_RETURN_IF_ERROR(EmptyStaged());
    return std::optional<RangedOutcome>(AskWhole(
        "the server answered the range " + std::to_string(span.first) + "-" +
        std::to_string(span.last) + " with status " + std::to_string(got->status())));
  }
  size_t moved = 0;
  uint64_t counted = 0;
  Result<PartEnd> read = ReadPart(*got, base_, span, [&](size_t n) {
    counted += n;
    line.Add(n);
    return Counted(n);
  }, &moved);
  fetched_ += counted;
  if (!read.ok()) {
    line.Failed(read.error());
    return Errorf("Failed to read response body: %w", shown_.ReadFailure(read.error()));
  }
  if (*read == PartEnd::kRestarted) {
    KVLN_RETURN_IF_ERROR(EmptyStaged());
    return std::optional<RangedOutcome>(
        ReadWhole(run_.scope.Keep(std::move(got).value()), moved));
  }
  return std::optional<RangedOutcome>();
}

Error RangedDownload::EmptyStaged() {
  reused_.clear();
  if (staged_.empty()) return Error();
  Result<std::vector<fs::DirEntry>> children = fs::ReadDir(staged_);
  if (!children.ok()) return Errorf("Failed to empty the unpacking folder: %w", children.error());
  for (const fs::DirEntry& child : *children) {
    if (Error err = fs::RemoveTree(JoinPath({staged_, child.name}))) {
      return Errorf("Failed to empty the unpacking folder: %w", err);
    }
  }
  return Error();
}

Error RangedDownload::CopyReused(const std::vector<zip::Entry>& entries) {
  std::vector<size_t> copies;
  std::unordered_set<std::string> folders;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!reused_[i]) continue;
    copies.push_back(i);
    Result<std::string> path = unzip::DestinationOf(staged_, entries[i].name);
    if (path.ok()) folders.insert(ParentPath(*path));
  }
  // The folders first, on one thread: the copies then only make files.
  for (const std::string& folder : folders) {
    if (Error err = fs::MakeDirAll(folder, unzip::kDirMode)) {
      return Errorf("Failed to mkdir: %s: %w", folder, err);
    }
  }
  std::vector<uint8_t> copied(entries.size(), 0);
  std::mutex failed_mutex;
  Error failed;
  std::atomic<bool> stop{false};
  http::Canceler* canceler = shown_.canceler();
  ForEachInParallel(copies.size(), [&](size_t c, uint8_t* buffer) {
    if (stop.load() || canceler->canceled()) return;
    Error write_failure;
    const bool same =
        CopyIfUnchanged(target_final_, staged_, entries[copies[c]], buffer, &write_failure);
    if (write_failure) {
      std::lock_guard<std::mutex> lock(failed_mutex);
      if (!failed) failed = std::move(write_failure);
      stop.store(true);
      return;
    }
    copied[copies[c]] = same ? 1 : 0;
  });
  KVLN_RETURN_IF_ERROR(failed);
  for (size_t i : copies) reused_[i] = copied[i] != 0;
  return Error();
}

// False when the central directory alone shows records that overlap: an
// entry's local header (its fixed part and its name, as the directory gives
// them) and data reaching past the next record, as the reader's check of
// the whole archive finds them. That check, which also counts each local
// header's extra field, then refuses the archive as it always has.
bool RecordsMayFit(const std::vector<zip::Entry>& entries, uint64_t directory_offset) {
  constexpr uint64_t kLocalHeaderSize = 30;
  const std::vector<size_t> order = ByOffset(entries);
  for (size_t k = 0; k < order.size(); ++k) {
    const zip::Entry& entry = entries[order[k]];
    const uint64_t limit =
        k + 1 < order.size() ? entries[order[k + 1]].local_header_offset : directory_offset;
    const uint64_t header = kLocalHeaderSize + entry.stored_name.size();
    if (entry.local_header_offset > limit || header > limit - entry.local_header_offset ||
        entry.compressed_size > limit - entry.local_header_offset - header) {
      return false;
    }
  }
  return true;
}

// The entries whose records are fetched: the files not reused.
std::vector<bool> ToFetch(const std::vector<zip::Entry>& entries, const std::vector<bool>& reused) {
  std::vector<bool> fetch(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fetch[i] = !reused[i] && !unzip::IsDirectoryEntry(entries[i]);
  }
  return fetch;
}

uint64_t BytesIn(const std::vector<ByteSpan>& spans) {
  uint64_t bytes = 0;
  for (const ByteSpan& span : spans) bytes += span.size();
  return bytes;
}

// For each entry: the bytes of its record that would be fetched alone.
std::vector<uint64_t> RecordBytes(const std::vector<zip::Entry>& entries,
                                  uint64_t directory_offset, uint64_t held_from) {
  const std::vector<uint64_t> ends = RecordEnds(entries, directory_offset);
  std::vector<uint64_t> bytes(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t end = std::min(ends[i], held_from);
    bytes[i] = end > entries[i].local_header_offset ? end - entries[i].local_header_offset : 0;
  }
  return bytes;
}

// For each entry: true when it is a file whose name below `root_final` holds
// a regular file of its size (a link there is not followed).
std::vector<bool> SameSizes(const std::string& root_final, const std::vector<zip::Entry>& entries) {
  std::vector<bool> same(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (unzip::IsDirectoryEntry(entries[i])) continue;
    const std::optional<std::string> relative = RelativeTo(root_final, entries[i].name);
    if (!relative) continue;
    Result<fs::FileInfo> info = fs::Lstat(JoinPath({root_final, *relative}));
    same[i] = info.ok() && info->type == fs::FileType::kRegular &&
              info->size == entries[i].uncompressed_size;
  }
  return same;
}

// Why fetching `spans` is no cheaper than the whole package of `total`
// bytes: too many requests, or more than half its bytes; nothing when it is.
std::optional<std::string> OverBounds(const std::vector<ByteSpan>& spans, uint64_t total) {
  if (spans.size() > kMostRanges) {
    return "the changed files lie in " + std::to_string(spans.size()) + " ranges";
  }
  if (BytesIn(spans) > total / 2) {
    return "the changed files take " + std::to_string(BytesIn(spans)) + " of its " +
           std::to_string(total) + " bytes";
  }
  return std::nullopt;
}

Result<RangedOutcome> RangedDownload::Go(http::Response& tail, RequestLine& tail_line) {
  const http::Part part = *tail.part();
  total_ = part.total;
  validator_ = tail.validator();
  // The buffer a whole download would take, with the same ceiling.
  if (total_ > BodyCeiling() || total_ > SIZE_MAX) return AskWhole("it is larger than memory allows");
  Result<uint8_t*> room = package_.Room(static_cast<size_t>(total_));
  if (!room.ok()) return AskWhole(room.error().message());
  base_ = *room;
  KVLN_RETURN_IF_ERROR(shown_.Begin(-1));

  size_t moved = 0;
  Result<PartEnd> read = ReadPart(tail, base_, ByteSpan{part.first, part.last}, [&](size_t n) {
    fetched_ += n;
    tail_line.Add(n);
    return Counted(n);
  }, &moved);
  if (!read.ok()) {
    tail_line.Failed(read.error());
    return Errorf("Failed to read response body: %w", shown_.ReadFailure(read.error()));
  }
  if (*read == PartEnd::kRestarted) return ReadWhole(tail, moved);
  tail_line.Finish();

  Result<zip::DirectoryBounds> bounds = zip::LocateCentralDirectory(base_, total_);
  if (!bounds.ok() || bounds->records_from < part.first) {
    return AskWhole("its end records are not in its last " + std::to_string(part.last - part.first + 1) +
                    " bytes");
  }
  if (bounds->offset < part.first) {
    KVLN_ASSIGN_OR_RETURN(std::optional<RangedOutcome> other,
                          Fetch(ByteSpan{bounds->offset, part.first - 1}));
    if (other) return std::move(*other);
  }
  // An archive the reader refuses is refused as the whole package is, by
  // the whole package's unpacking.
  Result<zip::Reader> reader = zip::Reader::Open(base_, static_cast<size_t>(total_));
  if (!reader.ok()) return AskWhole(reader.error().message());
  const std::vector<zip::Entry>& entries = reader->entries();
  if (!RecordsMayFit(entries, bounds->offset)) return AskWhole("its records overlap");

  // What the whole package's unpacking checks before its first entry.
  const std::string& target = run_.options.target;
  if (Error err = CheckReplaceableTarget(run_.env, target)) {
    return Errorf("Failed to uninstall previous version's browser: %w", err);
  }
  KVLN_RETURN_IF_ERROR(CheckRoomFor(run_.env, target, entries));

  Result<std::string> target_final = fs::FinalPath(target);
  if (!target_final.ok()) return AskWhole(target_final.error().message());
  target_final_ = *target_final;
  // Files of another size are fetched whatever their content: when those
  // alone take too many ranges, no file need be read.
  std::optional<std::string> over =
      OverBounds(PlanRanges(entries, ToFetch(entries, SameSizes(target_final_, entries)),
                            bounds->offset, part.first),
                 total_);
  if (over) return AskWhole(*over);
  std::optional<std::vector<bool>> reusable = FindReusable(
      target_final_, entries, RecordBytes(entries, bounds->offset, part.first), total_ / 2);
  if (!reusable) return AskWhole("the changed files take more than half of its bytes");
  reused_ = std::move(*reusable);
  over = OverBounds(PlanRanges(entries, ToFetch(entries, reused_), bounds->offset, part.first),
                    total_);
  if (over) return AskWhole(*over);

  Result<std::string> staged = run_.transaction.MakeStagingFolder(target);
  if (!staged.ok()) return Errorf("Failed to mkdir: %w", staged.error());
  staged_ = *staged;
  KVLN_RETURN_IF_ERROR(CopyReused(entries));
  if (shown_.canceler()->canceled()) {
    return Errorf("Failed to read response body: %w", shown_.CanceledOr(Error("canceled")));
  }
  // A file that changed since it was checked is fetched after all.
  const std::vector<ByteSpan> spans = PlanRanges(entries, ToFetch(entries, reused_), bounds->offset, part.first);

  uint64_t files = 0;
  uint64_t reused = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    files += unzip::IsDirectoryEntry(entries[i]) ? 0 : 1;
    reused += reused_[i] ? 1 : 0;
  }
  const std::string reusing = "reusing " + CountFigure(reused) + " of " + CountFigure(files) + " files";
  run_.env.log->Note("upgrade: by ranges: " + reusing + "; fetching " +
                     std::to_string(BytesIn(spans)) + " of " + std::to_string(total_) +
                     " bytes in " + std::to_string(spans.size()) + " ranges");
  shown_.SetNote(reusing);
  KVLN_RETURN_IF_ERROR(shown_.Begin(static_cast<int64_t>(fetched_ + BytesIn(spans))));
  KVLN_RETURN_IF_ERROR(Counted(static_cast<size_t>(fetched_)));
  for (const ByteSpan& span : spans) {
    KVLN_ASSIGN_OR_RETURN(std::optional<RangedOutcome> other, Fetch(span));
    if (other) return std::move(*other);
  }
  // The bar ends at the bytes that came.
  if (Error err = shown_.Show()) return Errorf("Failed to read response body: %w", err);
  package_.Commit(static_cast<size_t>(total_));
  run_.env.log->Note("upgrade: fetched " + std::to_string(fetched_) + " bytes in " +
                     std::to_string(requests_) + " requests");
  RangedOutcome outcome;
  outcome.way = Way::kStaged;
  outcome.staged = staged_;
  outcome.reused = reused_;
  return outcome;
}

}  // namespace

Result<RangedOutcome> DownloadByRanges(Run& run, DownloadDialog& shown, http::Response& tail,
                                       RequestLine& tail_line, ByteBuffer& package) {
  return RangedDownload(run, shown, package).Go(tail, tail_line);
}

}  // namespace kvln::installer
