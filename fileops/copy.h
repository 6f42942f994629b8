// Copy of a folder tree onto another folder.
//
// The copy merges into the destination: missing folders are created, files
// of the same name are overwritten, symbolic links are recreated as links
// with the same target text, and every copied folder and file gets the
// permission bits of its source (on Windows: the read-only attribute). What
// else the destination holds is left alone. Entries are copied in ascending
// byte order of their names; file content is streamed in chunks. The walk
// keeps its own stack: no depth of folders can exhaust the thread's.
//
// Thread safety: runs on the caller's thread; nothing guards the trees against
// changes by others while it runs.
#ifndef KVLN_FILEOPS_COPY_H_
#define KVLN_FILEOPS_COPY_H_

#include <string>

#include "libs/base/error.h"

namespace kvln::fileops {

// Copies the tree under the folder `src` into the folder `dst`, which is
// created with its missing parents first. Stops at the first failure and
// undoes nothing. Errors: the file system's own error unchanged (a missing
// source, a destination that is a file, a failed read or write, ...),
// "failed to create directory: '<dst folder>', error: '<reason>'" for a
// folder that cannot be made, "<path> is not a regular file" for a named
// pipe, socket or device in the source.
Error CopyDirectory(const std::string& src, const std::string& dst);

}  // namespace kvln::fileops

#endif  // KVLN_FILEOPS_COPY_H_
