/*
 * Only lowering makes a copy; comparing, trimming and parsing read the caller's bytes in place, so
 * a trimmed view lasts no longer than those bytes.
 */
#include "libs/base/ascii.h"

#include <algorithm>

namespace kvln {

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::string_view();
  // For "  gzip\r\n" the first kept index is 2 and the last 5, giving a length of 5 - 2 + 1 = 4.
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::optional<uint64_t> ParseDecimalDigits(std::string_view text, size_t most_digits) {
  // Nineteen nines still fit in 64 bits, so the sum below cannot wrap.
  if (text.empty() || text.size() > std::min<size_t>(most_digits, 19)) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace kvln
