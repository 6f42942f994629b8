#include <windows.h>

#include <cstring>

#include "libs/platform/byte_buffer.h"
#include "libs/platform/system_error.h"

namespace kvln {

// Nothing is touched ahead on Windows; the class exists for the owner's type.
class ByteBuffer::Prefaulter {};

void ByteBuffer::PrefaulterDeleter::operator()(Prefaulter* prefaulter) const { delete prefaulter; }

Error ByteBuffer::Grow(size_t capacity) {
  void* block = VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) {
    return Errorf("out of memory for %d bytes: %w", static_cast<int64_t>(capacity),
                  SystemError("VirtualAlloc", "", LastSystemError()));
  }
  if (size_ > 0) std::memcpy(block, data_, size_);
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
  return Error();
}

void ByteBuffer::Release() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

uint64_t ByteBuffer::PhysicalMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

}  // namespace kvln
