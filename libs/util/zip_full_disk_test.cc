// A volume that fills up while entries are unpacked (native build: a small
// tmpfs of the test's own): each way an entry is written ends with the copy
// failure, never with a signal, and nothing after that entry is made.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/testing/small_volume.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/util/zip.h"

namespace kvln {
namespace {

using testing::ZipFixtureEntry;

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(UnzipFullDiskTest, AFullVolumeIsACopyFailure) {
  struct Case {
    const char* label;
    std::vector<ZipFixtureEntry> entries;
    std::string failing;  // the entry whose copy fails
    const char* volume = "size=2m";
  };
  const Case cases[] = {
      // Its room is reserved before the mapping is written: the reservation fails.
      {"an entry decompressed into its mapped file",
       {{.name = "big.bin", .content = Noise(3 << 20, 1)}},
       "big.bin"},
      {"a stored entry copied into its mapped file",
       {{.name = "small.bin", .content = Noise(1 << 20, 2)},
        {.name = "big.bin", .content = Noise(3 << 19, 3), .method = testing::kStored}},
       "big.bin"},
      {"entries written from the workers' buffers",
       [] {
         std::vector<ZipFixtureEntry> entries;
         for (int i = 0; i < 8; ++i) {
           entries.push_back({.name = "part" + std::to_string(i), .content = Noise(600 << 10, i)});
         }
         return entries;
       }(),
       "part3"},
      // Large entries are decompressed ahead of their turn, but never into
      // the room that the entries before them still need: the small ones
      // are written by the slower writer after the large ones could have
      // taken their room.
      {"entries after others decompressed ahead",
       [] {
         std::vector<ZipFixtureEntry> entries;
         for (int i = 0; i < 10; ++i) {
           entries.push_back({.name = "part" + std::to_string(i), .content = Noise(900 << 10, i)});
         }
         entries.push_back({.name = "big.bin", .content = Noise(16 << 20, 20), .method = testing::kStored});
         entries.push_back({.name = "last.bin", .content = Noise(8 << 20, 21), .method = testing::kStored});
         return entries;
       }(),
       "last.bin",
       "size=30m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir tmp;
    const std::string volume = JoinPath({tmp.path(), "volume"});
    ASSERT_TRUE(fs::MakeDir(volume, 0755).ok());
    if (!testing::MountSmallVolume(volume, c.volume)) {
      GTEST_SKIP() << "cannot mount a small volume here";
    }
    testing::ZipBuilder builder;
    for (const ZipFixtureEntry& entry : c.entries) builder.Add(entry);
    builder.Add({.name = "after", .content = "never"});
    const std::string archive = builder.Finish();
    const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()),
                                     archive.size(), volume, nullptr);
    const std::string want =
        "failed to copy from " + c.failing + " to " + JoinPath({volume, c.failing}) + ": ";
    EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
    EXPECT_NE(err.message().find("No space left on device"), std::string::npos)
        << err.message();
    // Only entries up to the failing one are there: no later entry, and no
    // file or folder of the extraction's own.
    std::vector<std::string> allowed;
    for (const ZipFixtureEntry& entry : c.entries) {
      allowed.push_back(entry.name);
      if (entry.name == c.failing) break;
    }
    Result<std::vector<fs::DirEntry>> listed = fs::ReadDir(volume);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    for (const fs::DirEntry& entry : *listed) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), entry.name), allowed.end()) << entry.name;
    }
    umount2(volume.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace kvln
