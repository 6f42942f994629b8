// Tree removal, portable over the fs primitives.
#include "libs/platform/fs.h"
#include "libs/base/path.h"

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

// Removes what is at `path`, which exists and was found to be `info`.
Error RemoveExisting(const std::string& path, const FileInfo& info) {
  if (info.type != FileType::kDirectory) {
    Error err = Remove(path);
    if (err.ok() || HasCode(err, ErrorCode::kNotFound)) return Error();
    // A read-only file: clear the attribute (Windows) and try once more.
    if (info.type == FileType::kRegular && (info.mode & 0200) == 0 &&
        Chmod(path, info.mode | 0200).ok()) {
      Error retry = Remove(path);
      if (retry.ok() || HasCode(retry, ErrorCode::kNotFound)) return Error();
    }
    return err;
  }
  // A folder must be listable and writable for its entries to go.
  if ((info.mode & 0700) != 0700) (void)Chmod(path, info.mode | 0700);
  Error first;
  Result<std::vector<DirEntry>> entries = ReadDir(path);
  if (!entries.ok()) {
    KeepFirst(first, entries.error());
  } else {
    for (const DirEntry& entry : *entries) {
      const std::string child = JoinPath({path, entry.name});
      Result<FileInfo> child_info = Lstat(child);
      if (!child_info.ok()) {
        if (!HasCode(child_info.error(), ErrorCode::kNotFound)) {
          KeepFirst(first, child_info.error());
        }
        continue;
      }
      KeepFirst(first, RemoveExisting(child, *child_info));
    }
  }
  Error err = Remove(path);
  if (!err.ok() && !HasCode(err, ErrorCode::kNotFound)) KeepFirst(first, err);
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
