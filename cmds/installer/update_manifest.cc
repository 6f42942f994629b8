#include "cmds/installer/update_manifest.h"

namespace kvln::installer {
namespace {

bool IsNamespaceDeclaration(std::string_view name) {
  return name == "xmlns" || name.rfind("xmlns:", 0) == 0;
}

}  // namespace

UpdateManifestParser::UpdateManifestParser(ExtensionUpdateManifest& manifest)
    : handler_(manifest), reader_(handler_) {}

Error UpdateManifestParser::Handler::StartElement(std::string_view name,
                                                  const std::vector<xml::Attribute>& attributes,
                                                  int depth) {
  if (depth == 1) in_app_ = xml::LocalName(name) == "app";
  if (depth != 2 || !in_app_ || xml::LocalName(name) != "updatecheck") return Error();
  for (const xml::Attribute& attribute : attributes) {
    if (xml::LocalName(attribute.name) == "codebase" && !IsNamespaceDeclaration(attribute.name)) {
      manifest_.App.UpdateCheck.Codebase = attribute.value;
    }
  }
  return Error();
}

}  // namespace kvln::installer
