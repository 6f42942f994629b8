// A scratch folder for a test, removed with everything in it on destruction.
#ifndef KVLN_PLATFORM_TESTING_TEMP_DIR_H_
#define KVLN_PLATFORM_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>
#include <vector>

namespace kvln::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, in the platform's native form.
  const std::string& path() const { return path_; }
  // `relative` (with "/" separators) joined under the folder, native form.
  std::string Sub(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent folders; aborts the
// test program on failure (fixtures only).
void WriteFileOrDie(const std::string& path, std::string_view content);
// Reads a whole file; returns "<missing>" when it cannot be read.
std::string ReadFileOrMissing(const std::string& path);
// True when something (a link included) is at `path`.
bool Exists(const std::string& path);

// Every entry below the folder `root` as "/"-separated relative paths, in
// listing order: folders with a trailing "/", links as "name -> target", and
// with `with_content` files as "name=<their content>". Nothing for a root that
// is missing or no folder; a folder below it that cannot be read gives
// "<the error>".
std::vector<std::string> ListTree(const std::string& root, bool with_content = false);

// True when a Windows test program runs under Wine, whose emulation of some
// calls (symbolic links) falls short of Windows.
bool RunningUnderWine();

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_TEMP_DIR_H_
