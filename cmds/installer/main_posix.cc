// The installer's process entry on the native build.
#include <cstdio>
#include <cstdlib>

#include "cmds/installer/installer.h"
#include "libs/platform/env.h"

int main(int argc, char** argv) {
  kvln::installer::Environment env;
  env.toolkit = &kvln::dialog::SystemToolkit();
  env.error_line = [](std::string_view line) {
    kvln::dialog::EndProgressLine();  // not glued to a progress bar
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  env.getenv = kvln::GetEnv;
  return kvln::installer::Main(std::vector<std::string>(argv + 1, argv + argc), env);
}
