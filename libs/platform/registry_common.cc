// The lifetime of the key owner, and the default value's calls on the
// named values', shared by both implementations.
#include <string>
#include <string_view>
#include <utility>

#include "libs/platform/registry.h"

namespace kvln::registry {

Key::Key(Handle handle, std::string name) : handle_(handle), name_(std::move(name)) {}

Key::~Key() { (void)Close(); }

Key::Key(Key&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), name_(std::move(other.name_)) {}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    name_ = std::move(other.name_);
  }
  return *this;
}

bool Key::is_open() const { return handle_ != kInvalid; }

Error Key::SetDefaultValue(std::string_view text) {
  return SetValue("", Value::String(std::string(text)));
}

Error DeleteDefaultValue(std::string_view path) { return DeleteValue(path, ""); }

}  // namespace kvln::registry
