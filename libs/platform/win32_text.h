// UTF-8 <-> UTF-16 conversion for the Win32 implementations (Windows only).
#ifndef KVLN_PLATFORM_WIN32_TEXT_H_
#define KVLN_PLATFORM_WIN32_TEXT_H_

#include <string>
#include <string_view>

namespace kvln {

// Invalid input is converted with replacement characters, never refused.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace kvln

#endif  // KVLN_PLATFORM_WIN32_TEXT_H_
