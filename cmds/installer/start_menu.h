// The browser's entry in the user's Start menu (Windows) or applications
// menu (the XDG applications folder natively).
#ifndef KVLN_CMDS_INSTALLER_START_MENU_H_
#define KVLN_CMDS_INSTALLER_START_MENU_H_

#include <string>

#include "cmds/installer/installer.h"
#include "libs/base/error.h"

namespace kvln::installer {

// The entry's file name: "KVAD AI Browser.lnk" on Windows,
// "kvln-ai-browser.desktop" natively.
extern const char kStartMenuEntryFile[];

// The folder of the user's programs menu. Windows: the shell's known folder
// FOLDERID_Programs, failing with the system's error. Natively:
// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications; fails
// when neither is set. The folder itself is not checked. Main thread only.
Result<std::string> StartMenuFolder(const Environment& env);

// The bytes of the entry that starts `program`: a shell link (Windows) or a
// desktop entry whose Exec line quotes the program as the desktop entry
// rules ask. Fails when `program` cannot be put into one.
Result<std::string> StartMenuEntryBytes(const std::string& program);

// The bytes of the desktop shortcut a run writes for `program` (shortcut.cc).
Result<std::string> ShortcutBytes(const std::string& program);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_START_MENU_H_
