/*
 * Converts names to the ANSI code page in two passes, one to measure and one to fill, and tells
 * whether a name fits that code page.
 */
#include "libs/mslnk/win32.h"

#include <string>

#include "libs/base/utf8.h"
#include "libs/platform/codepage.h"

namespace kvln::mslnk {

Result<std::vector<uint8_t>> systemEncodingFromUTF8String(std::string_view text) {
  // A zero byte would end the name early in every reader of the file.
  if (text.find('\0') != std::string_view::npos) {
    return Error("name holds a zero byte", Error(), ErrorCode::kInvalidArgument);
  }
  std::u16string wide = Utf16FromUtf8(text);
  // Strictly below the limit, so that the zero unit added next still fits the int32_t count:
  // INT32_MAX - 1 units become INT32_MAX.
  if (wide.size() >= INT32_MAX) {
    return Error("name too long to convert", Error(), ErrorCode::kInvalidArgument);
  }
  wide.push_back(u'\0');
  const auto units = static_cast<int32_t>(wide.size());
  // With no output buffer the call only reports the byte count. The terminator is among the units,
  // so even empty text converts one unit.
  auto size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0);
  if (!size.ok()) return size.error();
  std::vector<uint8_t> result(static_cast<size_t>(*size));
  auto written = WideCharToMultiByte(CP_ACP, 0, wide.data(), units,
                                     reinterpret_cast<char*>(result.data()), *size);
  if (!written.ok()) return written.error();
  return result;
}

Result<bool> FitsSystemEncoding(std::string_view text) {
  return FitsCodePage(CP_ACP, Utf16FromUtf8(text));
}

}  // namespace kvln::mslnk
