// The installer's process entry on Windows: a GUI-subsystem program, so no
// console window; standard error still reaches a file when redirected.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "cmds/installer/installer.h"
#include "libs/platform/env.h"
#include "libs/platform/win32_text.h"

namespace {

// Owns the argument array of CommandLineToArgvW.
class ArgumentList {
 public:
  ArgumentList() : argv_(CommandLineToArgvW(GetCommandLineW(), &argc_)) {}
  ~ArgumentList() {
    if (argv_ != nullptr) LocalFree(argv_);
  }
  ArgumentList(const ArgumentList&) = delete;
  ArgumentList& operator=(const ArgumentList&) = delete;

  // The arguments after the program's own name, as UTF-8.
  std::vector<std::string> AfterProgramName() const {
    std::vector<std::string> out;
    for (int i = 1; argv_ != nullptr && i < argc_; ++i) out.push_back(kvln::Utf8FromWide(argv_[i]));
    return out;
  }

 private:
  int argc_ = 0;
  LPWSTR* argv_;
};

void WriteErrorLine(std::string_view line) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text += "\r\n";
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  kvln::installer::Environment env;
  env.toolkit = &kvln::dialog::SystemToolkit();
  env.error_line = WriteErrorLine;
  env.getenv = kvln::GetEnv;
  return kvln::installer::Main(ArgumentList().AfterProgramName(), env);
}
