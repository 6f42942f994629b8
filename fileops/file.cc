/*
 * The status query decides alone when a folder is already there; creation runs only when it finds
 * none or fails.
 */
#include "fileops/file.h"

#include "libs/platform/fs.h"

namespace kvln::fileops {
namespace {

constexpr uint32_t kDirMode = 0755;

}  // namespace

Error EnsureDir(const std::string& baseDir) {
  if (IsDirExist(baseDir)) return Error();
  return fs::MakeDirAll(baseDir, kDirMode);
}

bool IsDirExist(const std::string& p) {
  Result<fs::FileInfo> info = fs::Stat(p);
  return info.ok() && info->is_dir();
}

}  // namespace kvln::fileops
