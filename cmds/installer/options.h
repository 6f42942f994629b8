// The installer's command-line options and their parser.
#ifndef KVLN_CMDS_INSTALLER_OPTIONS_H_
#define KVLN_CMDS_INSTALLER_OPTIONS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvln::installer {

// One declared text option.
struct OptionSpec {
  std::string name;
  std::string default_value;
  std::string help;
};

struct ParsedOptions {
  // The value of each declared option, by name.
  std::map<std::string, std::string, std::less<>> values;
  // The value of the declared option `name` ("" for a name never declared).
  const std::string& Value(std::string_view name) const;
  // Set when the program must end instead of running: its exit status and
  // what goes to standard error (the message, the usage listing).
  bool exit = false;
  int exit_status = 0;
  std::string error_output;
};

// Parses `args` (without the program's own name): "-name value",
// "--name value", "-name=value"; parsing stops at the first argument that is
// not an option, or after "--"; a repeated option keeps its last value. An
// undeclared option or a missing value ends with status 2, "h" or "help"
// (when not declared) with the usage and status 0.
ParsedOptions ParseOptions(const std::string& program, const std::vector<OptionSpec>& specs,
                           const std::vector<std::string>& args);

// The usage listing: a header naming the program, then each option with its
// help text and, where it has one, its default.
std::string Usage(const std::string& program, const std::vector<OptionSpec>& specs);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_OPTIONS_H_
