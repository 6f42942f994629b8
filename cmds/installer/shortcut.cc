// The desktop shortcut phase.
#include <string>
#include <vector>

#include "cmds/installer/run.h"
#include "cmds/installer/target.h"
#include "libs/base/path.h"
#include "libs/mslnk/mslnk.h"

namespace kvln::installer {

Error shortcutPhase(Run& run) {
  if (run.places.shortcut.empty()) {
    return Errorf("Failed to get desktop path: %w", run.places.desktop_error);
  }
  // Whether the program is there is not checked: the link is written anyway.
  const std::string target = JoinPath({run.options.target, kBrowserProgram});
  // Written beside and put in place; an existing shortcut is set aside
  // until the run ends. One that a program holds (a file manager's
  // preview) is asked about as the browser's files are.
  const std::string& shortcut = run.places.shortcut;
  if (Error err = RetryWhileInUse(
          run.env, shortcut, [&] { return std::vector<std::string>{shortcut}; },
          [&] {
            return run.transaction.ReplaceFile(shortcut, [&](const std::string& beside) {
              return mslnk::LinkFile(target, beside);
            });
          })) {
    return Errorf("Failed to create lnk file: %w", err);
  }
  return Error();
}

}  // namespace kvln::installer
