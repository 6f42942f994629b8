#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"

namespace kvln::installer {
namespace {

// The XDG variable `name` when it holds an absolute path; a relative one is
// ignored, as the XDG rules say: it would name another folder from every
// working folder (and give each its own lock and journal).
std::string XdgVariable(const Environment& env, const char* name) {
  std::string value = env.getenv(name);
  return !value.empty() && value[0] == '/' ? value : std::string();
}

// `variable` when set, else `fallback` under the home folder.
std::string VariableOrHome(const Environment& env, const char* variable, const char* xdg_variable,
                           const char* below_home) {
  if (std::string value = env.getenv(variable); !value.empty()) return value;
  if (std::string value = XdgVariable(env, xdg_variable); !value.empty()) return value;
  const std::string home = env.getenv("HOME");
  return home.empty() ? std::string() : JoinPath({home, below_home});
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The value of `name` in a user-dirs.dirs file: lines of the form
// NAME="$HOME/Folder" or NAME="/absolute/folder", with backslash escapes and
// blanks allowed around the "=" (as the desktop libraries read it).
// Other forms are not taken. Empty when absent.
std::string UserDirsValue(std::string_view content, std::string_view name,
                          const std::string& home) {
  std::string found;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    line = SkipBlanks(line);
    if (line.substr(0, name.size()) != name) continue;
    line.remove_prefix(name.size());
    line = SkipBlanks(line);
    if (line.empty() || line[0] != '=') continue;
    line = SkipBlanks(line.substr(1));
    if (line.empty() || line[0] != '"') continue;
    std::string value;
    bool closed = false;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      if (home.empty()) continue;
      value = value.size() == 5 ? home : JoinPath({home, value.substr(6)});
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = value;  // the last assignment wins, as when the shell sources it
  }
  return found;
}

}  // namespace

std::string LocalAppDataFolder(const Environment& env) {
  return VariableOrHome(env, kLocalAppDataVariable, "XDG_DATA_HOME", ".local/share");
}

std::string StateFolder(const Environment& env) {
  if (std::string value = XdgVariable(env, "XDG_STATE_HOME"); !value.empty()) return value;
  const std::string home = env.getenv("HOME");
  return home.empty() ? std::string() : JoinPath({home, ".local/state"});
}

std::string RoamingAppDataFolder(const Environment& env) {
  return VariableOrHome(env, kRoamingAppDataVariable, "XDG_CONFIG_HOME", ".config");
}

std::string HomeFolder(const Environment& env) { return env.getenv("HOME"); }

namespace {

// The content of user-dirs.dirs in $XDG_CONFIG_HOME (else $HOME/.config);
// "" when there is none.
std::string UserDirsContent(const Environment& env) {
  const std::string home = env.getenv("HOME");
  std::string config = XdgVariable(env, "XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = JoinPath({home, ".config"});
  if (config.empty()) return "";
  // A missing or unreadable file means the defaults.
  Result<std::string> content = fs::ReadFile(JoinPath({config, "user-dirs.dirs"}));
  return content.ok() ? *content : std::string();
}

// The XDG user directories, each with the folder below home it is when
// user-dirs.dirs does not name it.
constexpr std::pair<const char*, const char*> kUserDirs[] = {
    {"XDG_DESKTOP_DIR", "Desktop"},     {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_DOWNLOAD_DIR", "Downloads"},  {"XDG_MUSIC_DIR", "Music"},
    {"XDG_PICTURES_DIR", "Pictures"},   {"XDG_PUBLICSHARE_DIR", "Public"},
    {"XDG_TEMPLATES_DIR", "Templates"}, {"XDG_VIDEOS_DIR", "Videos"},
};

// The user directory `name` as the user-dirs.dirs `content` gives it, else
// `below_home` under `home`; "" when neither gives a folder.
std::string UserDir(std::string_view content, std::string_view name, const char* below_home,
                    const std::string& home) {
  std::string folder = UserDirsValue(content, name, home);
  if (folder.empty() && !home.empty()) folder = JoinPath({home, below_home});
  return folder;
}

}  // namespace

Result<std::string> DesktopFolder(const Environment& env) {
  const auto& [name, below_home] = kUserDirs[0];
  std::string desktop = UserDir(UserDirsContent(env), name, below_home, env.getenv("HOME"));
  if (desktop.empty()) {
    return Error("neither XDG_DESKTOP_DIR nor HOME names a folder", Error(), ErrorCode::kNotFound);
  }
  return desktop;
}

std::vector<std::pair<std::string, std::string>> ProtectedFolders(const Environment& env) {
  const std::string home = HomeFolder(env);
  std::vector<std::pair<std::string, std::string>> folders = {
      {"the home folder", home},
      {"the local application-data folder", LocalAppDataFolder(env)},
      {"the roaming application-data folder", RoamingAppDataFolder(env)},
  };
  if (!home.empty()) {
    for (const char* below : {".config", ".local", ".cache", ".ssh", ".gnupg"}) {
      folders.push_back({"the user folder", JoinPath({home, below})});
    }
  }
  const std::string content = UserDirsContent(env);
  for (const auto& [name, below_home] : kUserDirs) {
    std::string folder = UserDir(content, name, below_home, home);
    if (!folder.empty()) folders.push_back({"the user folder", std::move(folder)});
  }
  return folders;
}

bool SamePathText(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kvln::installer
