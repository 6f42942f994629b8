#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "libs/platform/file_version.h"
#include "libs/platform/win32_text.h"

namespace kvln {
namespace {

// The fixed part of a version resource begins with this signature, on a
// four-byte boundary after the resource's key.
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

// Owns a module loaded as data.
class DataModule {
 public:
  explicit DataModule(HMODULE module) : module_(module) {}
  ~DataModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  DataModule(const DataModule&) = delete;
  DataModule& operator=(const DataModule&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace

std::optional<std::string> ProgramFileVersion(const std::string& path) {
  // Loaded as an image resource only: no code of it is mapped to run, and
  // no version.dll is needed.
  const DataModule module(
      LoadLibraryExW(WideFromUtf8(path).c_str(), nullptr,
                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (module.get() == nullptr) return std::nullopt;
  HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_VERSION);
  if (found == nullptr) return std::nullopt;
  const DWORD size = SizeofResource(module.get(), found);
  HGLOBAL loaded = LoadResource(module.get(), found);
  const auto* data = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  if (data == nullptr) return std::nullopt;
  VS_FIXEDFILEINFO info;
  for (DWORD offset = 0; offset + sizeof(info) <= size; offset += 4) {
    uint32_t signature = 0;
    std::memcpy(&signature, data + offset, sizeof(signature));
    if (signature != kFixedInfoSignature) continue;
    std::memcpy(&info, data + offset, sizeof(info));
    return std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info.dwFileVersionLS));
  }
  return std::nullopt;
}

}  // namespace kvln
