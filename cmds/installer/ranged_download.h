// An upgrade's package fetched in parts: the archive's central directory
// from its tail, the files the previous installation already holds copied
// from it, and only the other entries' bytes asked for by HTTP range
// requests. The staged tree is byte for byte what unpacking the whole
// package would give.
#ifndef KVLN_CMDS_INSTALLER_RANGED_DOWNLOAD_H_
#define KVLN_CMDS_INSTALLER_RANGED_DOWNLOAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/byte_buffer.h"
#include "libs/platform/http.h"

namespace kvln::installer {

class DownloadDialog;
class RequestLine;
struct Run;

// The archive's last bytes asked for first: the end records and, for most
// packages, the whole central directory.
inline constexpr uint64_t kTailBytes = 64 << 10;
// Ranges closer than this are asked for as one.
inline constexpr uint64_t kMergeGap = 64 << 10;
// Past this many ranges, or past half the archive's bytes, the whole
// package is asked for in one request instead.
inline constexpr size_t kMostRanges = 64;

// For each of `entries`: true when it is a file entry whose name, below the
// folder `root_final` (a FinalPath), is a regular file reached through no
// link, of the entry's size and CRC-32: a file the previous installation
// holds unchanged. Never for a name that would leave the folder, nor for
// one that the archive holds twice (letter case aside). Files are read on
// several threads at once, the largest first; one that cannot be read is
// not reused. Nothing once the files not reused take more than `most` bytes
// of the archive, each entry's taken from `record_bytes` (0 for all when
// empty): the reading stops there.
std::optional<std::vector<bool>> FindReusable(const std::string& root_final,
                                              const std::vector<zip::Entry>& entries,
                                              const std::vector<uint64_t>& record_bytes = {},
                                              uint64_t most = UINT64_MAX);

// Bytes `first` to `last` (inclusive) of the archive.
struct ByteSpan {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t size() const { return last - first + 1; }
  bool operator==(const ByteSpan&) const = default;
};

// The ranges that hold the local header and data of each entry marked in
// `fetch`: from its local header to the next record (the next local header
// by offset, or the central directory at `directory_offset`), ranges less
// than kMergeGap apart joined into one, none of the bytes from `held_from`
// on (those came with the tail). In ascending order.
std::vector<ByteSpan> PlanRanges(const std::vector<zip::Entry>& entries,
                                 const std::vector<bool>& fetch, uint64_t directory_offset,
                                 uint64_t held_from);

// What DownloadByRanges ended with.
struct RangedOutcome {
  enum class Way {
    kStaged,     // the staged folder holds the new tree: unpack the rest
    kWholeRead,  // `whole` answered with the whole package: read it on
    kAskWhole,   // ask for the whole package as before
  };
  Way way = Way::kAskWhole;
  // kStaged: the staging folder, and the entries already in it (to skip).
  std::string staged;
  std::vector<bool> reused;
  // kWholeRead: the answer whose body is the whole package; its first bytes
  // may be in the package buffer already.
  http::Response* whole = nullptr;
};

// Goes on with `tail`, the 206 answer to the request for the archive's last
// kTailBytes (it has a part and a validator), as an upgrade of the previous
// installation at the run's target. On kStaged, `package` holds the
// archive's size with every entry not reused in place (the rest zeros).
// Errors: those the whole package's unpacking would give before its first
// entry (the target, the room), a failure to write the staged tree, a
// failed or cancelled read.
Result<RangedOutcome> DownloadByRanges(Run& run, DownloadDialog& shown, http::Response& tail,
                                       RequestLine& tail_line, ByteBuffer& package);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_RANGED_DOWNLOAD_H_
