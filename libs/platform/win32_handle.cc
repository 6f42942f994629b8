#include "libs/platform/win32_handle.h"

#include <windows.h>

namespace kvln::win32 {

void KernelHandleTraits::Close(void* handle) { CloseHandle(handle); }

void FindHandleTraits::Close(void* handle) { FindClose(handle); }

void LocalMemoryTraits::Close(void* memory) { LocalFree(memory); }

}  // namespace kvln::win32
