// lnk_probe: what the system's shell makes of a link file, for test scripts
// under Wine.
//
//   lnk_probe resolve FILE.lnk   prints the path the link's ID list leads to
//   lnk_probe desktop            prints the current user's desktop folder
//
// Paths are printed in UTF-8 with a newline; exit status 0 on success, 1 on
// failure (the reason on standard error), 2 for bad usage.
#include <cstdio>
#include <string>

#include "libs/mslnk/testing/shell_resolve.h"
#include "libs/platform/win32_text.h"

namespace {

int Print(const kvln::Result<std::string>& result) {
  if (!result.ok()) {
    std::fprintf(stderr, "lnk_probe: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", result->c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string command = argc > 1 ? kvln::Utf8FromWide(argv[1]) : "";
  if (command == "resolve" && argc == 3) {
    return Print(kvln::mslnk::testing::ResolveWithShell(kvln::Utf8FromWide(argv[2])));
  }
  if (command == "desktop" && argc == 2) return Print(kvln::mslnk::testing::ShellDesktopFolder());
  std::fprintf(stderr, "usage: lnk_probe resolve FILE.lnk | lnk_probe desktop\n");
  return 2;
}
