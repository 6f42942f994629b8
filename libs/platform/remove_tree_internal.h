// The walk behind RemoveTree, with a seam for tests.
#ifndef KVLN_PLATFORM_REMOVE_TREE_INTERNAL_H_
#define KVLN_PLATFORM_REMOVE_TREE_INTERNAL_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "libs/base/error.h"

namespace kvln::fs::internal {

// The most folders a walk holds open at once, whatever the tree's depth (a
// desktop's usual limit is 1024 descriptors): those nearest its place.
inline constexpr size_t kMostOpenFolders = 32;

// The failure of a walk that comes back up to `folder` and finds another
// folder there (the tree was moved meanwhile): it stops there.
Error MovedDuringRemoval(const std::string& folder);

// Called with the path of a subfolder after the folder holding it was
// listed and before the walk enters it: a test swaps the folder for a link
// there, as another process could.
using BeforeEnter = std::function<void(const std::string& folder)>;

// Keeps `err` in `first` unless `first` holds an error already: a walk goes
// on past failures and reports the first.
inline void KeepFirst(Error& first, Error err) {
  if (first.ok() && !err.ok()) first = std::move(err);
}

// Removes the existing `path` as RemoveTree does (the path checks are the
// caller's); `before_enter` may be empty.
Error RemoveTreeWalk(const std::string& path, const BeforeEnter& before_enter);

}  // namespace kvln::fs::internal

#endif  // KVLN_PLATFORM_REMOVE_TREE_INTERNAL_H_
