// Tree removal: the checks of the path given, shared by both walks.
#include <string>
#include <utility>
#include <vector>

#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/remove_tree_internal.h"

namespace kvln::fs {
namespace {

// True when the last element of `path` is a single dot ("x/.", ".").
bool EndsInDot(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && IsPathSeparator(path[end - 1])) --end;
  return end > 0 && path[end - 1] == '.' && (end == 1 || IsPathSeparator(path[end - 2]));
}

}  // namespace

namespace internal {

Error MovedDuringRemoval(const std::string& folder) {
  return Error("remove " + folder +
               ": the tree was moved during the removal; what is left of it stays in place");
}

}  // namespace internal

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
  // A held entry waits, but the whole tree no longer than one may: a tree
  // of many held entries must not wait for each in turn.
  const SharedRetryWaits one_allowance;
  return internal::RemoveTreeWalk(path, nullptr);
}

}  // namespace kvln::fs
