// Text for the Win32 implementations (Windows only): UTF-8 <-> UTF-16
// conversion and the system's messages.
#ifndef KVLN_PLATFORM_WIN32_TEXT_H_
#define KVLN_PLATFORM_WIN32_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kvln {

// Invalid input is converted with replacement characters, never refused.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// FormatMessageW's text for `code`, from the message table of `module` (an
// HMODULE) and then the system's, or the system's alone for nullptr. Every
// Windows error text goes through here, trimmed one way: the trailing line
// break and spaces and one final "." are removed. Empty when there is none.
// Defined in system_error_win32.cc.
std::string SystemMessage(uint32_t code, void* module);

}  // namespace kvln

#endif  // KVLN_PLATFORM_WIN32_TEXT_H_
