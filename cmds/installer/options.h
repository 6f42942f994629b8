// The installer's command-line options and their parser.
#ifndef KVLN_CMDS_INSTALLER_OPTIONS_H_
#define KVLN_CMDS_INSTALLER_OPTIONS_H_

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvln::installer {

// One declared option: a text option takes a value; a flag is "true" when
// given alone ("-name"), or takes "true" or "false" after an equals sign.
struct OptionSpec {
  std::string name;
  std::string default_value;
  std::string help;
  bool flag = false;
};

struct ParsedOptions {
  // The value of each declared option, by name.
  std::map<std::string, std::string, std::less<>> values;
  // The value of the declared option `name` ("" for a name never declared).
  const std::string& Value(std::string_view name) const;
  // The declared options that the arguments gave, whatever their value: a
  // value equal to the default is still a choice.
  std::set<std::string, std::less<>> given;
  bool Given(std::string_view name) const { return given.find(name) != given.end(); }
  // Set when the program must end instead of running: its exit status, the
  // parser's message naming the option (empty after a request for help) and
  // the usage listing. Outside text in the message is escaped
  // (EscapeControlBytes); both are otherwise shown as the lines they are.
  bool exit = false;
  int exit_status = 0;
  std::string message;
  std::string usage;
};

// Parses `args` (without the program's own name): "-name value",
// "--name value", "-name=value" ("-name" alone for a flag); "--" may end
// them; a repeated option keeps its last value. An undeclared option, a
// missing value or an argument left over after the options (one that is not
// an option, or anything after "--": "unexpected argument: /S; options
// start with -, for example -silent", naming the first flag declared) ends
// with status 2, "h" or "help" (when not declared) with the usage and
// status 0.
ParsedOptions ParseOptions(const std::string& program, const std::vector<OptionSpec>& specs,
                           const std::vector<std::string>& args);

// The usage listing: a header naming the program, then each option with its
// help text and, where it has one, its default; lines end with "\n" and the
// help texts are indented with a tab. Defaults are escaped (they may come
// from the environment).
std::string Usage(const std::string& program, const std::vector<OptionSpec>& specs);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_OPTIONS_H_
