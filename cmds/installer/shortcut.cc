// The desktop shortcut phase.
#include <string>

#include "cmds/installer/run.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/mslnk/mslnk.h"

namespace kvln::installer {

Error shortcutPhase(Run& run) {
  auto desktop = run.env.desktop_folder ? run.env.desktop_folder() : DesktopFolder(run.env);
  if (!desktop.ok()) return Errorf("Failed to get desktop path: %w", desktop.error());
  // Whether the program is there is not checked: the link is written anyway.
  const std::string target = JoinPath({run.options.target, kBrowserProgram});
  const std::string shortcut = JoinPath({*desktop, kShortcutFile});
  // An existing shortcut is set aside until the run ends.
  if (Error err = run.transaction.WillWriteFile(shortcut)) {
    return Errorf("Failed to create lnk file: %w", err);
  }
  if (Error err = mslnk::LinkFile(target, shortcut); !err.ok()) {
    return Errorf("Failed to create lnk file: %w", err);
  }
  return Error();
}

}  // namespace kvln::installer
