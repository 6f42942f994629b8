// The portable part of ByteBuffer; Grow, Release and PhysicalMemory are per
// platform.
#include "libs/platform/byte_buffer.h"

#include <cstring>
#include <utility>

namespace kvln {

ByteBuffer::~ByteBuffer() { Release(); }

// The block keeps its address, so a running prefaulter carries on under the new owner; the source
// is left empty, with nothing to release.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : prefaulter_(std::move(other.prefaulter_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      backed_(std::exchange(other.backed_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // Stops this buffer's own prefaulter and frees its block before the fields that lead to them
    // are overwritten.
    Release();
    prefaulter_ = std::move(other.prefaulter_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    backed_ = std::exchange(other.backed_, 0);
  }
  return *this;
}

Error ByteBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return Error();
  return Grow(capacity);
}

Result<uint8_t*> ByteBuffer::Room(size_t min_room) {
  if (capacity_ - size_ < min_room) {
    // Keeps size_ + min_room below from wrapping round.
    if (min_room > SIZE_MAX - size_) return Error("buffer size overflow");
    // Doubles, then raises to the need, then to 1 MiB at least: a full 1 MiB block asked for 3 MiB
    // more doubles to 2 MiB and is raised to 4 MiB.
    size_t wanted = capacity_ < (SIZE_MAX / 2) ? capacity_ * 2 : SIZE_MAX;
    if (wanted < size_ + min_room) wanted = size_ + min_room;
    if (wanted < (size_t{1} << 20)) wanted = size_t{1} << 20;
    KVLN_RETURN_IF_ERROR(Grow(wanted));
  }
  // Needed even without growth, because reserved room may not be backed by memory yet.
  KVLN_RETURN_IF_ERROR(Back(size_ + min_room));
  return data_ + size_;
}

Error ByteBuffer::Append(std::string_view bytes) {
  KVLN_ASSIGN_OR_RETURN(uint8_t * room, Room(bytes.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
  Commit(bytes.size());
  return Error();
}

}  // namespace kvln
