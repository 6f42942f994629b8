// Move-only owners of Win32 handles, for the Windows implementations only.
// <windows.h> stays out: a HANDLE is a void*, and the closing calls live in
// win32_handle.cc (or, for a library's own handle type, beside its users).
//
// One rule for every kind: nullptr and INVALID_HANDLE_VALUE both mean "no
// handle" (Win32 calls return one or the other on failure), and neither is
// ever closed.
#ifndef KVLN_PLATFORM_WIN32_HANDLE_H_
#define KVLN_PLATFORM_WIN32_HANDLE_H_

#include <utility>

namespace kvln::win32 {

// True unless `handle` is nullptr or INVALID_HANDLE_VALUE.
inline bool IsValidHandle(void* handle) {
  return handle != nullptr && handle != reinterpret_cast<void*>(-1);
}

// Owns one handle, closed by `Traits::Close(handle)` when the owner lets go
// of it; a failed close is ignored. Not thread-safe: one thread at a time.
template <typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return IsValidHandle(handle_); }
  explicit operator bool() const { return valid(); }
  void* get() const { return handle_; }

  // Closes the handle held (if any) and takes `handle` instead.
  void Reset(void* handle = nullptr) {
    void* old = std::exchange(handle_, handle);
    if (IsValidHandle(old)) Traits::Close(old);
  }
  // Gives up the handle without closing it.
  void* Release() { return std::exchange(handle_, nullptr); }

 private:
  void* handle_ = nullptr;
};

struct KernelHandleTraits {
  static void Close(void* handle);  // CloseHandle
};
struct FindHandleTraits {
  static void Close(void* handle);  // FindClose
};
struct LocalMemoryTraits {
  static void Close(void* memory);  // LocalFree
};

// A kernel object: file, mapping, event, thread, process, pipe.
using Handle = UniqueHandle<KernelHandleTraits>;
// A search from FindFirstFileW / FindFirstFileExW.
using FindHandle = UniqueHandle<FindHandleTraits>;
// Memory the system allocated with LocalAlloc for the caller to free
// (CommandLineToArgvW, FormatMessageW with FORMAT_MESSAGE_ALLOCATE_BUFFER).
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

}  // namespace kvln::win32

#endif  // KVLN_PLATFORM_WIN32_HANDLE_H_
