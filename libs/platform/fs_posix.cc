#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/posix_fd.h"
#include "libs/platform/system_error.h"

namespace kvln::fs {
namespace {

Error LastError(std::string_view op, std::string_view path) {
  return SystemError(op, path, LastSystemError());
}

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.type = TypeOfMode(st.st_mode);
  info.mode = st.st_mode & 0777;
  info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

// What a file of `mode` is, for a message refusing it.
const char* WhatItIs(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// 0 when a call succeeded (`ok`), else errno.
uint32_t CodeOf(bool ok) { return ok ? 0 : LastSystemError(); }

// Opens `path` with `flags` and `mode`, trying again while the file is busy
// (ETXTBSY: a program running from it). The descriptor, or -1 with errno.
int OpenRetried(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  const uint32_t code = RetryWhileBusy(RetriedOp::kCreate, "open " + path, [&] {
    fd = ::open(path.c_str(), flags, mode);
    return CodeOf(fd >= 0);
  });
  errno = static_cast<int>(code);
  return fd;
}

// Closes a directory stream on every path.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

bool IsTransientError(uint32_t code) { return code == EBUSY || code == ETXTBSY; }

Result<size_t> File::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return LastError("read", path_);
  }
}

Error File::Write(const void* data, size_t size) {
  return WriteAll(handle_, std::string_view(static_cast<const char*>(data), size), path_);
}

Error WriteAll(File::Handle handle, std::string_view data, std::string_view subject) {
  while (!data.empty()) {
    const ssize_t n = ::write(handle, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError("write", subject);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Sync() {
  if (::fsync(handle_) != 0) return LastError("sync", path_);
  return Error();
}

void File::StartWriteback() {
  if (handle_ >= 0) (void)::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return LastError("stat", path_);
  return static_cast<uint64_t>(st.st_size);
}

Error File::Truncate(uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return SystemError("truncate", path_, EFBIG);
  }
  if (::ftruncate(handle_, static_cast<off_t>(size)) != 0) return LastError("truncate", path_);
  if (::lseek(handle_, static_cast<off_t>(size), SEEK_SET) < 0) return LastError("seek", path_);
  return Error();
}

Error File::Close() {
  if (handle_ == kInvalid) return Error();
  const int fd = std::exchange(handle_, kInvalid);
  if (::close(fd) != 0) return LastError("close", path_);
  return Error();
}

Result<File> OpenForRead(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("open", path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError("open", path);
  return File(fd, path);
}

Result<File> CreateTruncate(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("open", path));
  const int fd =
      OpenRetried(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return LastError("open", path);
  return File(fd, path);
}

Result<File> OpenForAppend(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("open", path));
  const int fd = OpenRetried(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  if (fd < 0) return LastError("open", path);
  return File(fd, path);
}

Result<File> CreateNew(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("create", path));
  const int fd = OpenRetried(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(mode));
  if (fd < 0) return LastError("create", path);
  return File(fd, path);
}

Result<File> OpenRegularFile(const std::string& path, std::string_view op, bool create,
                             bool write) {
  KVLN_RETURN_IF_ERROR(CheckPath(op, path));
  // No link at the name followed, no wait for a FIFO's other end, no
  // terminal made the controlling one.
  const int flags =
      (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
      (create ? O_CREAT : 0);
  // Only opens that write wait for a file another program holds.
  posix::Fd fd(write ? OpenRetried(path, flags, 0644) : ::open(path.c_str(), flags, 0644));
  struct stat st;
  if (!fd.valid()) {
    const uint32_t code = LastSystemError();
    // A link (ELOOP), a folder (EISDIR) and the like: say what is there.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return NotRegularFileError(op, path, WhatItIs(st.st_mode));
    }
    return SystemError(op, path, code);
  }
  if (::fstat(fd.get(), &st) != 0) return LastError(op, path);
  if (!S_ISREG(st.st_mode)) return NotRegularFileError(op, path, WhatItIs(st.st_mode));
  // A regular file: reads and writes wait for the disk as usual.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return LastError(op, path);
  }
  return File(fd.Release(), path);
}

uint64_t SizeHint(const File& file) {
  struct stat st;
  if (::fstat(file.native_handle(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

Result<FileInfo> Stat(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("stat", path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return LastError("stat", path);
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("lstat", path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return LastError("lstat", path);
  return InfoOf(st);
}

namespace {

// The inode's generation, which a file system without birth times (ext3,
// ext4 with small inodes) renews when it reuses the inode's number; 0 when
// it cannot be read. Only a regular file or a folder is opened for it, never
// through a link at its name and never waiting (a lease, a lock), and only
// the inode `device`:`inode` counts: something else at the name meanwhile
// gives 0.
uint64_t GenerationOf(const std::string& path, mode_t mode, dev_t device, ino_t inode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return 0;
  const posix::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != device || st.st_ino != inode) return 0;
  // Declared as a long; the file systems write an int into it.
  long generation = 0;
  if (::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) != 0) return 0;
  return static_cast<uint32_t>(generation);
}

}  // namespace

Result<FileId> IdentityOf(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("identity", path));
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) {
    // A kernel or a sandbox without statx: the number alone.
    if (errno != ENOSYS && errno != EPERM) return LastError("identity", path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return LastError("identity", path);
    return FileId{.volume = static_cast<uint64_t>(st.st_dev),
                  .file = static_cast<uint64_t>(st.st_ino)};
  }
  const dev_t device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  FileId id{.volume = static_cast<uint64_t>(device), .file = stx.stx_ino};
  if (stx.stx_mask & STATX_BTIME) {
    id.birth = static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec;
  } else {
    id.generation = GenerationOf(path, stx.stx_mode, device, static_cast<ino_t>(stx.stx_ino));
  }
  return id;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("open", path));
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return LastError("open", path);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return LastError("readdir", path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry item;
    item.name = std::string(name);
    struct stat st;
    const std::string child = path + "/" + item.name;
    if (::lstat(child.c_str(), &st) == 0) {
      item.type = TypeOfMode(st.st_mode);
      item.mode = st.st_mode & 0777;
    }
    entries.push_back(std::move(item));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error Remove(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("remove", path));
  const uint32_t code = RetryWhileBusy(RetriedOp::kDelete, "remove " + path, [&]() -> uint32_t {
    if (::unlink(path.c_str()) == 0) return 0;
    const uint32_t unlink_error = LastSystemError();
    if (::rmdir(path.c_str()) == 0) return 0;
    // The failure that fits what is at the path.
    const uint32_t rmdir_error = LastSystemError();
    const uint32_t fitting = rmdir_error == ENOTDIR ? unlink_error : rmdir_error;
    return fitting == EISDIR ? rmdir_error : fitting;
  });
  if (code == 0) return Error();
  return SystemError("remove", path, code);
}

Error MakeDir(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("mkdir", path));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return LastError("mkdir", path);
  }
  return Error();
}

Error NotADirectoryError(std::string_view op, const std::string& path) {
  return SystemError(op, path, ENOTDIR);
}

Error Chmod(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("chmod", path));
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return LastError("chmod", path);
  }
  return Error();
}

Result<std::string> ReadLink(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("readlink", path));
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return LastError("readlink", path);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Error Symlink(const std::string& target, const std::string& link) {
  KVLN_RETURN_IF_ERROR(CheckPath("symlink", link));
  KVLN_RETURN_IF_ERROR(CheckPath("symlink", target));
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return LastError("symlink", link);
  }
  return Error();
}

Result<std::string> AbsolutePath(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("abs", path));
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return LastError("getcwd", "");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath({cwd, path});
}

Result<std::string> ExpandShortNames(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("long name", path));
  return path;
}

void MappedOutput::Reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedOutput> MappedOutput::Create(File& file, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return SystemError("reserve", file.path(), EINVAL);
  }
  // Blocks allocated now: a page written through the view later has its
  // place on the volume, so a full one cannot end the process with SIGBUS.
  const int err = Seam().ReservableRoom(size) < size
                      ? ENOSPC
                      : ::posix_fallocate(file.native_handle(), 0, static_cast<off_t>(size));
  if (err != 0) {
    return SystemError("reserve", file.path(), static_cast<uint32_t>(err));
  }
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      file.native_handle(), 0);
  if (data == MAP_FAILED) return LastError("mmap", file.path());
  // Pages made writable in one call rather than by a fault per page written.
  // Only a hint: an older kernel refuses it, and the faults do the same.
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(data, static_cast<size_t>(size), MADV_POPULATE_WRITE);
#endif
  MappedOutput mapped;
  mapped.data_ = static_cast<uint8_t*>(data);
  mapped.size_ = static_cast<size_t>(size);
  mapped.path_ = file.path();
  return mapped;
}

Error MappedOutput::Flush() {
  if (data_ == nullptr) return Error();
  if (::msync(data_, size_, MS_ASYNC) != 0) return LastError("write", path_);
  return Error();
}

bool SameFinalPath(const std::string& a, const std::string& b) { return a == b; }

Result<std::string> FinalPath(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("realpath", path));
  std::unique_ptr<char, decltype(&std::free)> resolved(
      realpath(path.empty() ? "." : path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return LastError("realpath", path);
  return std::string(resolved.get());
}

Result<std::string> FinalPathOf(const File& file) {
  // The kernel's name of the open file; where /proc is not mounted, the
  // path's own final form.
  Result<std::string> named = ReadLink("/proc/self/fd/" + std::to_string(file.native_handle()));
  if (!named.ok()) return FinalPath(file.path());
  return named;
}

Error Rename(const std::string& from, const std::string& to) {
  KVLN_RETURN_IF_ERROR(CheckPath("rename", from));
  KVLN_RETURN_IF_ERROR(CheckPath("rename", to));
  // renameat2 with RENAME_NOREPLACE is not everywhere; a link() test would
  // not work for folders. The caller picks a name of its own for `to`.
  const uint32_t code =
      RetryWhileBusy(RetriedOp::kRename, "rename " + from + " to " + to, [&]() -> uint32_t {
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) return EEXIST;
        return CodeOf(::rename(from.c_str(), to.c_str()) == 0);
      });
  if (code != 0) return SystemError("rename " + from + " to", to, code);
  return Error();
}

Error RenameReplacing(const std::string& from, const std::string& to) {
  KVLN_RETURN_IF_ERROR(CheckPath("rename", from));
  KVLN_RETURN_IF_ERROR(CheckPath("rename", to));
  const uint32_t code = RetryWhileBusy(RetriedOp::kRename, "rename " + from + " to " + to, [&] {
    return CodeOf(::rename(from.c_str(), to.c_str()) == 0);
  });
  if (code != 0) return SystemError("rename " + from + " to", to, code);
  return Error();
}

Result<uint64_t> FreeSpace(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("statvfs", path));
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return LastError("statvfs", path);
  return Seam().FreeRoom(static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize));
}

Result<uint64_t> AllocationUnit(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("statvfs", path));
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return LastError("statvfs", path);
  return static_cast<uint64_t>(st.f_frsize);
}

namespace {

// Opens the folder `path` for syncing.
Result<posix::Fd> OpenFolder(const std::string& path) {
  KVLN_RETURN_IF_ERROR(CheckPath("open", path));
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return LastError("open", path);
  return fd;
}

}  // namespace

Error SyncDir(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(const posix::Fd fd, OpenFolder(path));
  if (::fsync(fd.get()) != 0) return LastError("sync", path);
  return Error();
}

Error SyncTree(const std::string& folder) {
  KVLN_ASSIGN_OR_RETURN(const posix::Fd fd, OpenFolder(folder));
  // The whole volume in one call: cheaper than a sync per file for a tree
  // of thousands, and it also waits for writes made through other handles.
  if (::syncfs(fd.get()) != 0) return LastError("sync", folder);
  return Error();
}

}  // namespace kvln::fs
