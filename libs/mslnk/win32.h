// Text in the system's ANSI code page, as the items of an ID list store it.
//
// The CP_ names below are Windows' own values; this header must not meet
// <windows.h>, whose macros of the same names would replace them.
#ifndef KVLN_LIBS_MSLNK_WIN32_H_
#define KVLN_LIBS_MSLNK_WIN32_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln::mslnk {

// Code page identifiers. Only CP_ACP, the active ANSI code page, is used.
inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_OEMCP = 1;
inline constexpr uint32_t CP_MACCP = 2;
inline constexpr uint32_t CP_THREAD_ACP = 3;
inline constexpr uint32_t CP_SYMBOL = 42;
inline constexpr uint32_t CP_UTF7 = 65000;
inline constexpr uint32_t CP_UTF8 = 65001;

// `text` (UTF-8; invalid bytes count as U+FFFD) in the ANSI code page with a
// terminating zero byte; characters the code page lacks are replaced, as the
// platform's conversion does. Errors: `text` holds a zero byte
// (kInvalidArgument), or the conversion's own error. Any thread may call it.
Result<std::vector<uint8_t>> systemEncodingFromUTF8String(std::string_view text);

// True when every character of `text` (UTF-8; invalid bytes count as U+FFFD)
// has a byte of its own in the ANSI code page, so that
// systemEncodingFromUTF8String puts no replacement in its place. Errors: a
// failed conversion. Any thread may call it.
Result<bool> FitsSystemEncoding(std::string_view text);

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_WIN32_H_
