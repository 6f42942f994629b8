// Benchmark driver: extracts one zip archive into a folder the way the
// installer does (whole archive in memory, here mapped, then UnzipFromBytes), so
// that bench/extract can time it against other extraction tools.
//
// Usage: extract_bench ARCHIVE.zip DEST_DIR [ANON_PEAK_FILE]
// Prints nothing on success; on failure prints the error and exits with 1.
// With ANON_PEAK_FILE, writes there the peak of the process's anonymous
// resident memory in KiB (RssAnon, sampled every millisecond): the part of
// the resident size that is neither the mapped archive nor mapped output.

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "libs/base/error.h"
#include "libs/platform/fs.h"
#include "libs/platform/system_error.h"
#include "libs/util/zip.h"

namespace {

// A read-only view of a whole file mapped into memory, unmapped by the
// destructor. An empty file maps to an empty view.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  static kvln::Result<MappedFile> Open(const std::string& path) {
    KVLN_ASSIGN_OR_RETURN(kvln::fs::File file, kvln::fs::OpenForRead(path));
    KVLN_ASSIGN_OR_RETURN(kvln::fs::FileInfo info, kvln::fs::Stat(path));
    MappedFile mapped;
    if (info.size == 0) return mapped;
    // Populated up front: one bulk fault-in is far cheaper than a fault per
    // page while the archive is read.
    void* data = ::mmap(nullptr, static_cast<size_t>(info.size), PROT_READ,
                        MAP_PRIVATE | MAP_POPULATE, file.native_handle(), 0);
    if (data == MAP_FAILED) return kvln::SystemError("mmap", path, kvln::LastSystemError());
    mapped.data_ = static_cast<const uint8_t*>(data);
    mapped.size_ = static_cast<size_t>(info.size);
    return mapped;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The process's anonymous resident memory now, in KiB; 0 when unknown.
long AnonResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// Samples AnonResidentKib on a thread of its own while it lives.
class AnonPeakSampler {
 public:
  AnonPeakSampler()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), AnonResidentKib());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~AnonPeakSampler() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), AnonResidentKib());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s ARCHIVE.zip DEST_DIR [ANON_PEAK_FILE]\n",
                 argc > 0 ? argv[0] : "extract_bench");
    return 2;
  }
  const std::string archive = argv[1];
  const std::string dest = argv[2];
  AnonPeakSampler sampler;

  kvln::Result<MappedFile> mapped = MappedFile::Open(archive);
  if (!mapped.ok()) {
    std::fprintf(stderr, "extract_bench: %s\n", mapped.error().message().c_str());
    return 1;
  }

  const kvln::Error err = kvln::UnzipFromBytes(mapped->data(), mapped->size(), dest, nullptr);
  if (!err.ok()) {
    std::fprintf(stderr, "extract_bench: %s\n", err.message().c_str());
    return 1;
  }
  const long anon_peak = sampler.Stop();
  if (argc == 4) std::ofstream(argv[3]) << anon_peak << "\n";
  return 0;
}
