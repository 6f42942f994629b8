// A volume that fills up while a mapped entry's room is reserved, in both
// builds: the reservation is held to a room of the test's own (there is no
// small volume under Wine). The extraction ends with the copy failure
// carrying the system's disk-full text, never with a signal or an in-page
// error, and nothing after that entry is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/system_error.h"
#include "libs/platform/testing/reserve_room_limit.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/util/zip.h"

namespace kvln {
namespace {

using testing::Noise;
using testing::ReadFileOrMissing;
using testing::ZipFixtureEntry;

#ifdef _WIN32
constexpr uint32_t kDiskFull = ERROR_DISK_FULL;
#else
constexpr uint32_t kDiskFull = ENOSPC;
#endif

constexpr size_t kMiB = size_t{1} << 20;

TEST(UnzipReserveFullTest, AVolumeFullWhileRoomIsReservedIsACopyFailure) {
  struct Case {
    const char* label;
    uint64_t room;
    std::vector<ZipFixtureEntry> entries;  // all but the failing one made whole
    ZipFixtureEntry failing;
  };
  const Case cases[] = {
      {"no room at all for an entry decompressed into its mapped file",
       0,
       {},
       {.name = "big.bin", .content = Noise(3 * kMiB, 1)}},
      // The room the first took is gone; where it is had by writing zeros,
      // the second's write fails half a MiB in.
      {"room for the first mapped entry and part of the next, a stored one",
       2 * kMiB + kMiB / 2,
       {{.name = "small.bin", .content = Noise(kMiB, 2)},
        {.name = "first.bin", .content = Noise(2 * kMiB, 3)}},
       {.name = "big.bin", .content = Noise(2 * kMiB, 4), .method = testing::kStored}},
  };
  const std::string full = SystemErrorText(kDiskFull);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir tmp;
    testing::ZipBuilder builder;
    for (const ZipFixtureEntry& entry : c.entries) builder.Add(entry);
    builder.Add(c.failing);
    builder.Add({.name = "after", .content = "never"});
    const std::string archive = builder.Finish();

    const testing::ReserveRoomLimit limit(c.room);
    const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()),
                                     archive.size(), tmp.path(), nullptr);

    const std::string path = JoinPath({tmp.path(), c.failing.name});
    const std::string copy = "failed to copy from " + c.failing.name + " to " + path + ": ";
    // "write" where the system cannot set a file's allocation (Wine) and
    // zeros are written instead.
    EXPECT_TRUE(err.message() == copy + "reserve " + path + ": " + full ||
                err.message() == copy + "write " + path + ": " + full)
        << err.message();
    for (const ZipFixtureEntry& entry : c.entries) {
      EXPECT_TRUE(ReadFileOrMissing(JoinPath({tmp.path(), entry.name})) == entry.content)
          << entry.name;
    }
    EXPECT_FALSE(testing::Exists(JoinPath({tmp.path(), "after"})));
  }
}

}  // namespace
}  // namespace kvln
