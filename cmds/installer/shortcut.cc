// The shortcut phase: the browser's shortcut on the desktop and its entry
// in the programs menu.
#include <functional>
#include <string>
#include <vector>

#include "cmds/installer/run.h"
#include "cmds/installer/start_menu.h"
#include "cmds/installer/target.h"
#include "libs/base/path.h"
#include "libs/mslnk/mslnk.h"

namespace kvln::installer {
namespace {

// Puts the file that `write` makes at `path`, beside it first; an existing
// one is set aside until the run ends. One that a program holds (a file
// manager's preview) is asked about as the browser's files are.
Error PutShortcut(Run& run, const std::string& path,
                  const std::function<Error(const std::string& beside)>& write) {
  return RetryWhileInUse(
      run.env, path, [&] { return std::vector<std::string>{path}; },
      [&] { return run.transaction.ReplaceFile(path, write); });
}

}  // namespace

Result<std::string> ShortcutBytes(const std::string& program) {
  KVLN_ASSIGN_OR_RETURN(const mslnk::ShellLink link, mslnk::LinkRecord(program));
  const std::vector<uint8_t> bytes = link.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

Error shortcutPhase(Run& run) {
  if (run.places.shortcut.empty()) {
    return Errorf("Failed to get desktop path: %w", run.places.desktop_error);
  }
  // Whether the program is there is not checked: the link is written anyway.
  const std::string target = JoinPath({run.options.target, kBrowserProgram});
  if (Error err = PutShortcut(run, run.places.shortcut, [&](const std::string& beside) {
        return mslnk::LinkFile(target, beside);
      })) {
    return Errorf("Failed to create lnk file: %w", err);
  }

  const std::string& entry = run.places.start_menu_entry;
  if (entry.empty()) {
    return Errorf("Failed to get start menu path: %w", run.places.start_menu_error);
  }
  Result<std::string> bytes = StartMenuEntryBytes(target);
  Error err = bytes.ok() ? run.transaction.MakeDirs(ParentPath(entry)) : bytes.error();
  if (err.ok()) {
    err = PutShortcut(
        run, entry, [&](const std::string& beside) { return WriteNewFile(beside, *bytes, 0644); });
  }
  if (err) return Errorf("Failed to create start menu entry: %w", err);
  return Error();
}

}  // namespace kvln::installer
