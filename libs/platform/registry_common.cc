// The lifetime of the key owner, shared by both implementations.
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

}  // namespace kvln::registry
