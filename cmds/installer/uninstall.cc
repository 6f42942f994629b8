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
#include "cmds/installer/records.h"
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
// then the caller sets aside the folder whole. Links, and folders leading
// outside the install folder, are never ours.
bool SortFolder(const std::string& folder, const std::string& relative, const Listed& listed,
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
      if (info.ok() &&
          std::binary_search(listed.begin(), listed.end(), std::make_pair(rel, info->size))) {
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

// What both marks of an installation prove ours when the folder has no
// record: the browser program, the host program and the host manifest, at
// their present sizes.
Listed MarkedFiles(const std::string& target) {
  Listed listed;
  for (const std::string& relative :
       {std::string(kBrowserProgram), std::string(kHostProgram),
        std::string(kExtensionsFolder) + "/" + kHostManifestFile}) {
    Result<fs::FileInfo> info = fs::Lstat(JoinPath({target, relative}));
    if (info.ok() && info->type == fs::FileType::kRegular) listed.emplace_back(relative, info->size);
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

// The files the install folder's record lists, sorted; none (nullopt) when
// the folder has no record. The earlier version's list counts as the
// record of the folder the entry names.
Result<std::optional<Listed>> ReadListed(const Places& places, bool entry_names_target) {
  Result<InstallRecord> record = ReadRecord(places.installed_list, places.target);
  if (!record.ok() && HasCode(record.error(), ErrorCode::kNotFound) && entry_names_target &&
      !places.legacy_list.empty()) {
    record = ReadRecord(places.legacy_list, places.target, /*legacy=*/true);
  }
  if (!record.ok()) {
    if (HasCode(record.error(), ErrorCode::kNotFound)) return std::optional<Listed>();
    return record.error();
  }
  Listed listed;
  for (const InstalledFile& file : record->files) listed.emplace_back(file.path, file.size);
  std::sort(listed.begin(), listed.end());
  return std::optional<Listed>(std::move(listed));
}

// Whether the install folder is there to be removed: false when it is
// missing or empty; an error when it is neither an installation of ours nor
// a folder with a record (one whose programs a scanner took away).
Result<bool> HasInstallation(const Environment& env, const std::string& target,
                             bool has_record) {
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
  if (info->is_dir() && (has_record || IsInstallation(target))) return true;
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

// What the removal's steps work with.
struct Removing {
  Run& run;
  Removal& removal;
  // The install folder holds an installation to remove.
  bool installed_here;
  // The files of the install folder that are ours, sorted.
  Listed listed;
  // The install folder as the entry among installed programs names it, when
  // it names this one; else "".
  std::string entry_target;
  // The host's registration names this install folder.
  bool host_registered_here;
};

// Sets aside what the package put into the install folder, and tells what
// is kept.
Error RemoveInstalledFiles(Removing& removing) {
  Run& run = removing.run;
  const std::string& target = run.options.target;
  KVLN_ASSIGN_OR_RETURN(const std::string root_final, fs::FinalPath(target));
  Sorted sorted;
  if (SortFolder(target, "", removing.listed, root_final, 0, sorted)) {
    if (Error err = SetAsideInUse(run, target)) return DescribeMoveFailure(target, err);
  } else if (Error err = RetryWhileInUse(
                 run.env, target, [&] { return FilesIn(target); },
                 [&] { return run.transaction.SetAsideAll(target, sorted.ours); })) {
    return DescribeMoveFailure(target, err);
  }
  removing.removal.kept = std::move(sorted.kept);
  return Error();
}

Error RemoveBrowser(Removing& removing) {
  if (!removing.installed_here) return Error();
  if (Error err = RemoveInstalledFiles(removing)) {
    return Errorf("Failed to remove the browser: %w", err);
  }
  return Error();
}

Error RemoveExtensions(Removing& removing) {
  if (!removing.removal.shared_pieces) return Error();
  const Places& places = removing.run.places;
  for (const std::string* path : {&places.autologin, &places.ai_extension, &places.checksum}) {
    if (Error err = removing.run.transaction.SetAside(*path)) {
      return Errorf("Failed to remove extension: %w", err);
    }
  }
  return Error();
}

// The install folder whose host manifest the registration names; "" when
// there is none.
std::string HostRegisteredFolder(const std::string& host_key) {
  Result<std::optional<registry::Value>> manifest = registry::ReadValue(host_key, "");
  if (!manifest.ok() || !manifest->has_value() ||
      (*manifest)->type != registry::Value::Type::kString || (*manifest)->text.empty()) {
    return "";
  }
  // "<folder>/extensions/<manifest>".
  return ParentPath(ParentPath(CleanPath((*manifest)->text)));
}

// The host's registration, when it names this install folder: one that
// names another belongs to that installation.
Error UnregisterHost(Removing& removing) {
  const Places& places = removing.run.places;
  if (!removing.host_registered_here) return Error();
  if (Error err = removing.run.transaction.DeleteRegistryValue(places.host_key, "")) {
    return Errorf("Failed to unregister the native messaging host: %w", err);
  }
  return Error();
}

// True when the file at `path` is a shortcut of ours, as `make` writes one,
// to the browser program of the install folder in any of its spellings.
bool LeadsToTarget(const Removing& removing, const std::string& path,
                   Result<std::string> (*make)(const std::string& program)) {
  const std::string& target = removing.run.options.target;
  std::vector<std::string> spellings = {target};
  if (!removing.entry_target.empty()) spellings.push_back(removing.entry_target);
  if (Result<std::string> final_path = fs::FinalPath(target); final_path.ok()) {
    spellings.push_back(*final_path);
  }
  for (const std::string& folder : spellings) {
    if (HoldsOurs(path, make(JoinPath({folder, kBrowserProgram})))) return true;
  }
  return false;
}

// The desktop shortcut and the programs menu entry, when they are ours and
// lead to this install folder.
Error RemoveShortcuts(Removing& removing) {
  Run& run = removing.run;
  const std::string& shortcut = run.places.shortcut;
  if (LeadsToTarget(removing, shortcut, ShortcutBytes)) {
    if (Error err = SetAsideInUse(run, shortcut))
      return Errorf("Failed to remove lnk file: %w", err);
  }
  const std::string& entry = run.places.start_menu_entry;
  if (LeadsToTarget(removing, entry, StartMenuEntryBytes)) {
    if (Error err = SetAsideInUse(run, entry)) {
      return Errorf("Failed to remove the start menu entry: %w", err);
    }
  }
  return Error();
}

// The install folder's record; and the entry, the earlier version's list and
// the kept installer when they are this installation's.
Error RemoveEntry(Removing& removing) {
  Run& run = removing.run;
  const Places& places = run.places;
  if (Error err = run.transaction.SetAside(places.installed_list)) {
    return Errorf("Failed to remove the list of installed files: %w", err);
  }
  if (!removing.removal.shared_pieces) return Error();
  for (const std::string& name : UninstallEntryValueNames()) {
    if (Error err = run.transaction.DeleteRegistryValue(places.uninstall_key, name)) {
      return Errorf("Failed to remove the uninstall entry: %w", err);
    }
  }
  for (const std::string* path : {&places.legacy_list, &places.kept_installer}) {
    if (path->empty()) continue;
    Error err = IsRunningProgram(run.env, *path) ? RemoveRunningProgram(run, *path)
                                                 : run.transaction.SetAside(*path);
    if (err) return Errorf("Failed to remove the kept installer: %w", err);
  }
  return Error();
}

// Records the levels from `folder` up to, not including, `stop` for removal
// once they are left empty; nothing when `folder` does not lie below `stop`.
Error RemoveEmptyFoldersBelow(Transaction& transaction, const std::string& folder,
                              const std::string& stop) {
  if (stop.empty()) return Error();
  std::vector<std::string> levels;
  for (std::string path = CleanPath(folder);; path = ParentPath(path)) {
    if (SamePathText(path, CleanPath(stop))) break;
    if (ParentPath(path) == path) return Error();  // not below `stop`
    levels.push_back(path);
  }
  for (const std::string& level : levels) {
    KVLN_RETURN_IF_ERROR(transaction.RemoveFolderIfEmpty(level));
  }
  return Error();
}

// The registry key `key` and the keys above it, up to but not including
// "Software", for removal once they are left empty.
Error RemoveEmptyKeys(Transaction& transaction, std::string key) {
  while (key.find('\\') != std::string::npos) {
    KVLN_RETURN_IF_ERROR(transaction.RemoveKeyIfEmpty(key));
    key.resize(key.rfind('\\'));
  }
  return Error();
}

// What the removal leaves empty above our own places goes too, once it is
// final; a folder or key that holds anything else stays.
Error RemoveEmptyLevels(Removing& removing) {
  const Environment& env = removing.run.env;
  const Places& places = removing.run.places;
  Transaction& transaction = removing.run.transaction;
  const std::string local = LocalAppDataFolder(env);
  const std::string roaming = RoamingAppDataFolder(env);
  KVLN_RETURN_IF_ERROR(RemoveEmptyFoldersBelow(transaction, ParentPath(places.target), local));
  KVLN_RETURN_IF_ERROR(
      RemoveEmptyFoldersBelow(transaction, ParentPath(places.autologin), roaming));
  if (!places.start_menu_entry.empty()) {
    KVLN_RETURN_IF_ERROR(RemoveEmptyFoldersBelow(
        transaction, ParentPath(places.start_menu_entry), HomeFolder(env)));
  }
  if (!places.kept_installer.empty()) {
    KVLN_RETURN_IF_ERROR(
        RemoveEmptyFoldersBelow(transaction, ParentPath(places.kept_installer), local));
  }
  KVLN_RETURN_IF_ERROR(RemoveEmptyKeys(transaction, places.host_key));
  return RemoveEmptyKeys(transaction, places.uninstall_key);
}

// The removal's steps after the question, in order; each a few changes of
// the transaction.
constexpr Error (*kRemovalSteps[])(Removing&) = {RemoveBrowser,   RemoveExtensions,
                                                 UnregisterHost,  RemoveShortcuts,
                                                 RemoveEntry,     RemoveEmptyLevels};

// Checks that there is an installation, asks, then runs the steps with a
// progress dialog; its Cancel undoes what was done.
Error RemoveInstallation(Run& run, Removal& removal) {
  const Environment& env = run.env;
  const std::string& target = run.options.target;
  KVLN_ASSIGN_OR_RETURN(const bool registered, registry::KeyExists(run.places.uninstall_key));
  // The entry, the extensions and the kept installer belong to the folder
  // the entry names: the last one installed. With no folder named, to the
  // one the host's registration names, or to any.
  const std::string recorded = RecordedTarget();
  const std::string entry_target = SameFolder(recorded, target) ? recorded : "";
  const std::string host_folder = HostRegisteredFolder(run.places.host_key);
  const bool host_registered_here = SameFolder(host_folder, target);
  removal.shared_pieces =
      !entry_target.empty() || (recorded.empty() && (host_folder.empty() || host_registered_here));
  KVLN_ASSIGN_OR_RETURN(std::optional<Listed> listed,
                        ReadListed(run.places, !entry_target.empty()));
  Result<bool> installed_here = HasInstallation(env, target, listed.has_value());
  if (!installed_here.ok()) return installed_here.error();
  if (!*installed_here && !(registered && removal.shared_pieces)) return NotInstalledError();
  if (!listed) {
    env.log->Note("no record of " + target + " is kept: only what its marks prove is removed");
    listed = MarkedFiles(target);
  }

  Result<bool> yes = env.toolkit->YesNoBox(kQuestion, title);
  if (!yes.ok()) {
    return Errorf("Failed to ask before removing: %w; run with -silent to remove without asking",
                  yes.error());
  }
  if (!*yes) {
    env.log->Note("the user declined the removal");
    return DeclinedError();
  }

  Removing removing{run, removal, *installed_here, std::move(*listed), entry_target,
                    host_registered_here};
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

}  // namespace

const Error& DeclinedError() {
  static const Error kDeclined("Removal declined", CanceledError());
  return kDeclined;
}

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
  return RunTransaction(env, options, dialogs,
                        [&](Run& run) { return RemoveInstallation(run, removal); });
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
