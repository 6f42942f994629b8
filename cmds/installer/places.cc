/*
 * Works out where an installation's pieces live, either afresh from the environment and the target
 * folder or from the places an earlier run recorded. Both ways go through the same two setters, so
 * the paths derived from the profile folder and from the kept installer stay in step with them. An
 * optional place that is unknown is an empty string, and the lists built from the places leave it
 * out.
 */
#include "cmds/installer/places.h"

#include <string>
#include <vector>

#include "cmds/installer/records.h"
#include "cmds/installer/start_menu.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"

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

// The profile's places below the profile folder `profile`.
void SetProfilePlaces(Places& places, const std::string& profile) {
  places.profile = profile;
  places.autologin = JoinPath({profile, kProfileExtensions, kAutologinFolder});
  places.ai_extension = JoinPath({profile, kProfileExtensions, kAiExtensionFolder});
  places.checksum = JoinPath({profile, kProfileExtensions, kAiExtensionChecksumFile});
}

// The kept installer at `kept` and the lists beside it.
void SetKeptPlaces(Places& places, const std::string& kept, const std::string& record) {
  places.kept_installer = kept;
  places.installed_list = record;
  // Derived rather than recorded. Without a kept installer there is no folder to derive it from,
  // so it stays empty too.
  places.legacy_list = kept.empty() ? "" : JoinPath({ParentPath(kept), kLegacyListFile});
}

// No error when `path` is "" (where `may_be_empty`) or a full path whose
// last element is `name`.
Error CheckRecordedPlace(const std::string& path, std::string_view name, bool may_be_empty,
                         const char* what) {
  if (path.empty() && may_be_empty) return Error();
  // A path must equal its own absolute form, so a relative one, or one that AbsolutePath would
  // rewrite, is refused. The last element is compared by SamePathText instead, and an empty `name`
  // skips that comparison.
  Result<std::string> absolute = fs::AbsolutePath(path);
  if (path.empty() || !absolute.ok() || *absolute != path ||
      (!name.empty() && !SamePathText(LastElement(path), name))) {
    return Errorf("its %s %s is not one the installer uses", what, path);
  }
  return Error();
}

}  // namespace

// The values are matched to the fields by position, so their order must follow the declaration of
// RecordedPlaces. The extension folders, the checksum and the legacy list are left out because
// WithRecordedPlaces derives them again.
RecordedPlaces RecordOf(const Places& places) {
  return {places.profile, places.shortcut, places.start_menu_entry, places.kept_installer,
          places.installed_list};
}

// Replaces the profile, shortcut, menu and kept installer places with the recorded ones, and keeps
// the target and the keys as passed in. Only the profile folder is required. All checks come
// before the first assignment, and `places` is a copy, so a refused record changes nothing for the
// caller.
Result<Places> WithRecordedPlaces(Places places, const RecordedPlaces& recorded) {
  KVLN_RETURN_IF_ERROR(
      CheckRecordedPlace(recorded.profile, kProductFolder, false, "profile folder"));
  KVLN_RETURN_IF_ERROR(CheckRecordedPlace(recorded.shortcut, kShortcutFile, true, "shortcut"));
  KVLN_RETURN_IF_ERROR(CheckRecordedPlace(recorded.start_menu_entry, kStartMenuEntryFile, true,
                                          "programs menu entry"));
  KVLN_RETURN_IF_ERROR(
      CheckRecordedPlace(recorded.kept_installer, kKeptInstallerFile, true, "kept installer"));
  // The file name alone is not enough: its folder must carry the expected name as well, since the
  // legacy list's path is built from that folder.
  if (!recorded.kept_installer.empty() &&
      !SamePathText(LastElement(ParentPath(recorded.kept_installer)), kKeptInstallerFolder)) {
    return Errorf("its kept installer %s is not one the installer uses", recorded.kept_installer);
  }
  KVLN_RETURN_IF_ERROR(CheckRecordedPlace(recorded.installed_list, "", true, "record"));
  // A record must lie in the kept installer's own folder, so one without a kept installer is
  // refused. A kept installer without a record passes.
  if (!recorded.installed_list.empty() &&
      (recorded.kept_installer.empty() ||
       !SamePathText(ParentPath(recorded.installed_list), ParentPath(recorded.kept_installer)) ||
       !IsRecordFileName(LastElement(recorded.installed_list)))) {
    return Errorf("its record %s is not one the installer uses", recorded.installed_list);
  }
  SetProfilePlaces(places, recorded.profile);
  places.shortcut = recorded.shortcut;
  places.start_menu_entry = recorded.start_menu_entry;
  SetKeptPlaces(places, recorded.kept_installer, recorded.installed_list);
  return places;
}

// The target and the three profile places are listed unconditionally; the others only when they
// are known.
std::vector<std::string> Places::Replaceable() const {
  std::vector<std::string> places = {target, autologin, ai_extension, checksum};
  for (const std::string* place :
       {&shortcut, &start_menu_entry, &kept_installer, &installed_list, &legacy_list}) {
    if (!place->empty()) places.push_back(*place);
  }
  return places;
}

std::vector<std::string> Places::CreatableParents() const {
  // The parent of `autologin` is the parent of `ai_extension` and `checksum` too, so one entry
  // serves all three. The shortcut's parent, the desktop, is not listed.
  std::vector<std::string> parents = {ParentPath(target), ParentPath(autologin)};
  for (const std::string* place : {&kept_installer, &start_menu_entry}) {
    if (!place->empty()) parents.push_back(ParentPath(*place));
  }
  return parents;
}

// A folder function set in `env` takes precedence over the built-in lookup. A desktop or menu
// folder that cannot be found does not fail the call: its place stays empty and the error is
// stored for the caller.
Places PlacesFor(const Environment& env, const std::string& target) {
  Places places;
  places.target = CleanPath(target);
  SetProfilePlaces(places, JoinPath({RoamingAppDataFolder(env), kProductFolder}));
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
  // Without a local data folder the kept installer and both lists stay empty.
  if (const std::string local = LocalAppDataFolder(env); !local.empty()) {
    const std::string kept = JoinPath({local, kProductFolder, kKeptInstallerFolder});
    // Another spelling of the folder keeps the record it has.
    std::string record = FindRecord(kept, places.target);
    // With no record found, the name is derived from the cleaned target, the same text that the
    // search was given.
    if (record.empty()) record = JoinPath({kept, RecordFileName(places.target)});
    SetKeptPlaces(places, JoinPath({kept, kKeptInstallerFile}), record);
  }
  places.uninstall_key = kUninstallKey;
  return places;
}

std::string InstallerStateFolder(const Environment& env) {
  const std::string folder = StateFolder(env);
  // An unknown state folder is passed on as an empty string; joining it would hide from the caller
  // that it is unknown.
  return folder.empty() ? std::string() : JoinPath({folder, kProductFolder});
}

}  // namespace kvln::installer
