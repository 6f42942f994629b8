#include <windows.h>

#include <cstring>

#include "libs/platform/byte_buffer.h"
#include "libs/platform/system_error.h"

namespace kvln {

// Nothing is touched ahead on Windows; the class exists for the owner's type.
class ByteBuffer::Prefaulter {};

void ByteBuffer::PrefaulterDeleter::operator()(Prefaulter* prefaulter) const { delete prefaulter; }

namespace {

// Memory is committed in steps of this size as the content grows, so that a
// large reservation takes address space only.
constexpr size_t kCommitStep = size_t{16} << 20;

}  // namespace

Error ByteBuffer::Grow(size_t capacity) {
  void* block = VirtualAlloc(nullptr, capacity, MEM_RESERVE, PAGE_READWRITE);
  if (block == nullptr) {
    return Errorf("out of memory for %d bytes: %w", static_cast<int64_t>(capacity),
                  SystemError("VirtualAlloc", "", LastSystemError()));
  }
  const size_t old_backed = backed_;
  uint8_t* const old_data = data_;
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
  backed_ = 0;
  if (Error err = Back(size_)) {
    VirtualFree(block, 0, MEM_RELEASE);
    data_ = old_data;
    backed_ = old_backed;
    return err;
  }
  if (size_ > 0) std::memcpy(data_, old_data, size_);
  if (old_data != nullptr) VirtualFree(old_data, 0, MEM_RELEASE);
  return Error();
}

void ByteBuffer::Commit(size_t n) { size_ += n; }

Error ByteBuffer::Back(size_t end) {
  if (end <= backed_) return Error();
  // Up to the next step, or the whole block near its end.
  size_t wanted = end / kCommitStep * kCommitStep;
  if (wanted < end) wanted = capacity_ - wanted > kCommitStep ? wanted + kCommitStep : capacity_;
  if (wanted > capacity_) wanted = capacity_;
  if (VirtualAlloc(data_ + backed_, wanted - backed_, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return Errorf("out of memory for %d bytes: %w", static_cast<int64_t>(wanted),
                  SystemError("VirtualAlloc", "", LastSystemError()));
  }
  backed_ = wanted;
  return Error();
}

void ByteBuffer::Release() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  backed_ = 0;
}

uint64_t ByteBuffer::PhysicalMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

}  // namespace kvln
