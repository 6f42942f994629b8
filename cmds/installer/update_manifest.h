// The extension update manifest as the extension phase reads it: of the whole
// document only the `codebase` attribute of the `updatecheck` elements of the
// root's `app` children is taken, with the `hash_sha256` and `size` of the
// element that gives it.
#ifndef KVLN_CMDS_INSTALLER_UPDATE_MANIFEST_H_
#define KVLN_CMDS_INSTALLER_UPDATE_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/xml_reader.h"

namespace kvln::installer {

// The most bytes of an update manifest read: a real one is a few hundred.
inline constexpr size_t kUpdateManifestMost = size_t{1} << 20;

// What the manifest yields; starts empty.
struct ExtensionUpdateManifest {
  struct UpdateCheckRecord {
    std::string Codebase;  // attribute `codebase` of an `updatecheck` element
    // Its `hash_sha256` in lower case; empty when it has none.
    std::string HashSha256;
    std::optional<uint64_t> Size;  // its `size`, when it has one
  };
  struct AppRecord {
    UpdateCheckRecord UpdateCheck;  // child element `updatecheck` of `app`
  };
  AppRecord App;  // child element `app` of the root
};

// Reads a manifest into `manifest` from its text, fed in pieces as it
// arrives. Every `app` child of the root and every `updatecheck` child of
// those is read; each `codebase` attribute met overwrites the value (names by
// their local part; namespace declarations are no attributes here), so the
// last one in document order wins, and with it the hash and size of its
// element. Reading ends at the root's end tag. Belongs to one thread at a
// time. Errors: the XML reader's; "the updatecheck's hash_sha256 \"...\" is
// not 64 hex digits"; "the updatecheck's size \"...\" is not a number of
// bytes".
class UpdateManifestParser {
 public:
  explicit UpdateManifestParser(ExtensionUpdateManifest& manifest);

  // Reads the next piece; the first error is returned by this and every
  // later call.
  Error Feed(std::string_view chunk) { return reader_.Feed(chunk); }
  // The text has ended: fails (wrapping xml::EndOfInputError()) unless the
  // root element has ended.
  Error Finish() { return reader_.Finish(); }
  // True once the root element has ended: the rest need not be read.
  bool done() const { return reader_.done(); }

 private:
  class Handler : public xml::Handler {
   public:
    explicit Handler(ExtensionUpdateManifest& manifest) : manifest_(manifest) {}
    Error StartElement(std::string_view name, const std::vector<xml::Attribute>& attributes,
                       int depth) override;
    Error EndElement(std::string_view, int) override { return Error(); }

   private:
    ExtensionUpdateManifest& manifest_;
    bool in_app_ = false;  // the root's child being read is an `app`
  };

  Handler handler_;
  xml::Reader reader_;
};

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_UPDATE_MANIFEST_H_
