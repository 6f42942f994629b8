// Folder checks used by the directory copy.
//
// Thread safety: free functions without shared state; any thread may call
// them.
#ifndef KVLN_FILEOPS_FILE_H_
#define KVLN_FILEOPS_FILE_H_

#include <string>

#include "libs/base/error.h"

namespace kvln::fileops {

// Makes sure that `baseDir` is a folder: success when it already is one (after
// following links); otherwise creates it with every missing level (0755) and
// returns the file system's error unchanged, e.g. its not-a-directory error
// when a file is in the way.
Error EnsureDir(const std::string& baseDir);

// True when `p` is an existing folder (after following links); false for
// anything else, every failure of the status query included.
bool IsDirExist(const std::string& p);

}  // namespace kvln::fileops

#endif  // KVLN_FILEOPS_FILE_H_
