// Pieces shared by the per-platform file-system implementations.
#ifndef KVLN_PLATFORM_FS_INTERNAL_H_
#define KVLN_PLATFORM_FS_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The kinds of operation that a file held for a moment (by a scanner, an
// indexer, a program closing) can fail, and that RetryWhileBusy tries again.
enum class RetriedOp { kRename, kDelete, kCreate };

// The first wait before trying again, and the most all the waits of one
// operation take together; each wait is twice the one before.
inline constexpr std::chrono::milliseconds kFirstRetryWait{20};
inline constexpr std::chrono::milliseconds kMostRetryWaits{10000};
// Retries after this much waiting are told to the retry note (SetRetryNote).
inline constexpr std::chrono::milliseconds kQuietRetryWaits{1000};

// True for a system error code that a file held for a moment gives, so that
// trying again may succeed (Windows: sharing and lock violations, access
// denied; POSIX: EBUSY, ETXTBSY).
bool IsTransientError(uint32_t code);

// Runs `attempt` (one try of the operation `op`: 0 on success, else the
// system's error code) and, while it fails with a code that `may_pass`
// accepts, tries again after growing waits (kFirstRetryWait, doubling, at
// most kMostRetryWaits in all). Returns 0, a code that will not pass, or
// the first try's code once the waits are spent. `what` ("rename a to b")
// names the operation in the retry notes. Any thread.
uint32_t RetryWhileBusy(RetriedOp op, std::string_view what,
                        const std::function<uint32_t()>& attempt,
                        const std::function<bool(uint32_t)>& may_pass = IsTransientError);

// Test seam (libs/platform/testing/file_faults.h): the next `count` tries
// of `op` whose `what` holds `subject` (any when empty) fail with `code`
// without reaching the system, and while `sleep` is set the retries call
// it instead of waiting.
struct FileFaultsForTesting {
  RetriedOp op = RetriedOp::kRename;
  int count = 0;
  uint32_t code = 0;
  std::string subject;
  std::function<void(std::chrono::milliseconds)> sleep;
};
void SetFileFaultsForTesting(FileFaultsForTesting faults);

#ifdef _WIN32
// The form of `path` to hand to Win32: plain when short, otherwise the
// extended-length form of its absolute, cleaned path.
std::wstring Win32Path(const std::string& path);

// FinalPath of what the open `handle` (a HANDLE) names; `path` for messages.
Result<std::string> FinalPathOfHandle(void* handle, const std::string& path);

// Marks the open `handle` (opened with DELETE access) for deletion with
// POSIX semantics: its name goes at once, even while another program holds
// the file. 0, the system's error code, or ERROR_NOT_SUPPORTED where the
// system or the volume does not offer them (before Windows 10 1607, FAT).
uint32_t MarkPosixDelete(void* handle);

// The identity that GetFileInformationByHandle gave in `info`.
FileId FileIdOf(const _BY_HANDLE_FILE_INFORMATION& info);
#endif

}  // namespace kvln::fs

#endif  // KVLN_PLATFORM_FS_INTERNAL_H_
