// The user's folders as the installer finds them on each platform.
#ifndef KVLN_CMDS_INSTALLER_USER_FOLDERS_H_
#define KVLN_CMDS_INSTALLER_USER_FOLDERS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmds/installer/installer.h"

namespace kvln::installer {

// Local application data: LOCALAPPDATA on Windows; on the native build
// $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share. May be "".
std::string LocalAppDataFolder(const Environment& env);
// Roaming application data: APPDATA on Windows; on the native build
// $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config. May be "".
std::string RoamingAppDataFolder(const Environment& env);
// Where the installer keeps its log: local application data on Windows; on
// the native build $XDG_STATE_HOME, else $HOME/.local/state. May be "".
std::string StateFolder(const Environment& env);
// The user's home folder (USERPROFILE, or HOME). May be "".
std::string HomeFolder(const Environment& env);
// The folders a target must never be nor hold, each with what it is for a
// message: home and both application-data folders from the environment; on
// Windows the shell's known folders of the user (profile, desktop,
// documents, downloads, pictures, music, videos, favorites, links, saved
// games, contacts, searches, application data, the cloud folder); on the
// native build each XDG user directory as user-dirs.dirs names it, else
// its default below home (Desktop, Documents, Downloads, Music, Pictures,
// Public, Templates, Videos), and the home's .config, .local, .cache, .ssh
// and .gnupg.
std::vector<std::pair<std::string, std::string>> ProtectedFolders(const Environment& env);
// The current user's desktop folder. Windows: the shell's known folder
// FOLDERID_Desktop (so a redirected desktop is followed); fails with the
// system's error for the shell's result. Native build: XDG_DESKTOP_DIR from
// user-dirs.dirs in $XDG_CONFIG_HOME (else $HOME/.config), "$HOME" expanded,
// else $HOME/Desktop; fails when neither gives a path. The folder itself is
// not checked. Main thread only (the shell may start COM helpers).
Result<std::string> DesktopFolder(const Environment& env);
// True when two paths name the same place by the file system's rule for
// letter case (Windows ignores it, POSIX does not).
bool SamePathText(std::string_view a, std::string_view b);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_USER_FOLDERS_H_
