#include <string>

#include "libs/platform/codepage.h"

namespace kvln {
namespace {

// Windows' values for the code pages the stand-in serves.
constexpr uint32_t kAnsi = 0;        // CP_ACP
constexpr uint32_t kThreadAnsi = 3;  // CP_THREAD_ACP
constexpr uint32_t kWestern = 1252;

// Windows-1252 bytes 0x80..0x9F, by the Unicode character they stand for; the
// five bytes the code page leaves undefined carry the C1 control of their
// own value, as Windows converts them.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The Windows-1252 byte for `c`, or '?' for a character it lacks.
char Western(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Windows' codes for the failures the stand-in reports.
constexpr uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kInvalidParameter = 87;     // ERROR_INVALID_PARAMETER

Error Failure(uint32_t code) {
  if (code == kInsufficientBuffer) {
    return Error("WideCharToMultiByte: the output buffer is too small", Error(), ErrorCode::kOther);
  }
  return Error("WideCharToMultiByte: invalid parameter", Error(), ErrorCode::kInvalidArgument);
}

}  // namespace

Result<bool> FitsCodePage(uint32_t codePage, std::u16string_view text) {
  if (codePage != kAnsi && codePage != kThreadAnsi && codePage != kWestern) {
    return Failure(kInvalidParameter);
  }
  for (const char16_t c : text) {
    if (c != u'?' && Western(c) == '?') return false;
  }
  return true;
}

Result<int32_t> WideCharToMultiByte(uint32_t codePage, uint32_t /*dwFlags*/, const char16_t* wchar,
                                    int32_t nwchar, char* str, int32_t nstr) {
  if (codePage != kAnsi && codePage != kThreadAnsi && codePage != kWestern) {
    return Failure(kInvalidParameter);
  }
  if (wchar == nullptr || nwchar == 0 || nwchar < -1 || nstr < 0 || (nstr > 0 && !str)) {
    return Failure(kInvalidParameter);
  }
  size_t count = 0;
  if (nwchar == -1) {
    while (wchar[count] != 0) ++count;
    ++count;  // the terminator is converted too
  } else {
    count = static_cast<size_t>(nwchar);
  }
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Each unit of a surrogate pair becomes a "?" of its own, as on Windows.
    out += Western(wchar[i]);
  }
  if (nstr == 0) return static_cast<int32_t>(out.size());
  if (out.size() > static_cast<size_t>(nstr)) return Failure(kInsufficientBuffer);
  out.copy(str, out.size());
  return static_cast<int32_t>(out.size());
}

}  // namespace kvln
