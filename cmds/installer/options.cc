/*
 * Turns an argument list into option values, or into an exit status with a message and the usage
 * text. The values start as the declared defaults and are overwritten as the arguments are read
 * from left to right. The first argument that cannot be accepted ends the parse with a fresh
 * result, which holds none of the values read so far.
 */
#include "cmds/installer/options.h"

#include <optional>

#include "libs/base/quote.h"

namespace kvln::installer {
namespace {

ParsedOptions Fail(const std::string& program, const std::vector<OptionSpec>& specs,
                   const std::string& message) {
  ParsedOptions out;
  out.exit = true;
  out.exit_status = 2;
  out.message = message;
  out.usage = Usage(program, specs);
  return out;
}

// The failure for an argument left over after the options: what an
// administrator used to other installers types (`/S`) must not be dropped
// silently, nor the options after it.
ParsedOptions LeftOver(const std::string& program, const std::vector<OptionSpec>& specs,
                       const std::string& arg) {
  // With no flag declared the hint names the first option, and with no options at all the word
  // "name".
  std::string example = specs.empty() ? std::string("name") : specs.front().name;
  for (const OptionSpec& spec : specs) {
    if (spec.flag) {
      example = spec.name;
      break;
    }
  }
  // An empty argument would be invisible in the message, so it shows as a pair of quotes.
  const std::string shown = arg.empty() ? std::string("\"\"") : EscapeControlBytes(arg);
  return Fail(program, specs,
              "unexpected argument: " + shown + "; options start with -, for example -" + example);
}

const OptionSpec* FindSpec(const std::vector<OptionSpec>& specs, std::string_view name) {
  for (const OptionSpec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

const std::string& ParsedOptions::Value(std::string_view name) const {
  // The result is a reference, so the fallback must outlive the call.
  static const std::string kUndeclared;
  auto it = values.find(name);
  return it == values.end() ? kUndeclared : it->second;
}

std::string Usage(const std::string& program, const std::vector<OptionSpec>& specs) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionSpec& spec : specs) {
    out += "  -" + spec.name + (spec.flag ? "" : " string") + "\n    \t" + spec.help;
    if (!spec.flag && !spec.default_value.empty()) {
      out += " (default \"" + EscapeControlBytes(spec.default_value) + "\")";
    }
    out += "\n";
  }
  return out;
}

ParsedOptions ParseOptions(const std::string& program, const std::vector<OptionSpec>& specs,
                           const std::vector<std::string>& args) {
  ParsedOptions out;
  for (const OptionSpec& spec : specs) out.values[spec.name] = spec.default_value;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return LeftOver(program, specs, args[i + 1]);
      break;
    }
    // A lone "-" carries no name and counts as left over.
    if (arg.size() < 2 || arg[0] != '-') return LeftOver(program, specs, arg);
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string name = arg.substr(dashes);
    // "---url" leaves "-url" here, and "--" followed by "=x" leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, specs, "bad option syntax: " + EscapeControlBytes(arg));
    }
    std::optional<std::string> value;
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const OptionSpec* spec = FindSpec(specs, name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        out.exit = true;
        out.exit_status = 0;
        out.usage = Usage(program, specs);
        return out;
      }
      return Fail(program, specs, "option provided but not defined: -" + EscapeControlBytes(name));
    }
    if (spec->flag) {
      // A flag never takes the next argument, so in "-quiet false" the word "false" is refused as
      // left over.
      if (!value) value = "true";
      if (*value != "true" && *value != "false") {
        return Fail(program, specs,
                    "invalid boolean value \"" + EscapeControlBytes(*value) + "\" for -" + name);
      }
    } else if (!value) {
      if (i + 1 == args.size()) return Fail(program, specs, "option needs an argument: -" + name);
      // Taken as it stands, even when it is "--" or starts with a dash; the increment keeps the
      // loop from reading it again as an option.
      value = args[++i];
    }
    out.values[name] = *value;
    out.given.insert(name);
  }
  return out;
}

}  // namespace kvln::installer
