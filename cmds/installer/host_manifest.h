// The native messaging host manifest: the JSON file through which the
// browser finds the AI extension's host program.
//
// Pure functions of their arguments; any thread may call them.
#ifndef KVLN_CMDS_INSTALLER_HOST_MANIFEST_H_
#define KVLN_CMDS_INSTALLER_HOST_MANIFEST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln::installer {

// The fields of a host manifest that the installer keeps, in the order in
// which they are written. A fresh record has empty texts and no list.
struct HostManifest {
  std::string Name;                                        // "name"
  std::string Description;                                 // "description"
  std::string Path;                                        // "path"
  std::string Type;                                        // "type"
  std::optional<std::vector<std::string>> AllowedOrigins;  // "allowed_origins"

  bool operator==(const HostManifest&) const = default;
};

// The most bytes of a host manifest read: a real one is under 1 KiB.
inline constexpr size_t kHostManifestMost = size_t{1} << 20;

// Reads the first JSON value of `text` (UTF-8) into `manifest`. The value
// must be an object (or null, which changes nothing). Keys match the fields
// exactly, else without regard to letter case; other keys are skipped with
// their values; a later duplicate wins. A string sets a text field and null
// leaves it as it was; an array of strings sets AllowedOrigins and null
// removes it; any other JSON type is an error. Bytes that are not valid UTF-8,
// and escaped surrogates that are not part of a pair, are read as U+FFFD. A leading byte-order
// mark, a syntax error and text that ends inside the value are errors; whatever follows the value
// is not looked at. On error `manifest` may hold part of the fields.
Error DecodeHostManifest(std::string_view text, HostManifest& manifest);

// The manifest as one line of JSON ended by a line feed: the five keys in
// field order, no spaces, allowed_origins null when absent. Strings escape
// '"' and '\' with a backslash, \b \f \n \r \t, other bytes below 0x20 as
// \u00xx (lower-case hex), '<' '>' '&' as \u003c \u003e \u0026, and U+2028
// U+2029 as \u2028 \u2029; everything else is written as it is. Fails for a
// text that is not valid UTF-8, which no JSON reader would take back.
Result<std::string> EncodeHostManifest(const HostManifest& manifest);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_HOST_MANIFEST_H_
