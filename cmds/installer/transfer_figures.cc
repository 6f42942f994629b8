/*
 * Turns byte counts, file counts and seconds into short English text, and works out a download's
 * rate from recent samples. ByteFigure does the scaling and rounding that the size, unpacking and
 * transfer lines share. TransferRate holds running totals with their times; its optional result
 * has the type TransferLine takes, which leaves out the rate and the time left when there is none.
 * The text functions keep no state between calls.
 */
#include "cmds/installer/transfer_figures.h"

#include <cmath>
#include <cstdio>

namespace kvln::installer {
namespace {

// How far back the rate looks: long enough to smooth a bursty network,
// short enough to follow a change of pace.
constexpr auto kRateWindow = std::chrono::seconds(5);
// Over a shorter span one burst would pass for the rate, so none is given.
constexpr auto kLeastRateSpan = std::chrono::seconds(1);

}  // namespace

std::string CountFigure(uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: in 3076 before the 0, with
    // three to go. The test on i keeps 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string ByteFigure(uint64_t bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // 999.95 and more would print as "1000.0": the next unit says it better.
  while (value >= 999.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string SizeFigure(uint64_t bytes) {
  if (bytes < 1000) return ByteFigure(bytes);
  return ByteFigure(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string TimeLeftFigure(std::chrono::seconds left) {
  // Zero or a negative time counts as one second.
  const int64_t seconds = std::max<int64_t>(left.count(), 1);
  if (seconds < 60) return "about " + std::to_string(seconds) + " s left";
  // Rounded up before hours are split off, so 3601 s is 61 min and reads "1 h 1 min".
  const int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  std::string text = "about " + std::to_string(minutes / 60) + " h";
  if (minutes % 60 != 0) text += " " + std::to_string(minutes % 60) + " min";
  return text + " left";
}

// The oldest sample goes only when the next one is itself a full window old, so the front still
// spans the window. Two samples always stay, which lets a rate be had after a long gap.
void TransferRate::Sample(uint64_t bytes, Clock::time_point now) {
  samples_.emplace_back(now, bytes);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
}

std::optional<double> TransferRate::BytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [first_at, first_bytes] = samples_.front();
  const auto& [last_at, last_bytes] = samples_.back();
  const auto span = last_at - first_at;
  // The totals are unsigned: a fallen total would wrap to a huge difference. The span check also
  // keeps the division below from a zero divisor.
  if (span < kLeastRateSpan || last_bytes < first_bytes) return std::nullopt;
  return static_cast<double>(last_bytes - first_bytes) /
         std::chrono::duration<double>(span).count();
}

std::string UnpackLine(uint64_t files_done, uint64_t files, uint64_t bytes_done, uint64_t bytes) {
  return std::to_string(files_done) + " of " + std::to_string(files) + " files, " +
         ByteFigure(bytes_done) + " of " + ByteFigure(bytes);
}

std::string TransferLine(uint64_t done, int64_t total, std::optional<double> bytes_per_second) {
  std::string line = ByteFigure(done);
  if (total >= 0) line += " of " + ByteFigure(static_cast<uint64_t>(total));
  if (!bytes_per_second) return line;
  line += ", " + ByteFigure(static_cast<uint64_t>(std::llround(*bytes_per_second))) + "/s";
  if (total >= 0 && *bytes_per_second >= 1 && static_cast<uint64_t>(total) > done) {
    const double left = static_cast<double>(static_cast<uint64_t>(total) - done) / *bytes_per_second;
    line += ", " + TimeLeftFigure(std::chrono::seconds(static_cast<int64_t>(std::ceil(left))));
  }
  return line;
}

}  // namespace kvln::installer
