// Pieces shared by the per-platform file-system implementations.
#ifndef KVLN_PLATFORM_FS_INTERNAL_H_
#define KVLN_PLATFORM_FS_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/platform/fs.h"

#ifdef _WIN32
struct _BY_HANDLE_FILE_INFORMATION;  // <windows.h>
#endif

namespace kvln::fs {

// A path holding a NUL byte would reach the system as a shorter, different
// path: refuse it (kInvalidArgument) rather than act on another file.
Error CheckPath(std::string_view op, const std::string& path);

// The size of the open `file`, 0 when unknown (a hint for reading it).
uint64_t SizeHint(const File& file);

// Opens `path` itself for reading and writing without following a link at
// its name and without waiting on a FIFO; with `create`, a missing file is
// made (POSIX mode 0644). Anything but a regular file is refused with
// NotRegularFileError. `op` names the operation in messages. For
// OpenExistingRegular and TryLockFile.
Result<File> OpenRegularFile(const std::string& path, std::string_view op, bool create);

// "<op> <path>: <what>, not a regular file" (kInvalidArgument), `what`
// saying what is there ("a link", "a folder").
Error NotRegularFileError(std::string_view op, const std::string& path, std::string_view what);

// The system's own "not a directory" failure of `op` on `path` (per platform).
Error NotADirectoryError(std::string_view op, const std::string& path);

// Test seam (libs/platform/testing/reserve_room_limit.h), -1 unless a test
// sets it: the bytes that MappedOutput::Create may still reserve, as if the
// volume had no more free.
std::atomic<int64_t>& ReserveRoomForTesting();

// How much of `size` a reservation may take: all of it, but for the seam.
uint64_t TakeReserveRoom(uint64_t size);

// The free room FreeSpace reports, `free` from the system: at most what the
// seam has left.
uint64_t FreeRoomSeen(uint64_t free);

#ifdef _WIN32
// The form of `path` to hand to Win32: plain when short, otherwise the
// extended-length form of its absolute, cleaned path.
std::wstring Win32Path(const std::string& path);

// FinalPath of what the open `handle` (a HANDLE) names; `path` for messages.
Result<std::string> FinalPathOfHandle(void* handle, const std::string& path);

// The identity that GetFileInformationByHandle gave in `info`.
FileId FileIdOf(const _BY_HANDLE_FILE_INFORMATION& info);
#endif

}  // namespace kvln::fs

#endif  // KVLN_PLATFORM_FS_INTERNAL_H_
