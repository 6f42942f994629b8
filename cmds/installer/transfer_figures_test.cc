/*
 * Pins the exact text of the figures and the value of the rate, mostly at the points where
 * rounding, the unit or the window changes. The table tests print the input of a failing case. The
 * rate test passes in its own times, counted from a default time_point, so it neither waits nor
 * reads a clock.
 */
#include "cmds/installer/transfer_figures.h"

#include <gtest/gtest.h>

namespace kvln::installer {
namespace {

// 999'949 and 999'950 lie on either side of the step from kB to MB. UINT64_MAX shows that the
// figure just grows once the units run out at TB.
TEST(TransferFiguresTest, Bytes) {
  const struct {
    uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0 bytes"},          {999, "999 bytes"},      {1000, "1.0 kB"},
      {48'200'000, "48.2 MB"}, {999'949, "999.9 kB"},   {999'950, "1.0 MB"},
      {152'940'000, "152.9 MB"}, {1'500'000'000, "1.5 GB"}, {UINT64_MAX, "18446744.1 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteFigure(c.bytes), c.shown) << c.bytes;
}

TEST(TransferFiguresTest, SizesForMessagesInTheSameUnits) {
  EXPECT_EQ(SizeFigure(900), "900 bytes");
  EXPECT_EQ(SizeFigure(1'048'576), "1.0 MB (1048576 bytes)");
  // The operand is 64 bits wide because 4 << 30 does not fit a 32-bit int.
  EXPECT_EQ(SizeFigure(uint64_t{4} << 30), "4.3 GB (4294967296 bytes)");
  EXPECT_EQ(UnpackLine(12, 345, 48'200'000, 152'900'000), "12 of 345 files, 48.2 MB of 152.9 MB");
}

TEST(TransferFiguresTest, TimeLeftRoundsUp) {
  const struct {
    int64_t seconds;
    const char* shown;
  } cases[] = {
      {0, "about 1 s left"},      {17, "about 17 s left"},       {60, "about 1 min left"},
      {61, "about 2 min left"},   {3600, "about 1 h left"},      {3601, "about 1 h 1 min left"},
      {7500, "about 2 h 5 min left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeLeftFigure(std::chrono::seconds(c.seconds)), c.shown) << c.seconds;
  }
}

TEST(TransferFiguresTest, Lines) {
  // 104.7 MB are left, which at 6.1 MB/s take 17.2 s, rounded up to 18.
  EXPECT_EQ(TransferLine(48'200'000, 152'900'000, 6'100'000.0),
            "48.2 MB of 152.9 MB, 6.1 MB/s, about 18 s left");
  EXPECT_EQ(TransferLine(48'200'000, -1, 6'100'000.0), "48.2 MB, 6.1 MB/s");
  EXPECT_EQ(TransferLine(48'200'000, 152'900'000, std::nullopt), "48.2 MB of 152.9 MB");
  // Done, or a server that sends more than it declared: no time left.
  EXPECT_EQ(TransferLine(2000, 1000, 500.0), "2.0 kB of 1.0 kB, 500 bytes/s");
  // A stalled download has no end in sight.
  EXPECT_EQ(TransferLine(1000, 2000, 0.0), "1.0 kB of 2.0 kB, 0 bytes/s");
}

// The rate follows the last few seconds, not the whole download.
TEST(TransferFiguresTest, RateOverTheLastSeconds) {
  using std::chrono::seconds;
  TransferRate rate;
  const TransferRate::Clock::time_point t0{};
  rate.Sample(0, t0);
  EXPECT_FALSE(rate.BytesPerSecond()) << "no second of samples yet";
  // Two samples now, but only half a second apart.
  rate.Sample(1000, t0 + std::chrono::milliseconds(500));
  EXPECT_FALSE(rate.BytesPerSecond());
  // 1000 bytes a second for ten seconds, then 100 a second.
  for (int s = 1; s <= 10; ++s) rate.Sample(uint64_t(s) * 1000, t0 + seconds(s));
  ASSERT_TRUE(rate.BytesPerSecond());
  // The front is now the sample at 5 s: 5000 bytes over 5 s.
  EXPECT_DOUBLE_EQ(*rate.BytesPerSecond(), 1000.0);
  for (int s = 11; s <= 20; ++s) rate.Sample(10'000 + uint64_t(s - 10) * 100, t0 + seconds(s));
  ASSERT_TRUE(rate.BytesPerSecond());
  // Only the samples from 15 s to 20 s remain, 500 bytes over 5 s; the whole download would
  // average 550.
  EXPECT_NEAR(*rate.BytesPerSecond(), 100.0, 1.0);
  rate.Restart();
  EXPECT_FALSE(rate.BytesPerSecond());
}

}  // namespace
}  // namespace kvln::installer
