// Command lines for the programs that Windows tests start.
#ifndef KVLN_PLATFORM_TESTING_COMMAND_LINE_WIN32_H_
#define KVLN_PLATFORM_TESTING_COMMAND_LINE_WIN32_H_

#include <string>

namespace kvln::testing {

// One argument of a command line, quoted the way CommandLineToArgvW reads it.
inline std::wstring QuotedArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_COMMAND_LINE_WIN32_H_
