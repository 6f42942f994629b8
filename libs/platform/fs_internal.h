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

// Opens `path` itself for reading (and, with `write`, writing) without
// following a link at its name and without waiting on a FIFO; with
// `create`, a missing file is made (POSIX mode 0644). Anything but a
// regular file is refused with NotRegularFileError. `op` names the
// operation in messages. For OpenExistingRegular, OpenRegularBelow and
// TryLockFile.
Result<File> OpenRegularFile(const std::string& path, std::string_view op, bool create,
                             bool write);

// "<op> <path>: <what>, not a regular file" (kInvalidArgument), `what`
// saying what is there ("a link", "a folder").
Error NotRegularFileError(std::string_view op, const std::string& path, std::string_view what);

// The system's own "not a directory" failure of `op` on `path` (per platform).
Error NotADirectoryError(std::string_view op, const std::string& path);

// The kinds of operation that a file held for a moment (by a scanner, an
// indexer, a program closing) can fail, and that RetryWhileBusy tries again.
enum class RetriedOp { kRename, kDelete, kCreate };

// The first wait before trying again, and the most all the waits of one
// operation take together; each wait is twice the one before.
inline constexpr std::chrono::milliseconds kFirstRetryWait{20};
inline constexpr std::chrono::milliseconds kMostRetryWaits{10000};
// Retries after this much waiting are told to the retry note (SetRetryNote).
inline constexpr std::chrono::milliseconds kQuietRetryWaits{1000};

// True for a system error code that a file another program holds gives
// whatever the file is, so that trying again may succeed (Windows: sharing
// and lock violations; POSIX: EBUSY, ETXTBSY). On Windows, access denied
// may pass too, for some files only: see MayPassOn.
bool IsTransientError(uint32_t code);

#ifdef _WIN32
// What an operation denied access wanted of the file at its path.
enum class Wanted {
  kOpen,     // to open it, or to create a file at the path
  kDelete,   // to delete it
  kMove,     // to rename it (a folder with the files it holds)
  kReplace,  // to put another file in its place
};

// Whether the failure `code` of an operation that wanted `wanted` of `path`
// may pass by waiting: a transient error, or an access denial that a
// program holding the file gives: a deletion pending until the last
// program lets go of the file, or, to delete, move or replace it, a program
// running from it or holding files in the folder. Not a denial for good: a
// read-only file, a link, junction or mount point, a folder where a file is
// wanted, or a file the user's rights keep.
bool MayPassOn(const std::wstring& path, Wanted wanted, uint32_t code);

// The same for the file open as `handle` (a HANDLE with DELETE access)
// whose marking for deletion failed with `code`: a denial passes unless the
// file is read-only, a folder, or a link, junction or mount point.
bool DeletionMayPass(void* handle, uint32_t code);
#endif

// Runs `attempt` (one try of the operation `op`: 0 on success, else the
// system's error code) and, while it fails with a code that `may_pass`
// accepts, tries again after growing waits (kFirstRetryWait, doubling, at
// most kMostRetryWaits in all, or what is left of the thread's
// SharedRetryWaits). Returns 0, a code that will not pass, or the first
// try's code once the waits are spent. `what` ("rename a to b") names the
// operation in the retry notes. Any thread.
uint32_t RetryWhileBusy(RetriedOp op, std::string_view what,
                        const std::function<uint32_t()>& attempt,
                        const std::function<bool(uint32_t)>& may_pass = IsTransientError);

// While it lives, the RetryWhileBusy calls of its thread share one
// allowance of kMostRetryWaits instead of taking one each, so that an
// operation made of many (a tree's removal, an entry at a time) waits no
// longer in all than one alone may; once it is spent, a held file fails at
// its first try. Within another, the outer one's allowance is shared.
class SharedRetryWaits {
 public:
  SharedRetryWaits();
  ~SharedRetryWaits();
  SharedRetryWaits(const SharedRetryWaits&) = delete;
  SharedRetryWaits& operator=(const SharedRetryWaits&) = delete;

 private:
  std::chrono::milliseconds left_ = kMostRetryWaits;
  bool outermost_ = false;
};

// What the file operations ask before they reach the system, so that a
// test can make a volume fill up or a file seem held by another program
// (libs/platform/testing/reserve_room_limit.h, file_faults.h). This one
// changes nothing; the methods may be called on any thread.
class FileSystemSeam {
 public:
  virtual ~FileSystemSeam() = default;
  // How much of a reservation of `size` bytes MappedOutput::Create may
  // take; given less, it fails as on a full volume.
  virtual uint64_t ReservableRoom(uint64_t size);
  // The free room FreeSpace reports, `free` being the system's figure.
  virtual uint64_t FreeRoom(uint64_t free);
  // A system error code that this try of `op` on `what` fails with without
  // reaching the system, or 0 to let it reach the system.
  virtual uint32_t InjectedFailure(RetriedOp op, std::string_view what);
  // Waits `wait` between two tries of an operation.
  virtual void Sleep(std::chrono::milliseconds wait);
};

// The seam in use: the one last installed, else the default.
FileSystemSeam& Seam();

// Installs `seam` (nullptr: the default) until another is installed, and
// returns the one it replaces. For a test, while no other thread is in a
// file operation; `seam` must outlive its use.
FileSystemSeam* InstallSeam(FileSystemSeam* seam);

// FinalPath of the open `file` itself: what the path it was opened by led
// to, whatever has become of that path since.
Result<std::string> FinalPathOf(const File& file);

// True when two final paths name the same place: on Windows letter case
// aside, as the file system compares names; on POSIX byte for byte.
bool SameFinalPath(const std::string& a, const std::string& b);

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

// The identity of what `handle` (a HANDLE with FILE_READ_ATTRIBUTES access)
// is open as, whose GetFileInformationByHandle gave `info`.
FileId FileIdOf(void* handle, const _BY_HANDLE_FILE_INFORMATION& info);
#endif

}  // namespace kvln::fs

#endif  // KVLN_PLATFORM_FS_INTERNAL_H_
