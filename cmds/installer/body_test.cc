/*
 * Runs the body readers against a test server and compares exact error messages, buffer sizes and
 * memory use. Tests that fetch build each URL from Server() and skip themselves when it is empty;
 * the excerpt and ceiling tests need no server. Ceilings are passed in explicitly, so the outcomes
 * do not depend on the memory of the machine. Buffer capacity tells a refusal on the declared
 * length from one made while reading.
 */
#include "cmds/installer/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/platform/env.h"
#include "libs/platform/http.h"

namespace kvln::installer {
namespace {

std::string Server() { return GetEnv("KVLN_TEST_HTTP"); }

// Bytes of this process resident in memory, where the system tells.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The figure is in KiB: "VmRSS: 2048 kB" gives 2097152. atoll skips the padding after the
    // six-character label and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

const char kTooLarge[] = "the package does not fit in memory: ";

TEST(BodyTest, BodiesBeyondTheCeilingFail) {
  if (Server().empty()) GTEST_SKIP() << "run through cmake/with-test-server";
  constexpr uint64_t kCeiling = 1'000'000;
  struct Case {
    std::string route;
    std::string reason;
    bool reads_nothing;  // refused on the declared length alone
  };
  // The first case fails in ReserveKnownLength, before anything is reserved or read. The other two
  // get past it and fail in NextRoom once the buffer holds 1000001 bytes.
  const Case cases[] = {
      {"/large?size=2000000",
       "the server declares 2000000 bytes, more than the 1.0 MB (1000000 bytes) this installer "
       "holds",
       true},
      {"/large?size=3000000&chunked=1",
       "it is larger, more than the 1.0 MB (1000000 bytes) this installer holds", false},
      {"/gzip-zeros?size=50000000",
       "it is larger, more than the 1.0 MB (1000000 bytes) this installer holds", false},
  };
  for (const Case& c : cases) {
    Result<http::Response> response = http::Get("http://" + Server() + c.route);
    ASSERT_TRUE(response.ok()) << response.error().message();
    ByteBuffer body;
    const Error err = ReadWholeBody(*response, body, {}, kCeiling);
    EXPECT_EQ(err.message(), kTooLarge + c.reason) << c.route;
    // One byte over is allowed, because the reader must take it to see that the content went on.
    EXPECT_LE(body.size(), kCeiling + 1) << c.route;
    if (c.reads_nothing) {
      EXPECT_EQ(body.capacity(), 0u) << c.route << ": no memory taken";
    }
  }
  // Up to the ceiling itself is fine.
  Result<http::Response> exact = http::Get("http://" + Server() + "/large?size=1000000");
  ASSERT_TRUE(exact.ok());
  ByteBuffer body;
  // With 1000000 bytes held, NextRoom still offers one byte of room, and the read that returns 0
  // there ends the body without an error.
  EXPECT_TRUE(ReadWholeBody(*exact, body, {}, kCeiling).ok());
  EXPECT_EQ(body.size(), kCeiling);
}

TEST(BodyTest, ErrorPagesAreReadUpToTheirBound) {
  if (Server().empty()) GTEST_SKIP() << "run through cmake/with-test-server";
  constexpr uint64_t kMost = 100'000;
  const std::string larger =
      "the server answered 404 with a page larger than 100.0 kB (100000 bytes)";
  // The last page is exactly as long as the bound, which is therefore inclusive.
  const struct {
    std::string route;
    std::string error;  // "" when the page is read whole
    bool reads_nothing;
  } cases[] = {
      {"/status/404?size=200000", larger, true},
      {"/status/404?size=300000000&chunked=1", larger, false},
      {"/status/404?size=100000&chunked=1", "", false},
  };
  for (const auto& c : cases) {
    Result<http::Response> response = http::Get("http://" + Server() + c.route);
    ASSERT_TRUE(response.ok()) << response.error().message();
    ByteBuffer page;
    EXPECT_EQ(ReadErrorPage(*response, page, {}, kMost).message(), c.error) << c.route;
    EXPECT_LE(page.size(), kMost + 1) << c.route;
    if (c.error.empty()) {
      EXPECT_EQ(page.size(), kMost) << c.route;
    }
    if (c.reads_nothing) {
      EXPECT_EQ(page.capacity(), 0u) << c.route << ": no memory taken";
    }
  }
}

TEST(BodyTest, ExcerptShowsItsHeadAndLength) {
  // For "ab\xE2\x82", Shown steps back over 0x82 to 0xE2, which needs three bytes where only two
  // are left, so the text ends after "ab". A lone 0x80 follows a plain "b", which needs one byte,
  // so nothing is cut.
  const struct {
    BodyExcerpt excerpt;
    std::string shown;
  } cases[] = {
      {{"whole page", 10, false}, "whole page"},
      {{"head", 1048576, false}, "head... (1048576 bytes)"},
      {{"head", 67108864, true}, "head... (more than 67108864 bytes)"},
      // A character cut by the head's end is left out, whole ones kept.
      {{"ab\xC3", 10, false}, "ab... (10 bytes)"},
      {{"ab\xE2\x82", 10, false}, "ab... (10 bytes)"},
      {{"ab\xF0\x9F\x98", 10, false}, "ab... (10 bytes)"},
      {{"ab\xE2\x82\xAC", 10, false}, "ab\xE2\x82\xAC... (10 bytes)"},
      {{"ab\x80", 10, false}, "ab\x80... (10 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.excerpt.Shown(), c.shown);
}

TEST(BodyTest, TheCeilingIsHalfTheMemoryAndAtMostFourGibibytes) {
  const uint64_t memory = ByteBuffer::PhysicalMemory();
  const uint64_t ceiling = BodyCeiling();
  EXPECT_LE(ceiling, uint64_t{4} << 30);
  if (memory != 0) {
    EXPECT_LE(ceiling, memory / 2);
  }
  // With the upper limits above, this pins the ceiling to the smaller value: 6 GiB of memory must
  // give 3 GiB. When the memory is unknown (0), it asks for nothing.
  EXPECT_GE(ceiling, std::min<uint64_t>(memory / 2, uint64_t{4} << 30));
}

// A server that declares 3 GiB and sends a trickle: what is reserved for it
// must not become resident ahead of the bytes that came.
TEST(BodyTest, ADeclaredLengthCostsLittleUntilTheBytesCome) {
  if (Server().empty()) GTEST_SKIP() << "run through cmake/with-test-server";
  const int64_t before = ResidentBytes();
  if (before < 0) GTEST_SKIP() << "no /proc/self/status here";
  Result<http::Response> response =
      http::Get("http://" + Server() + "/trickle?declared=3221225472");
  ASSERT_TRUE(response.ok()) << response.error().message();
  ByteBuffer body;
  int64_t peak = before;
  const auto start = std::chrono::steady_clock::now();
  // Only chunk is set; ReadWhole tests restart before calling it. The 4 GiB ceiling lets the
  // declared 3 GiB through on a machine with less memory.
  const Error err = ReadWholeBody(*response, body, {[&](size_t) {
    peak = std::max(peak, ResidentBytes());
    // The clock is looked at only when bytes arrive, and the error returned here is what ends the
    // read.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500)) {
      return Error("enough");
    }
    return Error();
  }},
                                  uint64_t{4} << 30);
  // This message also proves that the declared length was not refused up front.
  EXPECT_EQ(err.message(), "enough");
  // A single read is offered at most 8 MiB, so growth stays far below the 3 GiB reserved.
  EXPECT_LT(peak - before, int64_t{160} << 20) << "resident bytes grew by " << (peak - before);
}

}  // namespace
}  // namespace kvln::installer
