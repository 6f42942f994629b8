// The installer's process entry on Windows: a GUI-subsystem program, so no
// console window; standard error still reaches a file when redirected.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "cmds/installer/installer.h"
#include "libs/platform/env.h"
#include "libs/platform/fs.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace {

// The command line's arguments after the program's own name, as UTF-8.
std::vector<std::string> ArgumentsAfterProgramName() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  const kvln::win32::LocalMemory owner(argv);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < count; ++i) out.push_back(kvln::Utf8FromWide(argv[i]));
  return out;
}

// True when standard error leads to a console, a file or a pipe. A program
// started by a double-click or a shortcut has none, or a handle of no known
// type.
bool StandardErrorConnected() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Writes the whole line to standard error.
void WriteErrorLine(std::string_view line) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text += "\r\n";
  // A failure has nowhere else to go; the box and the log still show the line.
  (void)kvln::fs::WriteAll(handle, text, "standard error");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kvln::installer::Environment env;
  env.toolkit = &kvln::dialog::SystemToolkit();
  env.error_line = WriteErrorLine;
  env.standard_error_connected = StandardErrorConnected();
  env.box_names_log = true;
  env.getenv = kvln::GetEnv;
  return kvln::installer::Main(ArgumentsAfterProgramName(), env);
}
