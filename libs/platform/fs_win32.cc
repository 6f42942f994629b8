#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

// ntdll's status of the calling thread's last failure, which tells apart
// what Win32 reports alike (not in the MinGW headers).
extern "C" NTSTATUS NTAPI RtlGetLastNtStatus();

namespace kvln::fs {
namespace {

using win32::FindHandle;
using win32::Handle;

Error LastError(std::string_view op, std::string_view path) {
  return SystemError(op, path, LastSystemError());
}

FileInfo InfoOfAttributes(DWORD attributes, uint64_t size, bool is_link) {
  FileInfo info;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (is_link) {
    info.type = FileType::kSymlink;
    info.mode = 0777;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::kDirectory;
    info.mode = read_only ? 0555 : 0777;
  } else {
    info.type = FileType::kRegular;
    info.mode = read_only ? 0444 : 0666;
  }
  info.size = size;
  return info;
}

// True when `attributes` and the reparse tag mark a symbolic link or a
// junction (both are links to the file-system walkers).
bool IsLinkTag(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The reparse tag of `path`, 0 when it has none.
DWORD ReparseTagOf(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  FindHandle find(
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) return 0;
  return data.dwReserved0;
}

// 0 when a call succeeded (`ok`), else GetLastError().
uint32_t CodeOf(bool ok) { return ok ? 0 : LastSystemError(); }

// CreateFileW of `path`, tried again while the file is held (RetryWhileBusy);
// `op` names the operation in retry notes. A failure is left in GetLastError.
HANDLE CreateFileRetried(const std::wstring& path, std::string_view op, const std::string& shown,
                         DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const uint32_t code = RetryWhileBusy(
      RetriedOp::kCreate, std::string(op) + " " + shown,
      [&] {
        handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        return CodeOf(handle != INVALID_HANDLE_VALUE);
      },
      [&](uint32_t failed) { return MayPassOn(path, Wanted::kOpen, failed); });
  if (code != 0) SetLastError(code);
  return code == 0 ? handle : INVALID_HANDLE_VALUE;
}

// The layout of a symbolic link's or junction's reparse data.
struct ReparseData {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

}  // namespace

bool IsTransientError(uint32_t code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

bool MayPassOn(const std::wstring& path, Wanted wanted, uint32_t code) {
  if (IsTransientError(code)) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  constexpr DWORD kShareAny = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD kItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  // For the attributes only: an open that takes no sharing from anyone.
  const Handle probe(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAny, nullptr,
                                 OPEN_EXISTING, kItself, nullptr));
  if (!probe.valid()) {
    const DWORD error = GetLastError();
    // Deleted while a program holds it: the name goes once the last lets go.
    // Win32 says access denied for that too; the system's own status tells.
    constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
    if (error == ERROR_ACCESS_DENIED) return RtlGetLastNtStatus() == kDeletePending;
    // Gone meanwhile, and the next try tells; but a file to be created was
    // refused by its folder.
    const bool gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return gone && wanted != Wanted::kOpen;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(probe.get(), &info)) return false;
  const DWORD attributes = info.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  // Not being deleted: what an open was refused stays refused.
  if (wanted == Wanted::kOpen) return false;
  if (wanted == Wanted::kReplace && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Read-only keeps a file from being deleted or replaced, not from moving.
  if (wanted != Wanted::kMove && (attributes & FILE_ATTRIBUTE_READONLY)) return false;
  // The user's rights allow the change: what denies it is a program running
  // from the file or holding files in the folder.
  const Handle deleting(
      CreateFileW(path.c_str(), DELETE, kShareAny, nullptr, OPEN_EXISTING, kItself, nullptr));
  return deleting.valid() || GetLastError() == ERROR_SHARING_VIOLATION;
}

bool DeletionMayPass(void* handle, uint32_t code) {
  if (IsTransientError(code)) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  // Denied with the right to delete in hand: a running program's file or a
  // folder holding files open, unless it is one of these.
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Below this length every Win32 file call takes a plain path; CreateDirectoryW
// needs room for an 8.3 name, hence 248 rather than 260.
constexpr size_t kPlainPathLimit = 248;

std::wstring Win32Path(const std::string& path) {
  std::wstring wide = WideFromUtf8(path);
  if (wide.size() < kPlainPathLimit || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // Extended-length paths take no "/", "." or "..": resolve lexically first.
  std::wstring cleaned = WideFromUtf8(winpath::Clean(path));
  DWORD needed = GetFullPathNameW(cleaned.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  DWORD written = GetFullPathNameW(cleaned.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return wide;
  full.resize(written);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<size_t> File::Read(void* buffer, size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handle_, buffer, want, &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return LastError("read", path_);
  }
  return static_cast<size_t>(got);
}

Error File::Write(const void* data, size_t size) {
  return WriteAll(handle_, std::string_view(static_cast<const char*>(data), size), path_);
}

Error WriteAll(File::Handle handle, std::string_view data, std::string_view subject) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) {
      return LastError("write", subject);
    }
    // A success that took nothing would repeat for ever.
    if (written == 0) return SystemError("write", subject, ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return Error();
}

Error File::Sync() {
  if (!FlushFileBuffers(handle_)) return LastError("sync", path_);
  return Error();
}

void File::StartWriteback() {}

Result<uint64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return LastError("stat", path_);
  return static_cast<uint64_t>(size.QuadPart);
}

Error File::Truncate(uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return SystemError("truncate", path_, ERROR_INVALID_PARAMETER);
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(size);
  // The end is set where the position is, and the position stays there.
  if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) {
    return LastError("truncate", path_);
  }
  return Error();
}

Error File::Close() {
  if (handle_ == kInvalid) return Error();
  HANDLE handle = std::exchange(handle_, kInvalid);
  if (!CloseHandle(handle)) return LastError("close", path_);
  return Error();
}

namespace {

// Opens `path` with CreateFileW, letting others read and write it meanwhile;
// `op` names the operation in the error. An open that writes or creates is
// tried again while the file is held.
Result<HANDLE> OpenFileHandle(const std::string& path, const char* op, DWORD access,
                              DWORD disposition, DWORD attributes) {
  KVLN_RETURN_IF_ERROR(CheckPath(op, path));
  const std::wstring wide = Win32Path(path);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE handle =
      access == GENERIC_READ
          ? CreateFileW(wide.c_str(), access, kShare, nullptr, disposition, attributes, nullptr)
          : CreateFileRetried(wide, op, path, access, kShare, disposition, attributes);
  if (handle == INVALID_HANDLE_VALUE) return LastError(op, path);
  return handle;
}

// Only the owner-write bit has an effect: clear, the file is read-only.
DWORD AttributesForMode(uint32_t mode) {
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

}  // namespace

Result<File> OpenForRead(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(HANDLE handle,
                        OpenFileHandle(path, "open", GENERIC_READ, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL));
  return File(handle, path);
}

Result<File> CreateTruncate(const std::string& path, uint32_t mode) {
  KVLN_ASSIGN_OR_RETURN(HANDLE handle,
                        OpenFileHandle(path, "open", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                                       AttributesForMode(mode)));
  return File(handle, path);
}

Result<File> OpenForAppend(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(HANDLE handle,
                        OpenFileHandle(path, "open", FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL));
  return File(handle, path);
}

Result<File> CreateNew(const std::string& path, uint32_t mode) {
  // CREATE_NEW fails on anything at the name, a link or a junction included.
  KVLN_ASSIGN_OR_RETURN(HANDLE handle,
                        OpenFileHandle(path, "create", GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                                       AttributesForMode(mode)));
  return File(handle, path);
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a file with `attributes` is, for a message refusing it.
const char* WhatItIs(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  return "a folder";
}

}  // namespace

Result<File> OpenRegularFile(const std::string& path, std::string_view op, bool create,
                             bool write) {
  KVLN_RETURN_IF_ERROR(CheckPath(op, path));
  const std::wstring wide = Win32Path(path);
  // The reparse point itself is opened, never what it leads to.
  const DWORD disposition = create ? OPEN_ALWAYS : OPEN_EXISTING;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // Only opens that write wait for a file another program holds.
  Handle handle(write ? CreateFileRetried(wide, op, path, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                          disposition, flags)
                      : CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, disposition,
                                    flags, nullptr));
  if (!handle.valid()) {
    const uint32_t code = LastSystemError();
    // A folder is not opened as a file: say what is there.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      return NotRegularFileError(op, path, WhatItIs(attributes));
    }
    return SystemError(op, path, code);
  }
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return NotRegularFileError(op, path, "a device or a pipe");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return LastError(op, path);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return NotRegularFileError(op, path, WhatItIs(info.dwFileAttributes));
  }
  return File(handle.Release(), path);
}

uint64_t SizeHint(const File& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.native_handle(), &size) || size.QuadPart < 0) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

Result<FileInfo> Stat(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("stat", path));
  // Opening the path follows every link on the way to the final object.
  Handle handle(CreateFileW(Win32Path(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return LastError("stat", path);
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(handle.get(), &data)) return LastError("stat", path);
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return InfoOfAttributes(data.dwFileAttributes, size, false);
}

Result<FileInfo> Lstat(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("lstat", path));
  const std::wstring wide = Win32Path(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return LastError("lstat", path);
  }
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                       IsLinkTag(data.dwFileAttributes, ReparseTagOf(wide));
  return InfoOfAttributes(data.dwFileAttributes, size, is_link);
}

Result<FileId> IdentityOf(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("identity", path));
  const Handle handle(
      CreateFileW(Win32Path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return LastError("identity", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return LastError("identity", path);
  return FileIdOf(handle.get(), info);
}

namespace {

// Whether the creation time the system reports stays as the file was made.
// Wine's is the last write time, which a folder's changes with what it
// holds: there the identity goes without it.
bool CreationTimeIsKept() {
  static const bool kept = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }();
  return kept;
}

}  // namespace

FileId FileIdOf(void* handle, const BY_HANDLE_FILE_INFORMATION& info) {
  FileId id{.volume = info.dwVolumeSerialNumber,
            .file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  if (CreationTimeIsKept()) {
    id.birth = (static_cast<uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) |
               info.ftCreationTime.dwLowDateTime;
  }
  // The 64-bit index is the 128-bit ID cut short, which on ReFS may not tell
  // two files apart. The volume stays the 32-bit serial, as identities
  // recorded from the index alone have it.
  FILE_ID_INFO wide;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &wide, sizeof wide)) {
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof wide.FileId.Identifier);
    std::memcpy(halves, wide.FileId.Identifier, sizeof halves);  // little-endian
    id.file = halves[0];
    id.file_high = halves[1];
  }
  return id;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("open", path));
  const std::wstring pattern = Win32Path(JoinPath({path, "*"}));
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find.valid()) return LastError("open", path);
  std::vector<DirEntry> entries;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = Utf8FromWide(name);
    const FileInfo info = InfoOfAttributes(data.dwFileAttributes, 0,
                                           IsLinkTag(data.dwFileAttributes, data.dwReserved0));
    entry.type = info.type;
    entry.mode = info.mode;
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find.get(), &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastError("readdir", path);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error Remove(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("remove", path));
  const std::wstring wide = Win32Path(path);
  const auto attempt = [&]() -> uint32_t {
    {
      const Handle handle(CreateFileW(
          wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (handle.valid()) {
        const uint32_t code = MarkPosixDelete(handle.get());
        if (code != ERROR_NOT_SUPPORTED) return code;
      }
    }
    if (DeleteFileW(wide.c_str())) return 0;
    const uint32_t delete_error = LastSystemError();
    if (RemoveDirectoryW(wide.c_str())) return 0;
    const uint32_t rmdir_error = LastSystemError();
    // The failure that fits what is at the path.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool is_dir =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    return is_dir ? rmdir_error : delete_error;
  };
  const uint32_t code =
      RetryWhileBusy(RetriedOp::kDelete, "remove " + path, attempt,
                     [&](uint32_t failed) { return MayPassOn(wide, Wanted::kDelete, failed); });
  if (code == 0) return Error();
  return SystemError("remove", path, code);
}

uint32_t MarkPosixDelete(void* handle) {
  // Windows 10 1607's FileDispositionInfoEx and its flags, which the headers
  // declare only for builds that require that version.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDelete = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  struct {
    DWORD Flags;
  } disposition = {kDelete | kPosixSemantics};
  if (SetFileInformationByHandle(handle, kDispositionInfoEx, &disposition, sizeof disposition)) {
    return 0;
  }
  const uint32_t code = LastSystemError();
  const bool not_offered = code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
                           code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
  return not_offered ? ERROR_NOT_SUPPORTED : code;
}

Error MakeDir(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("mkdir", path));
  const std::wstring wide = Win32Path(path);
  if (!CreateDirectoryW(wide.c_str(), nullptr)) return LastError("mkdir", path);
  if ((mode & 0200) == 0) {
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY);
  }
  return Error();
}

Error NotADirectoryError(std::string_view op, const std::string& path) {
  return SystemError(op, path, ERROR_DIRECTORY);
}

Error Chmod(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("chmod", path));
  const std::wstring wide = Win32Path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError("chmod", path);
  DWORD wanted = (mode & 0200) ? (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})
                               : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == attributes) return Error();
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(wide.c_str(), wanted)) return LastError("chmod", path);
  return Error();
}

Result<std::string> ReadLink(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("readlink", path));
  Handle handle(CreateFileW(
      Win32Path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return LastError("readlink", path);
  auto buffer = std::make_unique<unsigned char[]>(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(),
                       MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &got, nullptr)) {
    return LastError("readlink", path);
  }
  ReparseData header;
  if (got < sizeof header) return SystemError("readlink", path, ERROR_INVALID_DATA);
  std::memcpy(&header, buffer.get(), sizeof header);
  // Symbolic links carry a flags word before the names; junctions do not.
  size_t names = sizeof header;
  if (header.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(ULONG);
  } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return SystemError("readlink", path, ERROR_NOT_A_REPARSE_POINT);
  }
  const size_t offset = names + header.print_offset;
  const size_t length = header.print_length;
  if (offset > got || length > got - offset || length % 2 != 0) {
    return SystemError("readlink", path, ERROR_INVALID_DATA);
  }
  std::wstring target(length / 2, L'\0');
  std::memcpy(target.data(), buffer.get() + offset, length);
  return Utf8FromWide(target);
}

Error Symlink(const std::string& target, const std::string& link) {
  KVLN_RETURN_IF_ERROR(CheckPath("symlink", link));
  KVLN_RETURN_IF_ERROR(CheckPath("symlink", target));
  // A link to a folder must say so when it is made.
  DWORD flags = 0;
  const std::string resolved =
      winpath::VolumeLength(target) > 0 || (!target.empty() && winpath::IsSeparator(target[0]))
          ? target
          : JoinPath({ParentPath(link), target});
  Result<FileInfo> info = Stat(resolved);
  if (info.ok() && info->is_dir()) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  const std::wstring wide_link = Win32Path(link);
  const std::wstring wide_target = WideFromUtf8(target);
  // Developer mode allows links without privilege; older systems refuse the
  // flag itself, so try once without it.
  if (CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(),
                          flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Error();
  }
  if (GetLastError() == ERROR_INVALID_PARAMETER &&
      CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), flags)) {
    return Error();
  }
  return LastError("symlink", link);
}

Result<std::string> AbsolutePath(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("abs", path));
  const std::wstring wide = WideFromUtf8(path.empty() ? std::string(".") : path);
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return LastError("abs", path);
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return LastError("abs", path);
  full.resize(written);
  return winpath::Clean(Utf8FromWide(full));
}

Result<std::string> ExpandShortNames(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("long name", path));
  // The system expands only a path that exists: expand the longest existing
  // head and keep the missing rest as given (it has no aliases).
  std::string head = winpath::Clean(path);
  std::string rest;
  for (;;) {
    const std::wstring wide = Win32Path(head);
    DWORD needed = GetLongPathNameW(wide.c_str(), nullptr, 0);
    std::wstring expanded;
    while (needed != 0) {
      expanded.assign(needed, L'\0');
      const DWORD written = GetLongPathNameW(wide.c_str(), expanded.data(), needed);
      if (written != 0 && written < needed) {
        expanded.resize(written);
        break;
      }
      needed = written;  // it grew in between: ask again; 0: failed
    }
    if (needed != 0) {
      // Only what Win32Path added is taken off again.
      if (expanded.rfind(L"\\\\?\\", 0) == 0 && head.rfind("\\\\?\\", 0) != 0) {
        expanded = expanded.rfind(L"\\\\?\\UNC\\", 0) == 0 ? L"\\\\" + expanded.substr(8)
                                                           : expanded.substr(4);
      }
      return winpath::Join({Utf8FromWide(expanded), rest});
    }
    const DWORD code = GetLastError();
    const std::string parent = winpath::Parent(head);
    if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) || parent == head) {
      return SystemError("long name", path, code);
    }
    size_t start = parent.size();
    while (start < head.size() && winpath::IsSeparator(head[start])) ++start;
    rest = winpath::Join({head.substr(start), rest});
    head = parent;
  }
}

bool SameFinalPath(const std::string& a, const std::string& b) {
  const std::wstring wa = WideFromUtf8(a);
  const std::wstring wb = WideFromUtf8(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

Result<std::string> FinalPathOf(const File& file) {
  return FinalPathOfHandle(file.native_handle(), file.path());
}

Result<std::string> FinalPath(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("final path", path));
  // No access asked: only the name is wanted; backup semantics open folders.
  const Handle handle(CreateFileW(Win32Path(path.empty() ? "." : path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return LastError("final path", path);
  return FinalPathOfHandle(handle.get(), path);
}

namespace {

// The object manager's name of what `handle` names, as "\\?\C:\..." when
// that name has the form "\??\C:\..."; empty otherwise. Wine makes the final
// path of exactly this name (resolving the host's links) but fails past
// MAX_PATH characters; Windows gives a device form here, which is not used.
std::wstring FinalPathFromObjectName(HANDLE handle) {
  // Room for the longest name a UNICODE_STRING holds.
  const ULONG size = sizeof(OBJECT_NAME_INFORMATION) + 0x10000;
  auto buffer = std::make_unique<unsigned char[]>(size);
  ULONG returned = 0;
  if (!NT_SUCCESS(NtQueryObject(handle, ObjectNameInformation, buffer.get(), size, &returned))) {
    return {};
  }
  const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.get());
  const std::wstring_view name(info->Name.Buffer, info->Name.Length / sizeof(wchar_t));
  constexpr std::wstring_view kDosDevices = L"\\??\\";
  if (name.substr(0, kDosDevices.size()) != kDosDevices) return {};
  return L"\\\\?\\" + std::wstring(name.substr(kDosDevices.size()));
}

}  // namespace

Result<std::string> FinalPathOfHandle(void* handle, const std::string& path) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      const uint32_t code = LastSystemError();
      // Wine's failure for a name past MAX_PATH characters, whatever the buffer.
      if (code != ERROR_MORE_DATA) return SystemError("final path", path, code);
      name = FinalPathFromObjectName(handle);
      if (name.empty()) return SystemError("final path", path, code);
      break;
    }
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length + 1);
  }
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    name = L"\\\\" + name.substr(8);
  } else if (name.rfind(L"\\\\?\\", 0) == 0) {
    name = name.substr(4);
  }
  return winpath::Clean(Utf8FromWide(name));
}

Error Rename(const std::string& from, const std::string& to) {
  KVLN_RETURN_IF_ERROR(CheckPath("rename", from));
  KVLN_RETURN_IF_ERROR(CheckPath("rename", to));
  // Without MOVEFILE_COPY_ALLOWED: one step on one volume, or an error. A
  // folder holding a file that a program has open without delete sharing
  // cannot be renamed meanwhile (access denied): tried again.
  const std::wstring wide_from = Win32Path(from);
  const std::wstring wide_to = Win32Path(to);
  // A name deleted or renamed away moments before passes its creation time
  // on to what is renamed to it, and the creation time is part of a
  // FileId: it is put back through a handle that follows the file (asking
  // for attributes only, it takes no sharing from the rename).
  const Handle moving(
      CreationTimeIsKept()
          ? CreateFileW(wide_from.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                        nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
          : INVALID_HANDLE_VALUE);
  FILETIME created;
  const bool keep_created = moving.valid() && GetFileTime(moving.get(), &created, nullptr, nullptr);
  const uint32_t code = RetryWhileBusy(
      RetriedOp::kRename, "rename " + from + " to " + to,
      [&] { return CodeOf(MoveFileExW(wide_from.c_str(), wide_to.c_str(), 0)); },
      [&](uint32_t failed) { return MayPassOn(wide_from, Wanted::kMove, failed); });
  if (code != 0) return SystemError("rename " + from + " to", to, code);
  FILETIME now;
  if (keep_created && GetFileTime(moving.get(), &now, nullptr, nullptr) &&
      CompareFileTime(&now, &created) != 0) {
    // The rename has happened: a failure here is not the rename's.
    (void)SetFileTime(moving.get(), &created, nullptr, nullptr);
  }
  return Error();
}

Error RenameReplacing(const std::string& from, const std::string& to) {
  KVLN_RETURN_IF_ERROR(CheckPath("rename", from));
  KVLN_RETURN_IF_ERROR(CheckPath("rename", to));
  // A rename works on the name: a link at `to` is replaced, not followed.
  // A read-only file or a folder at `to` is denied for good (MayPassOn).
  const std::wstring wide_from = Win32Path(from);
  const std::wstring wide_to = Win32Path(to);
  const uint32_t code = RetryWhileBusy(
      RetriedOp::kRename, "rename " + from + " to " + to,
      [&] {
        return CodeOf(MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
      },
      [&](uint32_t failed) {
        return MayPassOn(wide_to, Wanted::kReplace, failed) &&
               MayPassOn(wide_from, Wanted::kMove, failed);
      });
  if (code != 0) return SystemError("rename " + from + " to", to, code);
  return Error();
}

Result<uint64_t> FreeSpace(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("free space", path));
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Win32Path(path).c_str(), &available, nullptr, nullptr)) {
    return LastError("free space", path);
  }
  return Seam().FreeRoom(static_cast<uint64_t>(available.QuadPart));
}

Result<uint64_t> AllocationUnit(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("allocation unit", path));
  // GetDiskFreeSpaceW takes the volume's root, not any folder on it.
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(Win32Path(path).c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return LastError("allocation unit", path);
  }
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  if (!GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                         &clusters)) {
    return LastError("allocation unit", path);
  }
  return static_cast<uint64_t>(sectors_per_cluster) * bytes_per_sector;
}

Error SyncDir(const std::string&) { return Error(); }

namespace {

// Flushes the regular file `path` (permission bits `mode`) to the storage
// device; a read-only one that cannot be opened for writing is passed over.
Error FlushFile(const std::string& path, uint32_t mode) {
  const Handle file(CreateFileW(Win32Path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    if ((mode & 0200) == 0 && GetLastError() == ERROR_ACCESS_DENIED) return Error();
    return LastError("open", path);
  }
  if (!FlushFileBuffers(file.get())) return LastError("sync", path);
  return Error();
}

}  // namespace

Error SyncTree(const std::string& folder) {
  KVLN_RETURN_IF_ERROR(CheckPath("sync", folder));
  KVLN_ASSIGN_OR_RETURN(const std::string root_final, FinalPath(folder));
  // Walked without recursion, so depth cannot exhaust the stack. A folder is
  // entered once: what Wine shows as a plain folder for a host link may lead
  // back up into the tree.
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> entered;
  std::vector<std::string> pending = {folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    KVLN_ASSIGN_OR_RETURN(const FileId id, IdentityOf(dir));
    if (!entered.insert({id.volume, id.file_high, id.file}).second) continue;
    KVLN_ASSIGN_OR_RETURN(const std::vector<DirEntry> entries, ReadDir(dir));
    for (const DirEntry& entry : entries) {
      std::string child = JoinPath({dir, entry.name});
      if (entry.type == FileType::kRegular) {
        KVLN_RETURN_IF_ERROR(FlushFile(child, entry.mode));
      } else if (entry.type == FileType::kDirectory) {
        KVLN_ASSIGN_OR_RETURN(const std::string final_path, FinalPath(child));
        if (IsPathInside(final_path, root_final)) pending.push_back(std::move(child));
      }
    }
  }
  return Error();
}

namespace {

// True for the errors of a call that the system or the volume does not
// implement.
bool IsUnsupported(DWORD code) {
  return code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_NOT_SUPPORTED;
}

// Writes `size` zero bytes to `file` from its position; past `room` of them
// (less than `size` only for the test seam) a full volume's write failure.
Error WriteZeros(File& file, uint64_t size, uint64_t room) {
  const std::vector<uint8_t> zeros(std::min<uint64_t>(size, uint64_t{1} << 20), 0);
  for (uint64_t left = size; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min({left, room, uint64_t{zeros.size()}}));
    if (piece == 0) return SystemError("write", file.path(), ERROR_DISK_FULL);
    KVLN_RETURN_IF_ERROR(file.Write(zeros.data(), piece));
    left -= piece;
    room -= piece;
  }
  return Error();
}

}  // namespace

void MappedOutput::Reset() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedOutput> MappedOutput::Create(File& file, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return SystemError("reserve", file.path(), ERROR_INVALID_PARAMETER);
  }
  // The clusters allocated first: a page written through the view later has
  // its place on the volume, so a full one cannot raise an in-page error.
  const uint64_t room = Seam().ReservableRoom(size);
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(file.native_handle(), FileAllocationInfo, &allocation,
                                  sizeof(allocation))) {
    if (!IsUnsupported(GetLastError())) return LastError("reserve", file.path());
    // A system that cannot set the allocation (Wine) gets it by writing.
    KVLN_RETURN_IF_ERROR(WriteZeros(file, size, room));
  } else if (room < size) {
    return SystemError("reserve", file.path(), ERROR_DISK_FULL);
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(file.native_handle(), FileEndOfFileInfo, &end, sizeof(end))) {
    return LastError("reserve", file.path());
  }
  // The view keeps the mapping alive; its handle can go once it exists.
  Handle mapping(CreateFileMappingW(file.native_handle(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
  if (!mapping.valid()) return LastError("mmap", file.path());
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) return LastError("mmap", file.path());
  MappedOutput mapped;
  mapped.data_ = static_cast<uint8_t*>(view);
  mapped.size_ = static_cast<size_t>(size);
  mapped.path_ = file.path();
  return mapped;
}

Error MappedOutput::Flush() {
  if (data_ == nullptr) return Error();
  if (!FlushViewOfFile(data_, 0)) return LastError("write", path_);
  return Error();
}

}  // namespace kvln::fs
