// The current user's registry: create or open a key, set its default value.
//
// Key paths are UTF-8 text with "\" between their elements, relative to
// HKEY_CURRENT_USER ("Software\Vendor\Thing").
//
// On Windows this is the system registry. The native build has no registry;
// it keeps a file-backed stand-in under
// ${XDG_CONFIG_HOME:-$HOME/.config}/kvln-ai-browser-registry/HKEY_CURRENT_USER/
// with one folder level per key path element and the default value in the
// file "(Default)" of the key's folder (UTF-8, no terminator). Elements that
// are empty, "." or "..", or that hold "/" or a NUL byte, are refused there
// (kInvalidArgument): they would name a folder outside the stand-in.
//
// Failures are errors whose text names the operation, the key and the
// system's reason ("RegCreateKeyEx HKEY_CURRENT_USER\Software\x: Access is
// denied.").
//
// Thread safety: the functions share no state; a Key belongs to one thread at
// a time.
#ifndef KVLN_PLATFORM_REGISTRY_H_
#define KVLN_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace kvln::registry {

// A value of a key: a string (REG_SZ) or a 32-bit number (REG_DWORD). The
// native stand-in keeps a named value in the file of its name in the key's
// folder, as "sz:" and the text or "dword:" and the decimal number; a name
// that starts with "(" gets another "(" in front, since the names that start
// with a single one are the stand-in's own (the default value's, and the
// temporary files of values being written).
struct Value {
  enum class Type { kString, kDword };
  Type type = Type::kString;
  std::string text;
  uint32_t number = 0;

  static Value String(std::string text) { return Value{Type::kString, std::move(text), 0}; }
  static Value Dword(uint32_t number) { return Value{Type::kDword, std::string(), number}; }
  bool operator==(const Value& other) const {
    return type == other.type && text == other.text && number == other.number;
  }
};

// An open key of the current user's hive. Move-only; closed by the
// destructor, whose failure is ignored; call Close() to see it.
class Key {
 public:
#ifdef _WIN32
  using Handle = void*;  // HKEY
#else
  using Handle = int;  // descriptor of the key's folder
#endif
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool is_open() const;
  // "HKEY_CURRENT_USER\" followed by the key path, for messages.
  const std::string& name() const { return name_; }

  // Sets the key's default (unnamed) value to `text` as a string value
  // (REG_SZ; on Windows UTF-16 with its terminating NUL counted in the data
  // size). Other values of the key are left alone. Fails on a closed key and
  // with the system's error ("RegSetValueEx ...").
  Error SetDefaultValue(std::string_view text);
  // Sets the value `name` ("" for the default value) to `value`; the same
  // errors. The native stand-in refuses names it cannot hold as a file
  // (kInvalidArgument).
  Error SetValue(std::string_view name, const Value& value);
  // Closes the key; later calls do nothing.
  Error Close();

 private:
  friend Result<Key> CreateCurrentUserKey(std::string_view path);

// Whether the key `path` exists under HKEY_CURRENT_USER.
Result<bool> KeyExists(std::string_view path);
// The default value of the key `path` as text (a string value), or nullopt
// when the key or its default value does not exist. A default value of
// another type is an error: it could not be put back as it was.
Result<std::optional<std::string>> ReadDefaultValue(std::string_view path);
// Deletes the default value of the key `path`; a missing key or value is no
// error. The key and its other values stay.
Error DeleteDefaultValue(std::string_view path);
// Deletes the key `path` when it holds no values and no subkeys; a key that
// does, and a missing key, are left as they are without error.
Error RemoveKeyIfEmpty(std::string_view path);
  Key(Handle handle, std::string name);

  Handle handle_ = kInvalid;
  std::string name_;
#ifdef _WIN32
  static inline Handle const kInvalid = nullptr;
#else
  static constexpr Handle kInvalid = -1;
#endif
};

// Creates the key `path` under HKEY_CURRENT_USER, with every missing key on
// the way, or opens it when it exists (non-volatile, all access). Fails with
// the system's error ("RegCreateKeyEx ...") or, for a path the native
// stand-in cannot hold, kInvalidArgument.
Result<Key> CreateCurrentUserKey(std::string_view path);

// Whether the key `path` exists under HKEY_CURRENT_USER.
Result<bool> KeyExists(std::string_view path);
// The default value of the key `path` as text (a string value), or nullopt
// when the key or its default value does not exist. A default value of
// another type is an error: it could not be put back as it was.
Result<std::optional<std::string>> ReadDefaultValue(std::string_view path);
// Deletes the default value of the key `path`; a missing key or value is no
// error. The key and its other values stay.
Error DeleteDefaultValue(std::string_view path);
// Deletes the key `path` when it holds no values and no subkeys; a key that
// does, and a missing key, are left as they are without error.
Error RemoveKeyIfEmpty(std::string_view path);
// The value `name` ("" for the default) of the key `path`, or nullopt when
// the key or the value does not exist. A value of another type than a
// string or a DWORD is an error: it could not be put back as it was.
Result<std::optional<Value>> ReadValue(std::string_view path, std::string_view name);
// Deletes the value `name` of the key `path`; a missing key or value is no
// error.
Error DeleteValue(std::string_view path, std::string_view name);

#ifndef _WIN32
// The native build's stand-in keeps each value in a file of its own: its
// text ("sz:<text>" or "dword:<decimal>"), and back; `file` names it in the
// error of a text that is neither.
std::string EncodeStandInValue(const Value& value);
Result<std::optional<Value>> DecodeStandInValue(std::string_view text, const std::string& file);
#endif

}  // namespace kvln::registry

#endif  // KVLN_PLATFORM_REGISTRY_H_
