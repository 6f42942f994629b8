// Figures the user reads, all in decimal units: sizes in messages ("3.1 MB
// (3145728 bytes)"), and those of a download that its dialog shows under the text ("48.2 MB of
// 152.9 MB, 6.1 MB/s, about 17 s left").
#ifndef KVLN_CMDS_INSTALLER_TRANSFER_FIGURES_H_
#define KVLN_CMDS_INSTALLER_TRANSFER_FIGURES_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace kvln::installer {

// `bytes` in decimal units with one decimal: "900 bytes", "12.3 kB",
// "48.2 MB", "1.5 GB".
std::string ByteFigure(uint64_t bytes);

// `bytes` for a message: ByteFigure, then the exact count from 1 kB on:
// "3.1 MB (3145728 bytes)".
std::string SizeFigure(uint64_t bytes);

// A count with its thousands grouped: "3,076".
std::string CountFigure(uint64_t count);

// The time a download still needs, rounded up: "about 17 s left", "about 3
// min left", "about 2 h 5 min left".
std::string TimeLeftFigure(std::chrono::seconds left);

// The rate of a download over its last few seconds.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes` have come in all by `now`.
  void Sample(uint64_t bytes, Clock::time_point now);
  // The download starts again from zero.
  void Restart() { samples_.clear(); }
  // Bytes per second, once a second of samples is in; else nothing.
  std::optional<double> BytesPerSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

// The unpacking's figures: "12 of 345 files, 48.2 MB of 152.9 MB".
std::string UnpackLine(uint64_t files_done, uint64_t files, uint64_t bytes_done, uint64_t bytes);

// "<done> of <total>, <rate>/s, about <time> left"; without a total (-1):
// "<done>, <rate>/s"; without a rate, the bytes alone.
std::string TransferLine(uint64_t done, int64_t total, std::optional<double> bytes_per_second);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TRANSFER_FIGURES_H_
