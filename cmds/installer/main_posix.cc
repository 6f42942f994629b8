// The installer's process entry on the native build.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cmds/installer/installer.h"
#include "libs/platform/env.h"

namespace {

// True when standard output and standard error are the same terminal: what
// goes to both shows there twice.
bool OutputAndErrorShareATerminal() {
  struct stat output {};
  struct stat error {};
  if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) return false;
  if (fstat(STDOUT_FILENO, &output) != 0 || fstat(STDERR_FILENO, &error) != 0) return false;
  return output.st_rdev == error.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  kvln::installer::Environment env;
  env.toolkit = &kvln::dialog::SystemToolkit();
  env.error_line = [](std::string_view line) {
    kvln::dialog::EndProgressLine();  // not glued to a progress bar
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  env.getenv = kvln::GetEnv;
  // The boxes are lines on standard output.
  env.box_shares_error_lines = OutputAndErrorShareATerminal();
  return kvln::installer::Main(std::vector<std::string>(argv + 1, argv + argc), env);
}
