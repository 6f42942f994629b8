#include "cmds/installer/places.h"

#include <string>
#include <vector>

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
  if (!shortcut.empty()) places.push_back(shortcut);
  return places;
}

std::vector<std::string> Places::CreatableParents() const {
  return {ParentPath(target), ParentPath(autologin)};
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
  places.host_key = kNativeMessagingKey;
  return places;
}

std::string InstallerStateFolder(const Environment& env) {
  const std::string folder = StateFolder(env);
  return folder.empty() ? std::string() : JoinPath({folder, kProductFolder});
}

}  // namespace kvln::installer
