// Tree removal by folder descriptors: each folder is opened through the one
// holding it, without following a link, and its entries are removed through
// it, so no path is resolved again once the walk has started and a folder
// swapped for a link is removed as a link. Only the folders nearest the
// walk's place stay open; one that the walk goes back up to is opened again
// as ".." of the folder below it and must be the folder it left (the same
// device and inode): a tree moved meanwhile stops the walk there.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/posix_fd.h"
#include "libs/platform/remove_tree_internal.h"
#include "libs/platform/system_error.h"

namespace kvln::fs::internal {
namespace {

using posix::Fd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder `name` in `parent` without following a link, making it
// listable and writable for its owner when it is not. An invalid Fd when
// `name` is no longer a folder (a link or a file swapped in).
Result<Fd> OpenFolderAt(int parent, const std::string& name, const std::string& path) {
  Fd folder(::openat(parent, name.c_str(), kFolderFlags));
  if (!folder.valid() && errno == EACCES) {
    // No read permission: grant it through a descriptor that names the
    // folder itself, so the change cannot land anywhere else.
    Fd named(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (named.valid() && ::fstat(named.get(), &st) == 0) {
      const std::string proc = "/proc/self/fd/" + std::to_string(named.get());
      (void)::chmod(proc.c_str(), (st.st_mode & 07777) | 0700);
      folder = Fd(::openat(named.get(), ".", kFolderFlags));
    }
  }
  if (!folder.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Fd();
    return SystemError("open", path, LastSystemError());
  }
  struct stat st;
  if (::fstat(folder.get(), &st) == 0 && (st.st_mode & 0700) != 0700) {
    (void)::fchmod(folder.get(), (st.st_mode & 07777) | 0700);
  }
  return folder;
}

// The names in the open folder `folder`, sorted by their bytes.
Result<std::vector<std::string>> ListFolder(int folder, const std::string& path) {
  Fd copy(::dup(folder));
  if (!copy.valid()) return SystemError("open", path, LastSystemError());
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return SystemError("open", path, LastSystemError());
  (void)copy.Release();
  std::vector<std::string> names;
  Error err;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) err = SystemError("readdir", path, LastSystemError());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (!err.ok()) return err;
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the entry `name` of `parent`: an empty folder with `flags`
// AT_REMOVEDIR, anything else (a link included) with 0. Gone already is no
// error.
Error RemoveAt(int parent, const std::string& name, int flags, const std::string& path) {
  const uint32_t code = RetryWhileBusy(RetriedOp::kDelete, "remove " + path, [&]() -> uint32_t {
    if (::unlinkat(parent, name.c_str(), flags) == 0 || errno == ENOENT) return 0;
    return LastSystemError();
  });
  if (code == 0) return Error();
  return SystemError("remove", path, code);
}

// A folder of the walk: where it is, what it holds and what is left of it.
struct Level {
  Fd folder;  // closed while the walk is far below it
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // for messages and the seam only
  std::string name;  // in the folder above
  std::vector<std::string> names;
  size_t next = 0;
};

// Opens `above` again as ".." of the open folder `below`; it must be the
// very folder the walk left there.
Error ReopenAbove(int below, Level& above) {
  Fd folder(::openat(below, "..", kFolderFlags));
  struct stat st;
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
    return SystemError("open", above.path, LastSystemError());
  }
  if (st.st_dev != above.device || st.st_ino != above.inode) {
    return MovedDuringRemoval(above.path);
  }
  above.folder = std::move(folder);
  return Error();
}

// One walk from the root down: the folders it is in and the first error
// met, which the walk goes on past.
struct Walk {
  Walk(int root_parent, const BeforeEnter& hook) : top_parent(root_parent), before_enter(hook) {}

  int top_parent;  // the folder holding the root
  const BeforeEnter& before_enter;
  std::vector<Level> levels;
  size_t first_open = 0;  // the levels from here on hold their folders open
  Error first;

  // Opens and lists the folder `name` of `parent`, which becomes the walk's
  // deepest level.
  void Enter(int parent, const std::string& name, const std::string& folder_path);
  // Removes the next entry of `level` (the deepest), or enters it when it is
  // a folder.
  void VisitNext(Level& level);
  // Removes the deepest level, which is empty. False when the walk must stop
  // there: the folder above is no longer the one it left.
  bool RemoveFinished();
};

void Walk::Enter(int parent, const std::string& name, const std::string& folder_path) {
  if (before_enter) before_enter(folder_path);
  Result<Fd> folder = OpenFolderAt(parent, name, folder_path);
  if (!folder.ok()) {
    KeepFirst(first, folder.error());
    return;
  }
  if (!folder->valid()) {
    // Swapped for a link or a file since it was listed: removed as it is.
    KeepFirst(first, RemoveAt(parent, name, 0, folder_path));
    return;
  }
  struct stat opened;
  if (::fstat(folder->get(), &opened) != 0) {
    KeepFirst(first, SystemError("open", folder_path, LastSystemError()));
    return;
  }
  Result<std::vector<std::string>> names = ListFolder(folder->get(), folder_path);
  if (!names.ok()) {
    KeepFirst(first, names.error());
    return;
  }
  levels.push_back({std::move(folder).value(), opened.st_dev, opened.st_ino, folder_path, name,
                    std::move(names).value(), 0});
  if (levels.size() - first_open > kMostOpenFolders) levels[first_open++].folder.Reset();
}

void Walk::VisitNext(Level& level) {
  const std::string name = level.names[level.next++];
  // A listed name is one plain element: appended as it is, not cleaned
  // with the whole path again at every level of a deep tree.
  const std::string child_path = level.path + (level.path.back() == '/' ? "" : "/") + name;
  const int folder = level.folder.get();
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) KeepFirst(first, SystemError("lstat", child_path, LastSystemError()));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    Enter(folder, name, child_path);  // may move `level`
  } else {
    KeepFirst(first, RemoveAt(folder, name, 0, child_path));
  }
}

bool Walk::RemoveFinished() {
  Level& level = levels.back();
  if (levels.size() >= 2 && !levels[levels.size() - 2].folder.valid()) {
    // Through the folder below, never by a path: if it is not the
    // folder left there, nothing above is reached safely.
    first_open = levels.size() - 2;
    if (Error err = ReopenAbove(level.folder.get(), levels[first_open])) {
      KeepFirst(first, std::move(err));
      return false;
    }
  }
  const std::string name = std::move(level.name);
  const std::string folder_path = std::move(level.path);
  levels.pop_back();  // closes the folder
  const int parent = levels.empty() ? top_parent : levels.back().folder.get();
  KeepFirst(first, RemoveAt(parent, name, AT_REMOVEDIR, folder_path));
  return true;
}

}  // namespace

Error RemoveTreeWalk(const std::string& path, const BeforeEnter& before_enter) {
  // The given path is resolved once, up to the folder holding the root.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  const std::string root_name =
      slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
  const std::string parent_path =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (root_name.empty() || root_name == "." || root_name == "..") {
    return Error("remove " + path + ": invalid argument", Error(), ErrorCode::kInvalidArgument);
  }
  Fd top_parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_parent.valid()) return SystemError("open", parent_path, LastSystemError());
  struct stat st;
  if (::fstatat(top_parent.get(), root_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return SystemError("lstat", path, LastSystemError());
  }
  if (!S_ISDIR(st.st_mode)) return RemoveAt(top_parent.get(), root_name, 0, path);

  Walk walk{top_parent.get(), before_enter};
  walk.Enter(top_parent.get(), root_name, path);
  while (!walk.levels.empty()) {
    Level& level = walk.levels.back();
    if (level.next < level.names.size()) {
      walk.VisitNext(level);
    } else if (!walk.RemoveFinished()) {
      break;
    }
  }
  return walk.first;
}

}  // namespace kvln::fs::internal
