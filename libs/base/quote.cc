#include "libs/base/quote.h"

#include <cstdint>
#include <cstdio>

namespace kvln {
namespace {

// Decodes one UTF-8 character at the start of `s`. Returns its length, or 0
// when the bytes there are not a valid sequence (overlong forms, surrogates,
// code points past U+10FFFF and sequences cut off at the end included).
size_t DecodeUtf8(std::string_view s, uint32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) return 0;
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  *code_point = value;
  return length;
}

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
