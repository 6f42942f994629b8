#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "libs/platform/byte_buffer.h"
#include "libs/platform/system_error.h"

namespace kvln {
namespace {

// Huge pages pay off for large buffers: one fault per 2 MiB, not per 4 KiB.
constexpr size_t kHugePageThreshold = size_t{8} << 20;
// Blocks this large are touched ahead of the writer, a piece at a time, but
// never further ahead than the window: a server that declares much and sends
// little must cost little.
constexpr size_t kPrefaultThreshold = size_t{64} << 20;
constexpr size_t kPrefaultPiece = size_t{8} << 20;
constexpr size_t kPrefaultWindow = size_t{64} << 20;

}  // namespace

class ByteBuffer::Prefaulter {
 public:
  // Populates [begin, end) piece by piece, writable, without changing a byte
  // (MADV_POPULATE_WRITE), so it may run while the writer fills the block;
  // it stays within the window ahead of what has been written.
  Prefaulter(uint8_t* begin, uint8_t* end) : written_(begin) {
    thread_ = std::thread([this, begin, end] {
      for (uint8_t* piece = begin; piece < end; piece += kPrefaultPiece) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [&] {
            return stop_ || static_cast<size_t>(piece - written_) < kPrefaultWindow;
          });
          if (stop_) return;
        }
        const size_t length = std::min(kPrefaultPiece, static_cast<size_t>(end - piece));
        if (madvise(piece, length, MADV_POPULATE_WRITE) != 0) return;  // not offered
      }
    });
  }

  ~Prefaulter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // The writer has filled the block up to `written`.
  void Advance(uint8_t* written) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = written;
    }
    wake_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  uint8_t* written_;
  bool stop_ = false;
  std::thread thread_;
};

void ByteBuffer::PrefaulterDeleter::operator()(Prefaulter* prefaulter) const { delete prefaulter; }

Error ByteBuffer::Grow(size_t capacity) {
  prefaulter_.reset();  // the block is about to move
  void* block;
  if (data_ == nullptr) {
    block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    block = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  }
  if (block == MAP_FAILED) {
    return Errorf("out of memory for %d bytes: %w", static_cast<int64_t>(capacity),
                  SystemError("mmap", "", LastSystemError()));
  }
  if (capacity >= kHugePageThreshold) (void)madvise(block, capacity, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
  if (capacity >= kPrefaultThreshold) {
    try {
      prefaulter_.reset(new Prefaulter(data_ + size_, data_ + capacity_));
    } catch (const std::system_error&) {
      // No thread: the writer takes the first-use cost itself.
    }
  }
  return Error();
}

void ByteBuffer::Commit(size_t n) {
  size_ += n;
  if (prefaulter_) prefaulter_->Advance(data_ + size_);
}

// Anonymous mappings are backed on first touch.
Error ByteBuffer::Back(size_t) { return Error(); }

void ByteBuffer::Release() {
  prefaulter_.reset();
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

uint64_t ByteBuffer::PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace kvln
