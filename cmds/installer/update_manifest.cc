/*
 * Picks one download record out of an XML manifest while its text is still arriving. The reader
 * hands each start tag to StartElement, which needs only the depth and one remembered flag to know
 * where it is. A record is built aside and replaces the caller's only after its whole element has
 * passed, so a bad value fails the read and leaves the manifest as it stood before that element.
 */
#include "cmds/installer/update_manifest.h"

#include <algorithm>

#include "libs/base/ascii.h"
#include "libs/base/quote.h"

namespace kvln::installer {
namespace {

// How much of a malformed value a message shows.
constexpr size_t kShownValue = 80;

bool IsNamespaceDeclaration(std::string_view name) {
  return name == "xmlns" || name.rfind("xmlns:", 0) == 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error Malformed(std::string_view attribute, std::string_view value, std::string_view wanted) {
  return Errorf("the updatecheck's %s %s is not %s", attribute,
                AsciiQuote(value.substr(0, kShownValue)), wanted);
}

Result<std::string> ParseHash(std::string_view value) {
  if (value.size() != 64 || !std::all_of(value.begin(), value.end(), IsHexDigit)) {
    return Malformed("hash_sha256", value, "64 hex digits");
  }
  return AsciiLowered(value);
}

// Up to 18 decimal digits: never past what an int64_t holds.
Result<uint64_t> ParseSize(std::string_view value) {
  const std::optional<uint64_t> n = ParseDecimalDigits(value, 18);
  if (!n) return Malformed("size", value, "a number of bytes");
  return *n;
}

}  // namespace

// The handler keeps a reference to `manifest`, which must outlive the parser. `handler_` is
// declared before `reader_`, so it exists when the reader is given it.
UpdateManifestParser::UpdateManifestParser(ExtensionUpdateManifest& manifest)
    : handler_(manifest), reader_(handler_) {}

Error UpdateManifestParser::Handler::StartElement(std::string_view name,
                                                  const std::vector<xml::Attribute>& attributes,
                                                  int depth) {
  // Set again at each child of the root, so the flag needs no clearing when an `app` ends.
  if (depth == 1) in_app_ = xml::LocalName(name) == "app";
  if (depth != 2 || !in_app_ || xml::LocalName(name) != "updatecheck") return Error();
  ExtensionUpdateManifest::UpdateCheckRecord check;
  bool has_codebase = false;
  for (const xml::Attribute& attribute : attributes) {
    // Must come before the local name is taken, or `xmlns:codebase` would pass for `codebase`.
    if (IsNamespaceDeclaration(attribute.name)) continue;
    const std::string_view local = xml::LocalName(attribute.name);
    if (local == "codebase") {
      check.Codebase = attribute.value;
      has_codebase = true;
    } else if (local == "hash_sha256") {
      KVLN_ASSIGN_OR_RETURN(check.HashSha256, ParseHash(attribute.value));
    } else if (local == "size") {
      KVLN_ASSIGN_OR_RETURN(check.Size, ParseSize(attribute.value));
    }
  }
  // Without a codebase the element changes nothing, though a bad hash or size in it has already
  // failed the read.
  if (has_codebase) manifest_.App.UpdateCheck = std::move(check);
  return Error();
}

}  // namespace kvln::installer
