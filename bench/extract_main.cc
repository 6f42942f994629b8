// Benchmark driver: extracts one zip archive into a folder the way the
// installer does (whole archive mapped into memory, then UnzipFromBytes), so
// that bench/extract can time it against other extraction tools.
//
// Usage: extract_bench ARCHIVE.zip DEST_DIR [ANON_PEAK_FILE]
// Prints nothing on success; on failure prints the error and exits with 1.
// With ANON_PEAK_FILE, writes there the peak of the process's anonymous
// resident memory in KiB (RssAnon, sampled every millisecond): the part of
// the resident size that is neither the mapped archive nor mapped output.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "libs/base/error.h"
#include "libs/platform/fs.h"
#include "libs/util/zip.h"

namespace {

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

  kvln::Result<kvln::fs::MappedFile> mapped = kvln::fs::MappedFile::Open(archive);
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
