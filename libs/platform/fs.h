// The file-system operations the installer needs, behind one interface.
//
// Paths are UTF-8 text. On Windows they are converted to UTF-16, and absolute
// paths longer than 260 characters (or relative ones that become so) are
// passed in the extended-length form. Permission bits follow the portable
// convention: folders 0755, files 0666; on Windows only the owner-write bit
// (0200) has an effect, as the read-only attribute (set when it is clear).
//
// Every failure is an Error whose text names the operation, the path and the
// system's reason ("open C:\x\y.zip: The system cannot find the file
// specified"), with a portable ErrorCode attached.
//
// A file that another program holds for a moment (a scanner or an indexer
// opening each new file, a program that is closing) does not fail an
// operation at once: renames, deletions (RemoveTree's included) and opens
// that create or write are tried again while they fail with an error such
// a hold gives (Windows: a sharing or lock violation, access denied where
// the file is not read-only; POSIX: EBUSY, ETXTBSY), after 20 ms, then
// twice as long each time, at most 10 s in all; then they fail with the
// first error.
//
// Thread safety: the functions are free of shared state but for the retry
// note; a File belongs to one thread at a time.
#ifndef KVLN_PLATFORM_FS_H_
#define KVLN_PLATFORM_FS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln::fs {

// An open file. Move-only; the handle is closed by the destructor, whose
// failure is ignored; call Close() to see it.
class File {
 public:
#ifdef _WIN32
  using Handle = void*;  // HANDLE
#else
  using Handle = int;  // file descriptor
#endif
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  const std::string& path() const { return path_; }

  // Reads up to `size` bytes; 0 means end of file.
  Result<size_t> Read(void* buffer, size_t size);
  // Writes all of `size` bytes or fails.
  Error Write(const void* data, size_t size);
  // Flushes the file's data to the storage device.
  Error Sync();
  // Starts writing the file's data to the storage device and returns at
  // once (POSIX: sync_file_range; Windows: nothing, the system's lazy
  // writer does so), so that a later Sync or SyncTree waits for less.
  // Nothing is reported: durability is the later call's to tell.
  void StartWriteback();
  // The file's size.
  Result<uint64_t> Size() const;
  // Cuts the file to `size` bytes (or extends it with zeros) and puts the
  // position at `size`, so that the next Write goes there.
  Error Truncate(uint64_t size);
  // Closes the handle; later calls do nothing.
  Error Close();

  // For platform code that needs the handle itself (mapping, file size).
  Handle native_handle() const { return handle_; }

 private:
  friend Result<File> OpenForRead(const std::string& path);
  friend Result<File> CreateTruncate(const std::string& path, uint32_t mode);
  friend Result<File> OpenForAppend(const std::string& path);
  friend Result<File> CreateNew(const std::string& path, uint32_t mode);
  friend Result<File> OpenRegularFile(const std::string& path, std::string_view op, bool create,
                                      bool write);
  // Owns `handle` from the start: should copying `path` fail, the handle is
  // closed before the exception leaves.
  File(Handle handle, const std::string& path);

  Handle handle_ = kInvalid;
  std::string path_;
#ifdef _WIN32
  static inline Handle const kInvalid = reinterpret_cast<Handle>(-1);
#else
  static constexpr Handle kInvalid = -1;
#endif
};

// Opens an existing file for reading. While it is open, the file may be
// opened again for reading and for writing, truncation included (on Windows
// it shares read and write access).
Result<File> OpenForRead(const std::string& path);
// Creates (with `mode`) or truncates a file, opened for reading and writing;
// other opens for reading and writing are allowed as above.
Result<File> CreateTruncate(const std::string& path, uint32_t mode);
// Opens an existing file for writing at its end: every write goes after
// what the file holds (sharing as above).
Result<File> OpenForAppend(const std::string& path);
// Creates a new file (with `mode`) opened for reading and writing; fails
// with kExists when anything is at `path`, a link included (never followed).
Result<File> CreateNew(const std::string& path, uint32_t mode);
// Opens the existing file `path` for reading and writing (sharing as above;
// on Windows deletion is shared too) without following a link at its name
// and without waiting (a FIFO there does not hold the call up); reads and
// writes advance one position. Anything but a regular file (a link, a
// folder, a FIFO, a device) is refused with kInvalidArgument, in a message
// naming the path and what is there ("open <path>: a link, not a regular
// file"); a missing file fails with kNotFound.
Result<File> OpenExistingRegular(const std::string& path);
// Opens for reading the regular file at `relative` (a relative path) below
// the folder `root_final` (a FinalPath), only when no element of the way is
// a link, a junction or a host link that Wine shows as a plain folder: what
// is opened lies below that folder. A file another program holds is not
// waited for. Errors: as OpenExistingRegular's for
// what is at the name (a link there is refused); "open <path>: reached
// through a link, at <final path>" (kInvalidArgument) when an element on
// the way leads elsewhere.
Result<File> OpenRegularBelow(const std::string& root_final, const std::string& relative);
// Writes all of `data` to `handle`, resuming after short writes (a pipe or a
// terminal may take it in pieces) and, on POSIX, after signals. For handles
// that no File owns: standard output or error, a terminal, a file opened
// beside a folder's descriptor. Fails with "write <subject>: <reason>".
Error WriteAll(File::Handle handle, std::string_view data, std::string_view subject);
// Reads a whole file into memory.
Result<std::string> ReadFile(const std::string& path);
// Reads `file` from its position to its end.
Result<std::string> ReadToEnd(File& file);
// Reads `file` from its position to its end or up to `most` bytes, whichever
// comes first: a caller that allows N bytes asks for N + 1 to see that the
// file goes on.
Result<std::string> ReadUpTo(File& file, size_t most);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // permission bits (0777 mask)
  uint64_t size = 0;
  bool is_dir() const { return type == FileType::kDirectory; }
};

// Status of `path`, following a final symbolic link.
Result<FileInfo> Stat(const std::string& path);
// Status of `path` itself, not following a final symbolic link.
Result<FileInfo> Lstat(const std::string& path);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // the entry's own type: a link is kSymlink
  uint32_t mode = 0;                 // its permission bits (0777 mask), as Lstat reports them
};

// The entries of a folder, without "." and "..", sorted by name bytes.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// What tells one file or folder from another, whatever its path: the volume
// and the file's number on it (POSIX: device and inode; Windows: the
// volume's serial number and the 128-bit file ID, or the 64-bit file index
// where the volume has no such ID). A deleted file's number may be given to
// a new one (ext4 reuses inodes; FAT and exFAT number a file by its entry's
// place in its folder), so the identity also holds what a reused number
// does not bring along: the birth time (POSIX: statx's, in nanoseconds
// since 1970; Windows: the creation time, a FILETIME, but not under Wine,
// which reports the last write time for it) and, on POSIX where the file
// system keeps no birth time, the inode's generation. A rename on one
// volume keeps it.
//
// 0 in `birth` or `generation` is unknown: the file system does not keep
// it, or the identity was recorded before it was (a journal of an earlier
// version). What it cannot tell apart: two files made within one tick of
// the clock (a few milliseconds); on FAT and exFAT, a file made at a name
// within seconds of the deletion of the one before, which Windows gives
// that one's creation time (NTFS renews the number itself on reuse).
struct FileId {
  uint64_t volume = 0;
  uint64_t file = 0;       // the number, or its low 64 bits
  uint64_t file_high = 0;  // the high 64 bits of a 128-bit number
  uint64_t birth = 0;
  uint64_t generation = 0;

  // The same file: the volume and the number agree, and so does each of
  // `birth` and `generation` that both sides know.
  bool operator==(const FileId& other) const {
    return volume == other.volume && file == other.file && file_high == other.file_high &&
           EitherUnknownOrSame(birth, other.birth) &&
           EitherUnknownOrSame(generation, other.generation);
  }

 private:
  static bool EitherUnknownOrSame(uint64_t a, uint64_t b) { return a == 0 || b == 0 || a == b; }
};

// The identity of what is at `path` itself: a link's own, never that of what
// it leads to. Fails with kNotFound when nothing is there.
Result<FileId> IdentityOf(const std::string& path);

// Removes a file or an empty folder (a symbolic link itself, not its target).
Error Remove(const std::string& path);
// Creates one folder; its parent must exist and nothing may be at `path`.
Error MakeDir(const std::string& path, uint32_t mode);
// Creates a folder and every missing level above it; an existing folder is no
// error, an existing non-folder is.
Error MakeDirAll(const std::string& path, uint32_t mode);
// Sets the permission bits (on Windows: the read-only attribute).
Error Chmod(const std::string& path, uint32_t mode);
// The target text of a symbolic link.
Result<std::string> ReadLink(const std::string& path);
// Creates a symbolic link at `link` pointing at `target`.
Error Symlink(const std::string& target, const std::string& link);

// `path` made absolute against the working directory and cleaned (on
// Windows, a drive-relative "C:x" against that drive's working directory).
Result<std::string> AbsolutePath(const std::string& path);

// `path` with the 8.3 alias of each existing element replaced by the name the
// element itself has ("C:\PROGRA~1\APP~1" gives "C:\Program Files\App
// Folder"), so that what is made at that path later gets the element's own
// name. Links are not followed; elements that do not exist, and every
// element on POSIX, stay as given. Fails with the system's error when an
// existing folder of the path cannot be read.
Result<std::string> ExpandShortNames(const std::string& path);

// The final form of an existing path: absolute, every link resolved, and on
// Windows the name the file system itself gives (so "\\?\" and "\\.\"
// forms, 8.3 names, aliased drives and links all give one text). Errors
// when the path does not exist.
Result<std::string> FinalPath(const std::string& path);

// True when `final_path`, the FinalPath of the existing `path`, is the place
// that `path`'s own name holds in its parent folder; false when the name
// leads elsewhere through a link the system does not show as one (Wine shows
// a host link as the file or folder it leads to, and renaming or deleting it
// there acts on what it leads to). Letter case and 8.3 aliases aside.
// Errors when the parent or an element of `path` cannot be read.
Result<bool> IsAtOwnPlace(const std::string& path, const std::string& final_path);

// Renames `from` to `to` in one step; `to` must not exist. Fails rather than
// copying when they lie on different volumes. What is renamed keeps its
// FileId: on Windows its creation time, which the system would take from
// what left the name `to` moments before, is set back.
Error Rename(const std::string& from, const std::string& to);

// Renames the file `from` over `to` in one step, replacing whatever file or
// link is at `to` (a link is replaced, not followed). Both on one volume.
Error RenameReplacing(const std::string& from, const std::string& to);

// Called with a line for each retry of a held file once an operation has
// waited a second for it ("retrying rename a to b after 1.26 s: <reason>"),
// from the thread that retries (any); empty: not told. For a run's log.
using RetryNote = std::function<void(std::string_view line)>;
void SetRetryNote(RetryNote note);

// 16 random lower-case hex digits, for names of our own beside a file that
// nothing else uses.
std::string RandomNameSuffix();

// The bytes free for the current user on the volume of the existing `path`.
Result<uint64_t> FreeSpace(const std::string& path);

// The volume's allocation unit (cluster or block size) in bytes, for the
// existing `path`: the least room any non-empty file takes there.
Result<uint64_t> AllocationUnit(const std::string& path);

// Makes the creation, renaming and deletion of entries of the folder `path`
// durable (POSIX: fsync of the folder). Windows keeps them in the file
// system's own log: no error, nothing to do.
Error SyncDir(const std::string& path);

// Makes every file below the folder `folder` durable before it returns.
// POSIX: one syncfs of the folder's volume, whatever the tree's size (the
// volume's other files are written out too). Windows: each regular file of
// the tree is flushed; the walk follows no reparse point and enters no
// folder that leads outside the tree, and a read-only file that cannot be
// opened for writing is passed over. Fails with the first failure, naming
// the file; kNotFound when `folder` is missing.
Error SyncTree(const std::string& folder);

// Removes `path` and, when it is a folder, everything below it, never
// leaving that tree: a link (and on Windows a junction) is removed as a link
// and never entered, folders are opened one below the other (POSIX: by
// descriptor, never re-resolving a path), and on Windows a folder whose final
// path does not lie inside the tree's (what Wine shows as a plain folder for
// a host link) is left in place and named in the error. Whatever the depth,
// only the few folders nearest the walk's place are held open; one it goes
// back up to is opened again (POSIX: as ".." of the folder below it;
// Windows: by its path, inside the tree) and must be the very folder it
// left, by its FileId, else the removal stops there with an error naming
// it (the tree was moved meanwhile). Read-only files and folders without
// write permission are made writable first. A missing path and the empty
// path are no error; a path whose last element is "." is refused
// (kInvalidArgument). After a failure the removal goes on with the other
// entries and returns the first failure.
Error RemoveTree(const std::string& path);

// No error when the existing folder `folder` lies inside `root_final` (the
// FinalPath of the tree being walked); otherwise an error naming `folder`
// and where it leads: a walk must not enter it. Under Wine this is what
// tells a host link, which it shows as a plain folder.
Error CheckFolderInside(const std::string& folder, const std::string& root_final);

// Writes `data` to a new file beside `path` and renames it over `path` in
// one step: readers see the previous file or the new one, a write cut short
// leaves the previous file whole, and a link at `path` is replaced, never
// followed. The new file gets `mode`. The file's data reaches the storage
// device before the rename. A device, pipe or socket at `path` is refused
// (kInvalidArgument); a failure leaves nothing beside `path`.
Error WriteFileReplacing(const std::string& path, std::string_view data, uint32_t mode);

// A writable view of the whole of an open file, made `size` bytes long
// with its room reserved on the volume first (POSIX: posix_fallocate;
// Windows: the file's allocation, then its end; where the system cannot set
// the allocation (Wine), by writing zeros), so that writing through the
// view never meets a full volume, which would be a signal (SIGBUS) or an
// in-page exception instead of an error: a volume without the room fails
// here with the system's error. Move-only; the destructor unmaps the view,
// whose pages the system then writes back to the file; call Flush() first
// to see a failure of that write. The file must be open for reading and
// writing (CreateTruncate) and stay open meanwhile.
class MappedOutput {
 public:
  MappedOutput() = default;
  ~MappedOutput();
  MappedOutput(MappedOutput&& other) noexcept;
  MappedOutput& operator=(MappedOutput&& other) noexcept;
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;

  // `size` must not be 0. Errors: "reserve <path>: <reason>" (a full volume
  // among them; "write <path>: <reason>" where zeros are written),
  // "mmap <path>: <reason>".
  static Result<MappedOutput> Create(File& file, uint64_t size);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Hands the view's written pages to the file system, failing as a write
  // would ("write <path>: <reason>"): Windows FlushViewOfFile, whose writes
  // to the device are then waited for by the one flush of each file that
  // SyncTree makes; POSIX asks for the write-back (msync MS_ASYNC), whose
  // failures the commit's syncfs reports. Not a flush to the device: a
  // file is made durable once, by SyncTree.
  Error Flush();

 private:
  void Reset();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
};

}  // namespace kvln::fs

#endif  // KVLN_PLATFORM_FS_H_
