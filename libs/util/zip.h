// Extraction of a zip archive held whole in memory into a folder.
#ifndef KVLN_UTIL_ZIP_H_
#define KVLN_UTIL_ZIP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln {

// The callbacks through which extraction reports its progress and can be
// stopped. All are called on the caller's thread, between entries.
struct Progress {
  // The 0-based index of the entry about to be processed.
  std::function<void(int64_t)> Value;
  // The number of entries in the archive, once, before the first entry.
  std::function<void(int64_t)> MaxValue;
  // Asked after each Value call, before that entry is written (may be
  // empty): an error stops the extraction, which returns it as it is.
  std::function<Error()> Interrupted;
};

// Unpacks the archive in `data` (read in place; it must not change during the
// call) into `destDir`, which need not exist. Writes folders and regular files
// only, refuses every entry whose path would leave `destDir`, and stops at the
// first failure or when `progress` interrupts it. `progress` may be null.
// When `destDir` exists, a folder of the call's own (".unpacking-" and a
// random suffix) is made in it for entries unpacked ahead of their turn, and
// removed before the call returns.
//
// Errors: the zip reader's own error when the buffer is no readable archive;
// otherwise "malicious zip path: %s", "failed to mkdir: %s: %w",
// "failed to create: %s: %w", "failed to open: %s: %w" or
// "failed to copy from %s to %s: %w" for the first entry that failed, or
// "failed to remove: %s: %w" when the folder of its own cannot be removed
// after every entry was written.
Error UnzipFromBytes(const uint8_t* data, size_t size, const std::string& destDir,
                     const Progress* progress);

// As UnzipFromBytes, but entry n is not written (nor its data read) when
// `skip[n]` is set (`skip` has one flag per entry, or none: all written):
// another writer puts those files in place. Their names are checked all the
// same, in their turn.
Error UnzipFromBytesSkipping(const uint8_t* data, size_t size, const std::string& destDir,
                             const Progress* progress, const std::vector<bool>& skip);

namespace unzip {

// Where entry `name` goes below `dest`: the name as a path of this platform
// joined to `dest`. Error: "malicious zip path: <name>" for a name that would
// leave `dest`, or that Windows would read as a device, another name or a
// stream.
Result<std::string> DestinationOf(const std::string& dest, std::string_view name);

}  // namespace unzip

}  // namespace kvln

#endif  // KVLN_UTIL_ZIP_H_
