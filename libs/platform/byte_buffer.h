// A growable byte buffer for large downloads held whole in memory.
//
// Memory comes straight from the system (mmap, or VirtualAlloc on Windows) so
// that a large reservation can use huge pages where the system offers them,
// and so that running out of memory is an error value, never a crash.
#ifndef KVLN_PLATFORM_BYTE_BUFFER_H_
#define KVLN_PLATFORM_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "libs/base/error.h"

namespace kvln {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for at least `capacity` bytes in all. Errors when the memory
  // cannot be had; the content is kept either way.
  Error Reserve(size_t capacity);
  // Returns room for at least `min_room` more bytes after the content,
  // growing geometrically; Commit(n) then adds the first n of them. Only
  // the room asked for is sure to be backed by memory: a large reservation
  // takes address space, not memory, until it is written.
  Result<uint8_t*> Room(size_t min_room);
  void Commit(size_t n);
  // Appends a copy of `bytes`.
  Error Append(std::string_view bytes);
  // Drops the content; the room stays.
  void Clear() { size_ = 0; }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }

  // The machine's physical memory in bytes (0 when unknown): a declared
  // length beyond it is not reserved up front.
  static uint64_t PhysicalMemory();

 private:
  // Touches the free part of a large block ahead of the writer, on a thread
  // of its own where the system allows, so that the cost of first use
  // overlaps the arrival of the data. Stopped before the block moves or goes.
  class Prefaulter;
  struct PrefaulterDeleter {
    void operator()(Prefaulter* prefaulter) const;
  };

  // Moves the content into a block of `capacity` bytes.
  Error Grow(size_t capacity);
  // Makes sure the first `end` bytes of the block are backed by memory.
  Error Back(size_t end);
  void Release();

  std::unique_ptr<Prefaulter, PrefaulterDeleter> prefaulter_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t backed_ = 0;  // bytes of the block backed by memory (Windows commits)
};

}  // namespace kvln

#endif  // KVLN_PLATFORM_BYTE_BUFFER_H_
