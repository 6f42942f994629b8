// Byte strings written as hex for the shell link tests.
#ifndef KVLN_LIBS_MSLNK_TESTING_HEX_H_
#define KVLN_LIBS_MSLNK_TESTING_HEX_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvln::mslnk::testing {

// Bytes from hex pairs; spaces are ignored and "*N" repeats the pair before
// it N times in all ("00*21" is 21 zero bytes).
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '*') {
      size_t end = i + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      const size_t count = std::stoul(std::string(text.substr(i + 1, end - i - 1)));
      out.insert(out.end(), count - 1, out.back());
      i = end;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// `bytes` as spaced hex pairs, for readable failure messages.
inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& field) {
  return ToHex(std::vector<uint8_t>(field.begin(), field.end()));
}

inline std::vector<uint8_t> BytesOf(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace kvln::mslnk::testing

#endif  // KVLN_LIBS_MSLNK_TESTING_HEX_H_
