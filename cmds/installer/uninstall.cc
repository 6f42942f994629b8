// The removal (-uninstall): what a run put in place goes, as one
// transaction; what the user made stays.
#include "cmds/installer/uninstall.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/places.h"
#include "cmds/installer/run.h"
#include "cmds/installer/self_removal.h"
#include "cmds/installer/start_menu.h"
#include "cmds/installer/target.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/base/quote.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {
namespace {

constexpr char kQuestion[] =
    "Remove KVAD AI Browser and its extensions? Your browsing data is kept.";
constexpr char kRemovingText[] = "Removing KVAD AI Browser...";
// Deeper folders than this in the install folder are kept whole: the
// package makes none, and the sorting below recurses.
constexpr int kMostDepth = 64;
// A shortcut of ours is a few hundred bytes.
constexpr size_t kShortcutMost = 64 << 10;
// The final box names at most this many of the kept paths.
constexpr size_t kMostKeptShown = 10;

// The installed files by path and size; a file of the same path whose size
// differs is the user's (it was replaced or changed).
// Sorted, for a binary search.
using Listed = std::vector<std::pair<std::string, uint64_t>>;

// The install folder's content sorted: what to set aside (a folder whole
// when all of it is ours) and what to keep, relative to the install folder.
struct Sorted {
  std::vector<std::string> ours;
  std::vector<std::string> kept;
};

// Sorts what lies in `folder` (`relative` below the install folder, whose
// final path is `root_final`) into `out`; true when all of it is ours, and
// then the caller sets aside the folder whole. `listed` null: every regular
// file is ours (an installation made before the list was kept). Links, and
// folders leading outside the install folder, are never ours.
bool SortFolder(const std::string& folder, const std::string& relative, const Listed* listed,
                const std::string& root_final, int depth, Sorted& out) {
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries.ok()) {
    out.kept.push_back(relative);
    return false;
  }
  std::vector<std::string> ours;
  bool all_ours = true;
  const auto keep = [&](const std::string& path) {
    out.kept.push_back(path);
    all_ours = false;
  };
  for (const fs::DirEntry& entry : *entries) {
    const std::string path = JoinPath({folder, entry.name});
    const std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.type == fs::FileType::kRegular) {
      Result<fs::FileInfo> info = fs::Lstat(path);
      if (info.ok() && (listed == nullptr || std::binary_search(listed->begin(), listed->end(),
                                                                std::make_pair(rel, info->size)))) {
        ours.push_back(path);
      } else {
        keep(rel);
      }
    } else if (entry.type == fs::FileType::kDirectory && depth < kMostDepth &&
               fs::CheckFolderInside(path, root_final).ok()) {
      Sorted below;
      if (SortFolder(path, rel, listed, root_final, depth + 1, below)) {
        ours.push_back(path);
      } else {
        all_ours = false;
        out.ours.insert(out.ours.end(), below.ours.begin(), below.ours.end());
        out.kept.insert(out.kept.end(), below.kept.begin(), below.kept.end());
      }
    } else {
      keep(rel);
    }
  }
  if (!all_ours) out.ours.insert(out.ours.end(), ours.begin(), ours.end());
  return all_ours;
}

// The installed files as the install kept them; null when it kept no list.
Result<std::unique_ptr<Listed>> ReadListed(const std::string& list_path) {
  Result<fs::File> opened = fs::OpenExistingRegular(list_path);
  if (!opened.ok()) {
    if (HasCode(opened.error(), ErrorCode::kNotFound)) return std::unique_ptr<Listed>();
    return opened.error();
  }
  KVLN_ASSIGN_OR_RETURN(const std::string text, fs::ReadUpTo(*opened, kInstalledListMost + 1));
  if (text.size() > kInstalledListMost)
    return Errorf("%s is larger than a list of ours", list_path);
  Result<std::vector<InstalledFile>> files = ParseInstalledFiles(text);
  if (!files.ok()) return Errorf("%s: %w", list_path, files.error());
  auto listed = std::make_unique<Listed>();
  for (const InstalledFile& file : *files) listed->emplace_back(file.path, file.size);
  std::sort(listed->begin(), listed->end());
  return listed;
}

// Whether the install folder is there to be removed: false when it is
// missing or empty; an error when it is not an installation of ours.
Result<bool> HasInstallation(const Environment& env, const std::string& target) {
  if (IsDotOrEmptyTarget(target)) {
    return Errorf("refusing to remove \"%s\": give the install folder's full path", target);
  }
  KVLN_RETURN_IF_ERROR(CheckNotUsersFolder(env, target));
  Result<fs::FileInfo> info = fs::Lstat(target);
  if (!info.ok()) {
    if (HasCode(info.error(), ErrorCode::kNotFound)) return false;
    return info.error();
  }
  if (info->is_dir()) {
    KVLN_ASSIGN_OR_RETURN(const std::vector<fs::DirEntry> entries, fs::ReadDir(target));
    if (entries.empty()) return false;
  }
  if (info->is_dir() && IsInstallation(target)) return true;
  return Errorf("refusing to remove %s: it is not a KVAD AI Browser installation", target);
}

// True when the file at `path` holds `ours`, what a run writes there: a
// shortcut that leads elsewhere is the user's.
bool HoldsOurs(const std::string& path, const Result<std::string>& ours) {
  if (path.empty() || !ours.ok()) return false;
  Result<fs::File> opened = fs::OpenExistingRegular(path);
  if (!opened.ok()) return false;
  Result<std::string> bytes = fs::ReadUpTo(*opened, kShortcutMost);
  return bytes.ok() && *bytes == *ours;
}

// Sets aside `path`, asking the user to close the programs that hold it
// where a box can ask (the browser still running).
Error SetAsideInUse(Run& run, const std::string& path) {
  return RetryWhileInUse(
      run.env, path, [&] { return FilesIn(path); }, [&] { return run.transaction.SetAside(path); });
}

// Sets aside what the package put into the install folder, and tells what
// is kept.
Error RemoveInstalledFiles(Run& run, Removal& removal) {
  const std::string& target = run.options.target;
  KVLN_ASSIGN_OR_RETURN(const std::unique_ptr<Listed> listed,
                        ReadListed(run.places.installed_list));
  KVLN_ASSIGN_OR_RETURN(const std::string root_final, fs::FinalPath(target));
  Sorted sorted;
  if (SortFolder(target, "", listed.get(), root_final, 0, sorted)) sorted.ours = {target};
  for (const std::string& path : sorted.ours) {
    if (Error err = SetAsideInUse(run, path)) return DescribeMoveFailure(target, err);
  }
  removal.kept = std::move(sorted.kept);
  return Error();
}

// What the removal's steps work with.
struct Removing {
  Run& run;
  Removal& removal;
  // The install folder holds an installation to remove.
  bool installed_here;
};

Error RemoveBrowser(Removing& removing) {
  if (!removing.installed_here) return Error();
  if (Error err = RemoveInstalledFiles(removing.run, removing.removal)) {
    return Errorf("Failed to remove the browser: %w", err);
  }
  return Error();
}

Error RemoveExtensions(Removing& removing) {
  const Places& places = removing.run.places;
  for (const std::string* path : {&places.autologin, &places.ai_extension, &places.checksum}) {
    if (Error err = removing.run.transaction.SetAside(*path)) {
      return Errorf("Failed to remove extension: %w", err);
    }
  }
  return Error();
}

Error UnregisterHost(Removing& removing) {
  if (Error err = removing.run.transaction.DeleteRegistryValue(removing.run.places.host_key, "")) {
    return Errorf("Failed to unregister the native messaging host: %w", err);
  }
  return Error();
}

// The desktop shortcut and the programs menu entry, when they are ours.
Error RemoveShortcuts(Removing& removing) {
  Run& run = removing.run;
  const std::string program = JoinPath({run.options.target, kBrowserProgram});
  const std::string& shortcut = run.places.shortcut;
  if (HoldsOurs(shortcut, ShortcutBytes(program))) {
    if (Error err = SetAsideInUse(run, shortcut))
      return Errorf("Failed to remove lnk file: %w", err);
  }
  const std::string& entry = run.places.start_menu_entry;
  if (HoldsOurs(entry, StartMenuEntryBytes(program))) {
    if (Error err = SetAsideInUse(run, entry)) {
      return Errorf("Failed to remove the start menu entry: %w", err);
    }
  }
  return Error();
}

Error RemoveEntry(Removing& removing) {
  Run& run = removing.run;
  const Places& places = run.places;
  for (const std::string& name : UninstallEntryValueNames()) {
    if (Error err = run.transaction.DeleteRegistryValue(places.uninstall_key, name)) {
      return Errorf("Failed to remove the uninstall entry: %w", err);
    }
  }
  for (const std::string* path : {&places.installed_list, &places.kept_installer}) {
    // The running copy goes once the removal is final (uninstallMain).
    if (path->empty() || IsRunningProgram(run.env, *path)) continue;
    if (Error err = run.transaction.SetAside(*path)) {
      return Errorf("Failed to remove the kept installer: %w", err);
    }
  }
  return Error();
}

// The removal's steps after the question, in order; each a few changes of
// the transaction.
constexpr Error (*kRemovalSteps[])(Removing&) = {RemoveBrowser, RemoveExtensions, UnregisterHost,
                                                 RemoveShortcuts, RemoveEntry};

// Checks that there is an installation, asks, then runs the steps with a
// progress dialog; its Cancel undoes what was done.
Error RemoveInstallation(Run& run, Removal& removal) {
  const Environment& env = run.env;
  KVLN_ASSIGN_OR_RETURN(const bool registered, registry::KeyExists(run.places.uninstall_key));
  Result<bool> installed_here = HasInstallation(env, run.options.target);
  if (!installed_here.ok()) return installed_here.error();
  if (!registered && !*installed_here) return NotInstalledError();

  Result<bool> yes = env.toolkit->YesNoBox(kQuestion, title);
  if (!yes.ok()) {
    return Errorf("Failed to ask before removing: %w; run with -silent to remove without asking",
                  yes.error());
  }
  if (!*yes) {
    env.log->Note("the user declined the removal");
    return Errorf("Removal declined: %w", CanceledError());
  }

  Removing removing{run, removal, *installed_here};
  constexpr int64_t kSteps = std::size(kRemovalSteps);
  dialog::ProgressDialog* shown = nullptr;
  if (Result<std::unique_ptr<dialog::ProgressDialog>> opened =
          env.toolkit->OpenProgress(title, kSteps);
      opened.ok()) {
    run.dialogs.push_back(std::move(opened).value());
    shown = run.dialogs.back().get();
    static_cast<void>(shown->SetText(kRemovingText));
  }
  for (int64_t i = 0; i < kSteps; ++i) {
    KVLN_RETURN_IF_ERROR(kRemovalSteps[i](removing));
    if (shown == nullptr) continue;
    if (Error err = shown->SetValue(i + 1); Is(err, CanceledError())) {
      return Errorf("Removal canceled: %w", err);
    }
  }
  if (shown != nullptr) static_cast<void>(shown->Close());
  return Error();
}

// Removes `folder` and the folders above it while they are empty, up to
// but not including `stop`; nothing when `folder` does not lie below `stop`.
void RemoveEmptyFoldersBelow(std::string folder, const std::string& stop) {
  if (stop.empty()) return;
  std::vector<std::string> levels;
  for (std::string path = CleanPath(folder);; path = ParentPath(path)) {
    if (SamePathText(path, CleanPath(stop))) break;
    if (ParentPath(path) == path) return;  // not below `stop`
    levels.push_back(path);
  }
  for (const std::string& level : levels) {
    if (Error err = fs::Remove(level); err && !HasCode(err, ErrorCode::kNotFound)) return;
  }
}

// Removes the registry key `key` and the keys above it while they are
// empty, up to but not including "Software".
void RemoveEmptyKeys(std::string key) {
  while (key.find('\\') != std::string::npos) {
    if (!registry::RemoveKeyIfEmpty(key).ok()) return;
    Result<bool> left = registry::KeyExists(key);
    if (!left.ok() || *left) return;
    key.resize(key.rfind('\\'));
  }
}

// What the removal leaves empty above our own places goes too; a folder or
// key that holds anything else stays, and a failure changes nothing of the
// outcome.
void RemoveEmptyLevels(const Environment& env, const Places& places) {
  const std::string local = LocalAppDataFolder(env);
  const std::string roaming = RoamingAppDataFolder(env);
  RemoveEmptyFoldersBelow(ParentPath(places.target), local);
  RemoveEmptyFoldersBelow(ParentPath(places.autologin), roaming);
  if (!places.start_menu_entry.empty()) {
    RemoveEmptyFoldersBelow(ParentPath(places.start_menu_entry), HomeFolder(env));
  }
  if (!places.kept_installer.empty()) {
    RemoveEmptyFoldersBelow(ParentPath(places.kept_installer), local);
  }
  RemoveEmptyKeys(places.host_key);
  RemoveEmptyKeys(places.uninstall_key);
}

}  // namespace

const Error& NotInstalledError() {
  static const Error kNotInstalled("KVAD AI Browser is not installed");
  return kNotInstalled;
}

std::string RecordedTarget() {
  Result<std::optional<registry::Value>> location =
      registry::ReadValue(kUninstallKey, "InstallLocation");
  if (!location.ok() || !location->has_value() ||
      (*location)->type != registry::Value::Type::kString) {
    return "";
  }
  const std::string& target = (*location)->text;
  // Taken only as a full path: a relative one would be taken against
  // whatever folder this run was started in.
  Result<std::string> absolute = fs::AbsolutePath(target);
  if (target.empty() || !absolute.ok() || *absolute != target) return "";
  return target;
}

Error uninstallMain(const Environment& env, const RunOptions& options, OpenDialogs& dialogs,
                    Removal& removal) {
  removal.target = options.target;
  const Places places = PlacesFor(env, options.target);
  const bool from_kept_copy =
      !places.kept_installer.empty() && IsRunningProgram(env, places.kept_installer);
  KVLN_RETURN_IF_ERROR(RunTransaction(env, options, dialogs,
                                      [&](Run& run) { return RemoveInstallation(run, removal); }));
  if (from_kept_copy) {
    if (Error err = RemoveRunningProgram(places.kept_installer)) {
      env.log->Note("the kept installer stays for a later run to delete: " + err.message());
    }
  }
  RemoveEmptyLevels(env, places);
  return Error();
}

std::string RemovedText(const Removal& removal) {
  std::string text = "KVAD AI Browser was removed.";
  if (removal.kept.empty()) return text;
  // Names a user chose may hold control bytes: they are shown escaped.
  text += "\n\nKept in " + EscapeControlBytes(removal.target) +
          ", as the installation did not put them there:";
  for (size_t i = 0; i < removal.kept.size() && i < kMostKeptShown; ++i) {
    text += "\n" + EscapeControlBytes(removal.kept[i]);
  }
  if (removal.kept.size() > kMostKeptShown) {
    text += "\n... and " + std::to_string(removal.kept.size() - kMostKeptShown) + " more";
  }
  return text;
}

}  // namespace kvln::installer
