#include "libs/base/quote.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "libs/base/utf8.h"

namespace kvln {
namespace {

// Appends `authority` (an address's part between "://" and its path) with
// the password of its user information, if any, replaced by "xxxxx".
void AppendWithoutPassword(std::string_view authority, std::string& out) {
  const size_t at = authority.rfind('@');
  const size_t colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    out += authority;
    return;
  }
  out += authority.substr(0, colon + 1);
  out += "xxxxx";
  out += authority.substr(at);
}

void AppendHex(std::string& out, const char* prefix, int digits, uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += buffer;
}

bool IsC1Control(uint32_t c) { return c >= 0x80 && c <= 0x9F; }

// The marks, embeddings, overrides and isolates that reorder the text around
// them on screen.
bool IsBidiControl(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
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
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t c = 0;
    const size_t length = DecodeUtf8(text, &c);
    if (length == 0) {
      // Not UTF-8: a terminal that reads bytes as Latin-1 would take 0x80-0x9F
      // for C1 controls.
      AppendHex(out, "\\x", 2, static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendHex(out, "\\x", 2, c);
    } else if (IsC1Control(c) || IsBidiControl(c)) {
      AppendHex(out, "\\u", 4, c);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string UrlWithoutPassword(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string out(url.substr(0, start));
  AppendWithoutPassword(url.substr(start, end - start), out);
  out += url.substr(end);
  return out;
}

std::string WithoutPasswords(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    if (start < from) continue;
    // The authority ends at the path, the query, the fragment, a blank or a quote.
    const size_t end = std::min(text.find_first_of("/?#\" \t\r\n", start), text.size());
    out += text.substr(from, start - from);
    AppendWithoutPassword(text.substr(start, end - start), out);
    from = end;
  }
  out += text.substr(from);
  return out;
}

}  // namespace kvln
