#include <sys/mman.h>
#include <unistd.h>

#include "libs/platform/byte_buffer.h"
#include "libs/platform/system_error.h"

namespace kvln {
namespace {

// Huge pages pay off for large buffers: one fault per 2 MiB, not per 4 KiB.
constexpr size_t kHugePageThreshold = size_t{8} << 20;

}  // namespace

Error ByteBuffer::Grow(size_t capacity) {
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
  return Error();
}

void ByteBuffer::Release() {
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
