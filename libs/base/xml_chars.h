// The character classes of XML 1.0 and the text helpers its reader shares
// between its units; for the reader only.
#ifndef KVLN_BASE_XML_CHARS_H_
#define KVLN_BASE_XML_CHARS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kvln::xml::internal {

inline bool IsSpace(uint32_t c) { return c == 0x20 || c == 0x9 || c == 0xA || c == 0xD; }

inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

inline bool IsNameStart(uint32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

inline bool IsNameChar(uint32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

inline bool IsPubidChar(uint32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == 0x20 || c == 0xD || c == 0xA ||
         (c < 0x80 && std::string_view("-'()+,./:=?;!*#@$_%").find(static_cast<char>(c)) !=
                          std::string_view::npos);
}

inline bool IsQuote(uint32_t c) { return c == '"' || c == '\''; }

// Appends `c` to `out` encoded as UTF-8.
void AppendUtf8(std::string& out, uint32_t c);

// "U+0001" for a character that has no business being shown as itself.
std::string CodePoint(uint32_t c);

// A character as shown in an error: printable ASCII in quotes, else its number.
std::string Shown(uint32_t c);

}  // namespace kvln::xml::internal

#endif  // KVLN_BASE_XML_CHARS_H_
