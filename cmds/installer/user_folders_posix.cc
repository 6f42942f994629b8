#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"

namespace kvln::installer {
namespace {

// `variable` when set, else `fallback` under the home folder.
std::string VariableOrHome(const Environment& env, const char* variable, const char* xdg_variable,
                           const char* below_home) {
  if (std::string value = env.getenv(variable); !value.empty()) return value;
  if (std::string value = env.getenv(xdg_variable); !value.empty()) return value;
  const std::string home = env.getenv("HOME");
  return home.empty() ? std::string() : JoinPath({home, below_home});
}

}  // namespace

std::string LocalAppDataFolder(const Environment& env) {
  return VariableOrHome(env, kLocalAppDataVariable, "XDG_DATA_HOME", ".local/share");
}

std::string RoamingAppDataFolder(const Environment& env) {
  return VariableOrHome(env, kRoamingAppDataVariable, "XDG_CONFIG_HOME", ".config");
}

std::string HomeFolder(const Environment& env) { return env.getenv("HOME"); }

std::vector<std::pair<std::string, std::string>> ProtectedFolders(const Environment& env) {
  return {
      {"the home folder", HomeFolder(env)},
      {"the local application-data folder", LocalAppDataFolder(env)},
      {"the roaming application-data folder", RoamingAppDataFolder(env)},
  };
}

bool SamePathText(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kvln::installer
