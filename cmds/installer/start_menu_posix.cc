#include <string>

#include "cmds/installer/start_menu.h"
#include "libs/base/path.h"

namespace kvln::installer {
namespace {

// `text` as one argument of an Exec line: in double quotes, with `"`, `` ` ``,
// `$` and `\` escaped by a backslash, and "%" doubled (a field code
// otherwise); then every backslash doubled again, as the file format's
// string values ask.
std::string ExecArgument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

const char kStartMenuEntryFile[] = "kvln-ai-browser.desktop";

Result<std::string> StartMenuFolder(const Environment& env) {
  if (std::string data = env.getenv("XDG_DATA_HOME"); !data.empty() && data[0] == '/') {
    return JoinPath({data, "applications"});
  }
  const std::string home = env.getenv("HOME");
  if (home.empty()) return Error("neither XDG_DATA_HOME nor HOME is set");
  return JoinPath({home, ".local/share/applications"});
}

Result<std::string> StartMenuEntryBytes(const std::string& program) {
  // A line break would end the value and start a line of the file's own.
  if (program.find_first_of("\r\n") != std::string::npos) {
    return Errorf("the program's path cannot go into a desktop entry: %s", program);
  }
  return "[Desktop Entry]\nType=Application\nName=KVAD AI Browser\nExec=" + ExecArgument(program) +
         "\nTerminal=false\nCategories=Network;WebBrowser;\n";
}

}  // namespace kvln::installer
