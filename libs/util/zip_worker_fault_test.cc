// Extraction whose decompressing threads run out of memory: the failure
// becomes the extraction's error and the program lives on. The executable
// replaces the global allocation functions, so it holds this test alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/path.h"
#include "libs/base/testing/zip_builder.h"
#include "libs/platform/fs.h"
#include "libs/platform/fs_internal.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/util/zip.h"

namespace {

// How many allocations on threads other than the main one fail from now on:
// kAll for every one.
constexpr int kAll = -1;
std::atomic<int> refusals_off_main_thread{0};
// How many allocations on threads other than the main one pass before those
// refusals begin.
std::atomic<int> passes_off_main_thread{0};
// Set once a worker has reserved a file's room (the file exists by then),
// and whether an allocation was refused after that.
std::atomic<bool> room_reserved{false};
std::atomic<bool> refused_after_reserving{false};
// Static initialisation runs on the main thread.
const std::thread::id main_thread = std::this_thread::get_id();

bool Refuse() {
  if (std::this_thread::get_id() == main_thread) return false;
  int passes = passes_off_main_thread.load();
  while (passes > 0) {
    if (passes_off_main_thread.compare_exchange_weak(passes, passes - 1)) return false;
  }
  int left = refusals_off_main_thread.load();
  while (left != 0) {
    if (left == kAll || refusals_off_main_thread.compare_exchange_weak(left, left - 1)) {
      if (room_reserved.load()) refused_after_reserving = true;
      return true;
    }
  }
  return false;
}

}  // namespace

void* operator new(std::size_t size) {
  if (Refuse()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// g++ takes the replacement's own free for a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace kvln {
namespace {

TEST(ZipWorkerFaultTest, AWorkerOutOfMemoryFailsTheExtraction) {
  // One file entry: one worker claims it, and its failure is the one seen.
  testing::ZipBuilder builder;
  builder.Add({.name = "a.txt", .content = std::string(100000, 'x')});
  builder.Add({.name = "b/", .external_attributes = testing::kUnixDir});
  const std::string archive = builder.Finish();
  struct Case {
    int refusals;
    std::string cause;
  };
  const Case cases[] = {
      {1, "internal error: std::bad_alloc"},
      // Not even the error can be made: the one made at start-up stands in.
      {kAll, "internal error: out of memory"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    refusals_off_main_thread = c.refusals;
    const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()),
                                     archive.size(), tmp.path(), nullptr);
    refusals_off_main_thread = 0;

    const std::string first = JoinPath({tmp.path(), "a.txt"});
    EXPECT_EQ(err.message(), "failed to copy from a.txt to " + first + ": " + c.cause);
    EXPECT_FALSE(fs::Lstat(JoinPath({tmp.path(), "b"})).ok()) << "went on after the failure";
  }
}

// 3 MiB that compress poorly: an entry decompressed into its mapped file.
std::string LargeContent() {
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  return big;
}

// An archive of one file entry, "big.bin", holding `content`.
std::string ArchiveOf(const std::string& content) {
  testing::ZipBuilder builder;
  builder.Add({.name = "big.bin", .content = content});
  return builder.Finish();
}

TEST(ZipWorkerFaultTest, AWorkerOutOfMemoryAheadLeavesTheEntryToTheCaller) {
  // A large entry is decompressed ahead by a worker; when that worker fails,
  // the caller's thread decompresses it in its turn, and nothing of the
  // worker's attempt is left in the destination.
  const std::string big = LargeContent();
  const std::string archive = ArchiveOf(big);
  testing::TempDir tmp;
  // The entry's turn comes only once the worker has failed on it.
  Progress progress;
  progress.MaxValue = [](int64_t) {};
  progress.Value = [](int64_t) {
    for (int i = 0; i < 1000 && refusals_off_main_thread.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  refusals_off_main_thread = 1;
  const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                                   tmp.path(), &progress);
  EXPECT_EQ(refusals_off_main_thread.exchange(0), 0) << "no worker took the entry";

  ASSERT_TRUE(err.ok()) << err.message();
  Result<std::string> written = fs::ReadFile(JoinPath({tmp.path(), "big.bin"}));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_TRUE(*written == big);
  Result<std::vector<fs::DirEntry>> listed = fs::ReadDir(tmp.path());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "big.bin");
}

// Notes when a file's room is reserved: a file decompressed into its
// mapping exists by then.
class NoteReservations final : public fs::FileSystemSeam {
 public:
  NoteReservations() : replaced_(fs::InstallSeam(this)) {}
  ~NoteReservations() override { fs::InstallSeam(replaced_); }
  NoteReservations(const NoteReservations&) = delete;
  NoteReservations& operator=(const NoteReservations&) = delete;
  uint64_t ReservableRoom(uint64_t size) override {
    room_reserved = true;
    return size;
  }

 private:
  fs::FileSystemSeam* const replaced_;
};

TEST(ZipWorkerFaultTest, AWorkerFailingAfterItsFileAheadExistsLeavesNothingBehind) {
  // A worker decompressing a large entry ahead runs out of memory at each
  // of its allocations in turn, the file ahead made or not yet: the caller's
  // thread then decompresses the entry in its turn, and neither the file
  // ahead nor the folder of the extraction's own is left.
  const std::string big = LargeContent();
  const std::string archive = ArchiveOf(big);
  const NoteReservations note;
  bool failed_after_the_file = false;
  for (int passes = 0;; ++passes) {
    SCOPED_TRACE(::testing::Message() << "failing allocation " << passes + 1);
    testing::TempDir tmp;
    // The entry's turn comes once the worker has failed or made its file.
    Progress progress;
    progress.MaxValue = [](int64_t) {};
    progress.Value = [](int64_t) {
      for (int i = 0; i < 1000 && refusals_off_main_thread.load() != 0 && !room_reserved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    room_reserved = false;
    refused_after_reserving = false;
    passes_off_main_thread = passes;
    refusals_off_main_thread = 1;
    const Error err = UnzipFromBytes(reinterpret_cast<const uint8_t*>(archive.data()),
                                     archive.size(), tmp.path(), &progress);
    const bool refused = refusals_off_main_thread.exchange(0) == 0;
    passes_off_main_thread = 0;

    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(testing::ReadFileOrMissing(JoinPath({tmp.path(), "big.bin"})) == big);
    Result<std::vector<fs::DirEntry>> listed = fs::ReadDir(tmp.path());
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    std::string names;
    for (const fs::DirEntry& entry : *listed) names += " " + entry.name;
    ASSERT_EQ(names, " big.bin");
    if (!refused) break;  // the worker made fewer allocations: all were tried
    failed_after_the_file = failed_after_the_file || refused_after_reserving;
  }
  EXPECT_TRUE(failed_after_the_file) << "no allocation failed once the file ahead existed";
}

}  // namespace
}  // namespace kvln
