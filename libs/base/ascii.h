// Letter case of ASCII text, the same whatever the locale: only the letters
// A-Z and a-z change case; every other byte, those of UTF-8 sequences
// included, stays as it is. For protocol words, schemes, host names and
// Windows path text compared without regard to case.
#ifndef KVLN_BASE_ASCII_H_
#define KVLN_BASE_ASCII_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvln {

// `c` in lower case when it is an ASCII capital letter, else `c`.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with each ASCII capital letter in lower case.
std::string AsciiLowered(std::string_view text);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the ASCII white space (space, tab, CR, LF, VT, FF) at
// either end.
std::string_view TrimAsciiSpace(std::string_view text);

// The value of `text` when it is 1 to `most_digits` ASCII decimal digits and
// nothing else, leading zeros allowed; nothing otherwise. `most_digits` is
// at most 19, so that every value fits.
std::optional<uint64_t> ParseDecimalDigits(std::string_view text, size_t most_digits);

}  // namespace kvln

#endif  // KVLN_BASE_ASCII_H_
