// Tree removal, portable over the fs primitives.
#include <string>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/platform/fs.h"

namespace kvln::fs {
namespace {

// True when the last element of `path` is a single dot ("x/.", ".").
bool EndsInDot(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && IsPathSeparator(path[end - 1])) --end;
  return end > 0 && path[end - 1] == '.' && (end == 1 || IsPathSeparator(path[end - 2]));
}

void KeepFirst(Error& first, Error err) {
  if (first.ok() && !err.ok()) first = std::move(err);
}

// Removes a file, a link or an empty folder, clearing a read-only
// attribute (Windows) or mode when that is what stands in the way.
Error RemoveOne(const std::string& path, const FileInfo& info) {
  Error err = Remove(path);
  if (err.ok() || HasCode(err, ErrorCode::kNotFound)) return Error();
  if (info.type == FileType::kRegular && (info.mode & 0200) == 0 &&
      Chmod(path, info.mode | 0200).ok()) {
    Error retry = Remove(path);
    if (retry.ok() || HasCode(retry, ErrorCode::kNotFound)) return Error();
  }
  return err;
}

// Removes what is at `path`, which exists and was found to be `info`. The
// walk keeps its own stack, so no depth of folders can exhaust the thread's.
Error RemoveExisting(const std::string& path, const FileInfo& info) {
  struct Pending {
    std::string path;
    FileInfo info;
    bool listed = false;  // a folder whose entries are on the stack above it
  };
  Error first;
  std::vector<Pending> stack;
  stack.push_back({path, info});
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.info.type != FileType::kDirectory || top.listed) {
      KeepFirst(first, RemoveOne(top.path, top.info));
      stack.pop_back();
      continue;
    }
    top.listed = true;
    // A folder must be listable and writable for its entries to go.
    if ((top.info.mode & 0700) != 0700) (void)Chmod(top.path, top.info.mode | 0700);
    const std::string folder = top.path;  // `top` moves as the stack grows
    Result<std::vector<DirEntry>> entries = ReadDir(folder);
    if (!entries.ok()) {
      KeepFirst(first, entries.error());
      continue;
    }
    // Pushed last first, so the entries go in the order they are listed.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      std::string child = JoinPath({folder, it->name});
      Result<FileInfo> child_info = Lstat(child);
      if (!child_info.ok()) {
        if (!HasCode(child_info.error(), ErrorCode::kNotFound)) {
          KeepFirst(first, child_info.error());
        }
        continue;
      }
      stack.push_back({std::move(child), *child_info});
    }
  }
  return first;
}

}  // namespace

Error RemoveTree(const std::string& path) {
  if (path.empty()) return Error();
  if (EndsInDot(path)) {
    return Error("remove " + path + ": invalid argument", Error(), ErrorCode::kInvalidArgument);
  }
  Result<FileInfo> info = Lstat(path);
  if (!info.ok()) {
    if (HasCode(info.error(), ErrorCode::kNotFound)) return Error();
    return info.error();
  }
  return RemoveExisting(path, *info);
}

}  // namespace kvln::fs
