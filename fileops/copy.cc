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

// Appends the element `name` to `path` in place; `path` grows by exactly
// what is appended, so cutting it back to its old length restores it.
void AppendElement(std::string& path, const std::string& name) {
  if (!path.empty() && !IsPathSeparator(path.back())) path += kSeparator;
  path += name;
}

}  // namespace

Error CopyDirectory(const std::string& src, const std::string& dst) {
  // One level per folder being copied, deepest last. The walk keeps its own
  // stack, and each level keeps only where its paths end, so neither the
  // thread's stack nor memory grows with the depth more than the paths do.
  struct Level {
    std::vector<fs::DirEntry> entries;
    size_t next = 0;
    size_t src_length = 0;  // of the folder's paths, to cut back to
    size_t dst_length = 0;
    uint32_t mode = 0;  // given to the destination folder once it is filled
  };
  KVLN_RETURN_IF_ERROR(EnsureDir(dst));
  std::string sourcePath = src;
  std::string destPath = dst;
  std::vector<Level> levels;
  {
    KVLN_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::ReadDir(src));
    levels.push_back({std::move(entries), 0, src.size(), dst.size(), 0});
  }
  // A source folder is entered only when it lies inside the source tree.
  KVLN_ASSIGN_OR_RETURN(const std::string src_final, fs::FinalPath(src));
  while (!levels.empty()) {
    Level& level = levels.back();
    sourcePath.resize(level.src_length);
    destPath.resize(level.dst_length);
    if (level.next == level.entries.size()) {
      const uint32_t mode = level.mode;
      levels.pop_back();
      // A folder's bits go on after its content, so a read-only folder can
      // still be filled. The destination root keeps its own.
      if (!levels.empty()) KVLN_RETURN_IF_ERROR(fs::Chmod(destPath, mode));
      continue;
    }
    const fs::DirEntry& entry = level.entries[level.next++];
    AppendElement(sourcePath, entry.name);
    AppendElement(destPath, entry.name);
    KVLN_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(sourcePath));
    switch (info.type) {
      case fs::FileType::kDirectory: {
        KVLN_RETURN_IF_ERROR(fs::CheckFolderInside(sourcePath, src_final));
        KVLN_RETURN_IF_ERROR(createDir(destPath, kDirMode));
        const uint32_t mode = entry.mode;
        KVLN_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::ReadDir(sourcePath));
        levels.push_back({std::move(entries), 0, sourcePath.size(), destPath.size(), mode});
        break;  // `level` is not used again: the push may have moved it
      }
      case fs::FileType::kSymlink:
        KVLN_RETURN_IF_ERROR(copySymLink(sourcePath, destPath));
        break;
      default:
        KVLN_RETURN_IF_ERROR(copyNormalFile(sourcePath, destPath));
        KVLN_RETURN_IF_ERROR(fs::Chmod(destPath, entry.mode));
        break;
    }
  }
  return Error();
}

}  // namespace kvln::fileops
