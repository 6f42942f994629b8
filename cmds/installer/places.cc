#include "cmds/installer/places.h"

#include <string>
#include <vector>

#include "cmds/installer/start_menu.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"

namespace kvln::installer {
namespace {

// The profile's extensions folder as earlier runs named it. Windows
// compares names without regard to case, so "extensions" there is the
// folder that the copy creates as "Extensions"; elsewhere the copy's
// spelling is used throughout, or the removals would miss what earlier
// runs installed.
#ifdef _WIN32
constexpr const char* kProfileExtensions = kExtensionsFolder;
#else
constexpr const char* kProfileExtensions = kProfileExtensionsFolder;
#endif

}  // namespace

std::vector<std::string> Places::Replaceable() const {
  std::vector<std::string> places = {target, autologin, ai_extension, checksum};
  for (const std::string* place :
       {&shortcut, &start_menu_entry, &kept_installer, &installed_list}) {
    if (!place->empty()) places.push_back(*place);
  }
  return places;
}

std::vector<std::string> Places::CreatableParents() const {
  std::vector<std::string> parents = {ParentPath(target), ParentPath(autologin)};
  for (const std::string* place : {&kept_installer, &start_menu_entry}) {
    if (!place->empty()) parents.push_back(ParentPath(*place));
  }
  return parents;
}

Places PlacesFor(const Environment& env, const std::string& target) {
  Places places;
  places.target = CleanPath(target);
  places.profile = JoinPath({RoamingAppDataFolder(env), kProductFolder});
  places.autologin = JoinPath({places.profile, kProfileExtensions, kAutologinFolder});
  places.ai_extension = JoinPath({places.profile, kProfileExtensions, kAiExtensionFolder});
  places.checksum = JoinPath({places.profile, kProfileExtensions, kAiExtensionChecksumFile});
  Result<std::string> desktop = env.desktop_folder ? env.desktop_folder() : DesktopFolder(env);
  if (desktop.ok()) {
    places.shortcut = JoinPath({*desktop, kShortcutFile});
  } else {
    places.desktop_error = desktop.error();
  }
  Result<std::string> menu = env.start_menu_folder ? env.start_menu_folder() : StartMenuFolder(env);
  if (menu.ok()) {
    places.start_menu_entry = JoinPath({*menu, kStartMenuEntryFile});
  } else {
    places.start_menu_error = menu.error();
  }
  places.host_key = kNativeMessagingKey;
  if (const std::string local = LocalAppDataFolder(env); !local.empty()) {
    const std::string kept = JoinPath({local, kProductFolder, kKeptInstallerFolder});
    places.kept_installer = JoinPath({kept, kKeptInstallerFile});
    places.installed_list = JoinPath({kept, kInstalledFilesList});
  }
  places.uninstall_key = kUninstallKey;
  return places;
}

std::string InstallerStateFolder(const Environment& env) {
  const std::string folder = StateFolder(env);
  return folder.empty() ? std::string() : JoinPath({folder, kProductFolder});
}

}  // namespace kvln::installer
