// Where a run makes its changes on the user's machine: the install folder,
// the profile's two extensions and the checksum file, the desktop shortcut
// and the native messaging host's registry key. The transaction takes these
// as the only places a journal may name.
#ifndef KVLN_CMDS_INSTALLER_PLACES_H_
#define KVLN_CMDS_INSTALLER_PLACES_H_

#include <string>
#include <vector>

#include "cmds/installer/installer.h"
#include "libs/base/error.h"

namespace kvln::installer {

struct Places {
  // The install folder, absolute.
  std::string target;
  // The profile folder (roaming application data, "kvln-ai-browser") and
  // what the run puts into its extensions folder, as the previous run left
  // them: the autologin extension, the AI extension and its checksum file.
  std::string profile;
  std::string autologin;
  std::string ai_extension;
  std::string checksum;
  // The desktop shortcut; "" when the desktop cannot be found, and then
  // `desktop_error` says why (the shortcut phase reports it).
  std::string shortcut;
  Error desktop_error;
  // The programs menu entry; "" when its folder cannot be found, and then
  // `start_menu_error` says why.
  std::string start_menu_entry;
  Error start_menu_error;
  // The native messaging host's key under HKEY_CURRENT_USER.
  std::string host_key;
  // The installer's kept copy and, beside it, the record of the install
  // folder (records.h) and the earlier version's list, which names no
  // folder; "" when local application data is unknown.
  std::string kept_installer;
  std::string installed_list;
  std::string legacy_list;
  // The entry among the user's installed programs, under HKEY_CURRENT_USER.
  std::string uninstall_key;

  // Every file or folder the run may replace, set aside or delete.
  std::vector<std::string> Replaceable() const;
  // The folders whose missing levels the run may create: the install
  // folder's parent, the profile's extensions folder, the kept installer's
  // folder and the programs menu folder.
  std::vector<std::string> CreatableParents() const;
};

// The places of a run replacing `target` for the user of `env`.
Places PlacesFor(const Environment& env, const std::string& target);

// What a run's journal records of `places` beside the install folder.
RecordedPlaces RecordOf(const Places& places);
// `places` (of the present environment) with those a journal recorded in
// their stead, so that a journal is finished where its run worked. Each
// recorded place must be a full path that ends in our own name where a run
// puts it (the product folder, the shortcut's and the menu entry's file
// names, the kept installer in its folder, a record beside it); otherwise
// the error names it.
Result<Places> WithRecordedPlaces(Places places, const RecordedPlaces& recorded);

// The folder of the installer's own state (its lock, its journal and its
// log): the product folder in the user's state folder; "" when the
// environment names none.
std::string InstallerStateFolder(const Environment& env);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_PLACES_H_
