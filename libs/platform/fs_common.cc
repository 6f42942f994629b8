// The platform-independent parts of the file-system layer: path checks,
// creating a folder with its missing levels, reading whole files, and the
// lifetime of the owners of open files and mappings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/system_error.h"

namespace kvln::fs {
namespace {

// The retry note, shared by every thread that retries.
struct RetryState {
  std::mutex mutex;
  RetryNote note;
};

// Built on first use, so a note can be set even while other static objects are being initialized.
RetryState& Retries() {
  static RetryState state;
  return state;
}

// Not owned: an installed seam must outlive every call that may still use it. Null selects the
// unchanged behaviour.
std::atomic<FileSystemSeam*> installed_seam{nullptr};

// What is left of the allowance of this thread's outermost SharedRetryWaits;
// null while there is none.
thread_local std::chrono::milliseconds* shared_waits_left = nullptr;

void TellRetry(std::string_view what, std::chrono::milliseconds waited, uint32_t code) {
  // The note is copied under the lock and called outside it, so a slow note holds up no other
  // thread and one that calls SetRetryNote does not deadlock. A note replaced meanwhile may still
  // get this line.
  RetryNote note;
  {
    RetryState& state = Retries();
    std::lock_guard<std::mutex> lock(state.mutex);
    note = state.note;
  }
  if (!note) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(waited.count()) / 1000);
  note("retrying " + std::string(what) + " after " + seconds + " s: " + SystemErrorText(code));
}

}  // namespace

void SetRetryNote(RetryNote note) {
  RetryState& state = Retries();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.note = std::move(note);
}

uint64_t FileSystemSeam::ReservableRoom(uint64_t size) { return size; }

uint64_t FileSystemSeam::FreeRoom(uint64_t free) { return free; }

// 0 means no failure is injected, so the real attempt runs.
uint32_t FileSystemSeam::InjectedFailure(RetriedOp, std::string_view) { return 0; }

void FileSystemSeam::Sleep(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

FileSystemSeam& Seam() {
  static FileSystemSeam unchanged;
  FileSystemSeam* seam = installed_seam.load();
  return seam != nullptr ? *seam : unchanged;
}

// Returns the seam installed before, so that the caller can put it back.
FileSystemSeam* InstallSeam(FileSystemSeam* seam) { return installed_seam.exchange(seam); }

// Only the outermost object on a thread lends its allowance; nested ones join it and leave the
// pointer alone when they go. The objects must therefore end on the thread that made them, the
// outermost last.
SharedRetryWaits::SharedRetryWaits() {
  if (shared_waits_left != nullptr) return;
  shared_waits_left = &left_;
  outermost_ = true;
}

SharedRetryWaits::~SharedRetryWaits() {
  if (outermost_) shared_waits_left = nullptr;
}

// Runs `attempt` until it returns 0, fails with a code that `may_pass` rejects, or the waits are
// used up. With a first wait of 20 ms and 10 s in all, the waits are 20, 40, 80 ms and so on to
// 2560 ms, 5.1 s together; the next would be 5120 ms but is cut to the 4.9 s left. One last
// attempt follows.
uint32_t RetryWhileBusy(RetriedOp op, std::string_view what,
                        const std::function<uint32_t()>& attempt,
                        const std::function<bool(uint32_t)>& may_pass) {
  std::chrono::milliseconds own = kMostRetryWaits;
  // A reference, so that time spent here is also taken from the allowance shared with the thread's
  // other retried operations.
  std::chrono::milliseconds& left = shared_waits_left != nullptr ? *shared_waits_left : own;
  uint32_t first = 0;
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds wait = kFirstRetryWait;
  for (;;) {
    uint32_t code = Seam().InjectedFailure(op, what);
    if (code == 0) code = attempt();
    // A code that waiting cannot cure is returned as it is, even after retries; the first code is
    // kept for the case where time runs out.
    if (code == 0 || !may_pass(code)) return code;
    if (first == 0) first = code;
    // Tested after the attempt, so an operation is tried once even when earlier ones have used up
    // the shared allowance.
    if (left <= std::chrono::milliseconds::zero()) return first;
    const std::chrono::milliseconds step = std::min(wait, left);
    Seam().Sleep(step);
    waited += step;
    left -= step;
    wait *= 2;
    if (waited > kQuietRetryWaits) TellRetry(what, waited, code);
  }
}

// System calls end a path at its first NUL and would act on a shorter path than the one given. The
// message shows each NUL as '?'.
Error CheckPath(std::string_view op, const std::string& path) {
  if (path.find('\0') == std::string::npos) return Error();
  std::string shown = path;
  for (char& c : shown) {
    if (c == '\0') c = '?';
  }
  return Error(std::string(op) + " " + shown + ": invalid argument (NUL in path)", Error(),
               ErrorCode::kInvalidArgument);
}

Error NotRegularFileError(std::string_view op, const std::string& path, std::string_view what) {
  return Error(std::string(op) + " " + path + ": " + std::string(what) + ", not a regular file",
               Error(), ErrorCode::kInvalidArgument);
}

Result<File> OpenExistingRegular(const std::string& path) {
  return OpenRegularFile(path, "open", false, true);
}

// The open itself refuses only a link at the last name. The way to it is judged afterwards from
// the open file's own final path, so a folder swapped for a link before the open is still noticed.
Result<File> OpenRegularBelow(const std::string& root_final, const std::string& relative) {
  const std::string path = JoinPath({root_final, relative});
  KVLN_ASSIGN_OR_RETURN(File file, OpenRegularFile(path, "open", false, false));
  // A link, junction or host link on the way leads the final path elsewhere.
  KVLN_ASSIGN_OR_RETURN(const std::string final_path, FinalPathOf(file));
  if (!SameFinalPath(final_path, CleanPath(path))) {
    return Error("open " + path + ": reached through a link, at " + final_path, Error(),
                 ErrorCode::kInvalidArgument);
  }
  return file;
}

// With only "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b", and the second loop makes them in
// reverse, parents first.
Error MakeDirAll(const std::string& path, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("mkdir", path));
  // Up to the nearest folder that exists, then down again making each level:
  // no recursion, so no depth can exhaust the stack.
  std::vector<std::string> missing;
  std::string at = path;
  for (;;) {
    Result<FileInfo> info = Stat(at);
    if (info.ok()) {
      if (!info->is_dir()) return NotADirectoryError("mkdir", at);
      break;
    }
    // Only a missing level (or one below a file, which the walk up finds and
    // names) is worth going up for; a path the system cannot take (too long,
    // say) fails here at once.
    if (!HasCode(info.error(), ErrorCode::kNotFound) &&
        !HasCode(info.error(), ErrorCode::kNotDirectory)) {
      return info.error();
    }
    missing.push_back(at);
    std::string parent = ParentPath(at);
    // The top of the path has no further parent to look at, and "." is taken to exist.
    if (parent == at || parent == ".") break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Error err = MakeDir(*it, mode);
    if (err.ok()) continue;
    // Lost a race with another creator, or a path such as "a/.": fine if a
    // folder is there now.
    Result<FileInfo> now = Stat(*it);
    if (now.ok() && now->is_dir()) continue;
    return err;
  }
  return Error();
}

Error CheckFolderInside(const std::string& folder, const std::string& root_final) {
  KVLN_ASSIGN_OR_RETURN(const std::string final_path, FinalPath(folder));
  if (IsPathInside(final_path, root_final)) return Error();
  return Error(folder + ": leads to " + final_path + ", outside " + root_final, Error(),
               ErrorCode::kPermission);
}

// Only the parent is resolved, and the path's own name is put back below it. If "/d/x" leads to
// "/e/y", "/d/x" is compared with "/e/y" and the answer is false.
Result<bool> IsAtOwnPlace(const std::string& path, const std::string& final_path) {
  KVLN_ASSIGN_OR_RETURN(const std::string parent, FinalPath(ParentPath(path)));
  KVLN_ASSIGN_OR_RETURN(const std::string long_path, ExpandShortNames(path));
  return SameFinalPath(final_path, JoinPath({parent, LastElement(long_path)}));
}

std::string RandomNameSuffix() {
  // One generator for each thread, so no lock is needed. The clock is mixed in so that the seed
  // does not rest on random_device alone.
  static thread_local std::mt19937_64 generator(
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

// The order matters: the data is written, synced and closed before the rename, so `path` never
// names a half-written file.
Error WriteFileReplacing(const std::string& path, std::string_view data, uint32_t mode) {
  KVLN_RETURN_IF_ERROR(CheckPath("write", path));
  // Only a file or a link is replaced: never a device, pipe or socket.
  if (Result<FileInfo> info = Lstat(path); info.ok() && info->type == FileType::kOther) {
    return Error("write " + path + ": not a regular file", Error(), ErrorCode::kInvalidArgument);
  }
  std::string temp;
  Result<File> created = Error();
  // Only a name already taken is worth another random suffix; other errors end the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = path + ".kvln-tmp-" + RandomNameSuffix();
    created = CreateNew(temp, mode);
    if (created.ok() || !HasCode(created.error(), ErrorCode::kExists)) break;
  }
  if (!created.ok()) return created.error();
  Error err = created->Write(data.data(), data.size());
  if (err.ok()) err = created->Sync();
  // Closes whatever happened before, but reports a failed close only when nothing failed earlier.
  if (Error closed = created->Close(); err.ok()) err = std::move(closed);
  if (err.ok()) err = RenameReplacing(temp, path);
  if (!err.ok()) (void)Remove(temp);
  return err;
}

Result<std::string> ReadFile(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(File file, OpenForRead(path));
  return ReadToEnd(file);
}

Result<std::string> ReadToEnd(File& file) { return ReadUpTo(file, SIZE_MAX); }

Result<std::string> ReadUpTo(File& file, size_t most) {
  std::string content;
  // Only a hint: the file may change while it is read.
  const uint64_t size = std::min<uint64_t>(SizeHint(file), most);
  // Larger hints are not reserved ahead; the string then grows as data arrives.
  if (size > 0 && size < (uint64_t{1} << 30)) content.reserve(static_cast<size_t>(size));
  char buffer[65536];
  while (content.size() < most) {
    // Never asks for more than the limit leaves: with `most` 70000 the first read asks for 65536
    // bytes and, if it gets them, the next for 4464.
    const size_t wanted = std::min(sizeof buffer, most - content.size());
    KVLN_ASSIGN_OR_RETURN(size_t n, file.Read(buffer, wanted));
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

File::File(Handle handle, const std::string& path) : handle_(handle) {
  // A constructor that throws gets no destructor call, so the handle has to be closed here.
  try {
    path_ = path;
  } catch (...) {
    (void)Close();
    throw;
  }
}

File::~File() { (void)Close(); }

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a file onto itself would close it.
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool File::is_open() const { return handle_ != kInvalid; }

MappedOutput::~MappedOutput() { Reset(); }

// The source is left without a view, so that the two destructors do not both unmap it.
MappedOutput::MappedOutput(MappedOutput&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      path_(std::move(other.path_)) {}

MappedOutput& MappedOutput::operator=(MappedOutput&& other) noexcept {
  if (this != &other) {
    // Gives up the view held so far before its address is overwritten, else it would stay mapped.
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace kvln::fs
