#include "fileops/copy.h"

#include <memory>
#include <vector>

#include "fileops/file.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"

namespace kvln::fileops {
namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0666;
// Room for one chunk of a file on its way through memory.
constexpr size_t kChunkSize = size_t{256} << 10;

// Makes the folder `dir` with `perm` unless it is one already. The error
// carries the file system's text but not the error itself.
Error createDir(const std::string& dir, uint32_t perm) {
  if (IsDirExist(dir)) return Error();
  if (Error err = fs::MakeDirAll(dir, perm)) {
    return Errorf("failed to create directory: '%s', error: '%s'", dir, err.message());
  }
  return Error();
}

Error copyContent(fs::File& from, fs::File& to) {
  std::unique_ptr<char[]> chunk(new char[kChunkSize]);
  for (;;) {
    KVLN_ASSIGN_OR_RETURN(size_t n, from.Read(chunk.get(), kChunkSize));
    if (n == 0) return Error();
    KVLN_RETURN_IF_ERROR(to.Write(chunk.get(), n));
  }
}

// Copies the regular file `src` to `dst` with its permission bits.
Error copyNormalFile(const std::string& src, const std::string& dst) {
  KVLN_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(src));
  if (info.type != fs::FileType::kRegular) return Errorf("%s is not a regular file", src);
  // Declared in this order so that `out` is closed before `in` on every path.
  KVLN_ASSIGN_OR_RETURN(fs::File in, fs::OpenForRead(src));
  KVLN_ASSIGN_OR_RETURN(fs::File out, fs::CreateTruncate(dst, kFileMode));
  KVLN_RETURN_IF_ERROR(copyContent(in, out));
  // A failed close of the written file can mean lost data: report it rather
  // than a copy that looks complete.
  KVLN_RETURN_IF_ERROR(out.Close());
  return fs::Chmod(dst, info.mode);
}

// Recreates the symbolic link `src` at `dst` with the same target text.
Error copySymLink(const std::string& src, const std::string& dst) {
  KVLN_ASSIGN_OR_RETURN(std::string target, fs::ReadLink(src));
  return fs::Symlink(target, dst);
}

}  // namespace

Error CopyDirectory(const std::string& src, const std::string& dst) {
  KVLN_RETURN_IF_ERROR(EnsureDir(dst));
  KVLN_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::ReadDir(src));
  for (const fs::DirEntry& entry : entries) {
    const std::string sourcePath = JoinPath({src, entry.name});
    const std::string destPath = JoinPath({dst, entry.name});
    KVLN_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(sourcePath));
    switch (info.type) {
      case fs::FileType::kDirectory:
        KVLN_RETURN_IF_ERROR(createDir(destPath, kDirMode));
        KVLN_RETURN_IF_ERROR(CopyDirectory(sourcePath, destPath));
        break;
      case fs::FileType::kSymlink:
        KVLN_RETURN_IF_ERROR(copySymLink(sourcePath, destPath));
        break;
      default:
        KVLN_RETURN_IF_ERROR(copyNormalFile(sourcePath, destPath));
        break;
    }
    // A folder's bits go on after its content, so a read-only folder can
    // still be filled.
    if (entry.type != fs::FileType::kSymlink) {
      KVLN_RETURN_IF_ERROR(fs::Chmod(destPath, entry.mode));
    }
  }
  return Error();
}

}  // namespace kvln::fileops
