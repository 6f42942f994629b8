#include "libs/base/quote.h"

#include <cstdint>
#include <cstdio>

#include "libs/base/utf8.h"

namespace kvln {
namespace {

void AppendHex(std::string& out, const char* prefix, int digits, uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += buffer;
}

}  // namespace

std::string AsciiQuote(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    uint32_t c = 0;
    size_t length = DecodeUtf8(bytes, &c);
    if (length == 0) {
      AppendHex(out, "\\x", 2, static_cast<uint8_t>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    bytes.remove_prefix(length);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      AppendHex(out, "\\x", 2, c);
    } else if (c < 0x10000) {
      AppendHex(out, "\\u", 4, c);
    } else {
      AppendHex(out, "\\U", 8, c);
    }
  }
  out += '"';
  return out;
}

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kvln
