/*
 * Asks the Windows shell itself to read a link file and reports the answer, or the step that
 * failed, as a Result. ResolveWithShell creates a shell link object, loads the file through its
 * IPersistFile interface and turns the ID list it gets back into a path. Small owner classes hold
 * the interfaces, the buffers and the COM initialisation, so the early error returns release them
 * too.
 */
#include <windows.h>
// Headers that need <windows.h> first.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

#include "libs/mslnk/testing/shell_resolve.h"
#include "libs/platform/win32_text.h"

namespace kvln::mslnk::testing {
namespace {

// Owns one reference to a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(ComRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return ptr_; }
  // Releases what is held before handing out the address, since the callee overwrites the pointer
  // without releasing the old object.
  T** put() {
    Reset();
    return &ptr_;
  }

 private:
  void Reset() {
    if (ptr_) ptr_->Release();
    ptr_ = nullptr;
  }
  T* ptr_ = nullptr;
};

// Owns a buffer from the COM allocator (an ID list, a known folder path).
template <typename T>
class TaskMem {
 public:
  TaskMem() = default;
  ~TaskMem() { CoTaskMemFree(ptr_); }
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  T* get() const { return ptr_; }
  T** put() { return &ptr_; }

 private:
  T* ptr_ = nullptr;
};

// COM for the calling thread while it lives.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    // Each successful CoInitializeEx, including S_FALSE for a thread already initialised, needs
    // its own CoUninitialize; a failed one must not get any.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

Error Failed(const char* step, const std::string& subject, HRESULT hr) {
  char code[16];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return Error(std::string(step) + " " + subject + ": " + code);
}

}  // namespace

Result<std::string> ResolveWithShell(const std::string& path) {
  // Declared first so that it is destroyed last: the interfaces below must be released before COM
  // is closed on this thread.
  ComScope com;
  if (FAILED(com.result())) return Failed("CoInitializeEx", "", com.result());
  ComRef<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()));
  if (FAILED(hr)) return Failed("CoCreateInstance", "ShellLink", hr);
  ComRef<IPersistFile> file;
  hr = link.get()->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()));
  if (FAILED(hr)) return Failed("QueryInterface", "IPersistFile", hr);
  hr = file.get()->Load(WideFromUtf8(path).c_str(), STGM_READ);
  if (FAILED(hr)) return Failed("IPersistFile::Load", path, hr);
  TaskMem<ITEMIDLIST> ids;
  hr = link.get()->GetIDList(ids.put());
  // A success code can come without a list, so the pointer is checked too; the message then
  // carries that success code.
  if (FAILED(hr) || ids.get() == nullptr) return Failed("IShellLinkW::GetIDList", path, hr);
  wchar_t target[MAX_PATH] = {};
  if (!SHGetPathFromIDListW(ids.get(), target)) {
    // The call returns only a BOOL, so E_FAIL stands for the reason and the message ends in
    // 0x80004005.
    return Failed("SHGetPathFromIDListW", path, E_FAIL);
  }
  return Utf8FromWide(target);
}

Result<std::string> ShellDesktopFolder() {
  TaskMem<wchar_t> folder;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, folder.put());
  if (FAILED(hr)) return Failed("SHGetKnownFolderPath", "FOLDERID_Desktop", hr);
  return Utf8FromWide(folder.get());
}

}  // namespace kvln::mslnk::testing
