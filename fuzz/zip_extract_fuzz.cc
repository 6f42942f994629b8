// Fuzz target: extraction of arbitrary bytes into a scratch folder. Besides
// the sanitizers it checks the one promise that matters most: whatever the
// archive says, nothing is written outside the destination.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/platform/fs.h"
#include "libs/base/path.h"
#include "libs/util/zip.h"

namespace {

// A private folder for the run, removed when the fuzzer exits.
class ScratchFolder {
 public:
  ScratchFolder() {
    // Memory-backed when possible: the target writes and removes a tree per input.
    char shm_pattern[] = "/dev/shm/kvln-extract-fuzz-XXXXXX";
    char tmp_pattern[] = "/tmp/kvln-extract-fuzz-XXXXXX";
    const char* made = mkdtemp(shm_pattern);
    if (made == nullptr) made = mkdtemp(tmp_pattern);
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~ScratchFolder() { (void)kvln::fs::RemoveTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Scratch() {
  static const ScratchFolder scratch;
  return scratch.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dest = kvln::JoinPath({Scratch(), "dest"});
  // An existing destination, as the installer's staging folder is: the
  // extraction then also decompresses entries ahead into a folder of its own.
  if (kvln::Error err = kvln::fs::MakeDir(dest, 0755)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  int64_t max_value = -1;
  int64_t next_value = 0;
  kvln::Progress progress;
  progress.MaxValue = [&](int64_t n) { max_value = n; };
  progress.Value = [&](int64_t n) {
    // Values come in order, each below the announced count.
    if (n != next_value++ || n >= max_value) std::abort();
  };
  (void)kvln::UnzipFromBytes(data, size, dest, &progress);

  kvln::Result<std::vector<kvln::fs::DirEntry>> listing = kvln::fs::ReadDir(Scratch());
  if (!listing.ok()) std::abort();
  for (const kvln::fs::DirEntry& entry : *listing) {
    if (entry.name != "dest") {
      std::fprintf(stderr, "written outside the destination: %s\n", entry.name.c_str());
      std::abort();
    }
  }
  if (kvln::Error err = kvln::fs::RemoveTree(dest)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  return 0;
}
