#include "cmds/installer/target.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/transfer_figures.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/base/utf8.h"
#include "libs/platform/file_users.h"
#include "libs/platform/fs.h"

namespace kvln::installer {
namespace {

// True when `path` is `folder` or lies below it (both final paths).
bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  if (SamePathText(path, folder)) return true;
  if (path.size() <= folder.size() || !SamePathText(path.substr(0, folder.size()), folder)) {
    return false;
  }
  return IsPathSeparator(path[folder.size()]) || IsPathSeparator(folder.back());
}

// What the package puts in place that tells an installation of ours: a
// real one has all of them.
std::vector<std::string> InstallationMarks(const std::string& folder) {
  return {JoinPath({folder, kBrowserProgram}),
          JoinPath({folder, kExtensionsFolder, kHostManifestFile})};
}

bool IsRegularFile(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  return info.ok() && info->type == fs::FileType::kRegular;
}

// What `path` names, whatever its spelling: the final path of its nearest
// existing folder, with the missing rest of it after that.
Result<std::string> Identity(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(std::string rest, fs::AbsolutePath(path));
  std::vector<std::string> missing;
  for (;;) {
    Result<std::string> final_path = fs::FinalPath(rest);
    if (final_path.ok()) {
      std::string identity = *final_path;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        identity = JoinPath({identity, *it});
      }
      return identity;
    }
    if (!HasCode(final_path.error(), ErrorCode::kNotFound)) return final_path.error();
    const std::string parent = ParentPath(rest);
    if (parent == rest) return final_path.error();
    missing.push_back(LastElement(rest));
    rest = parent;
  }
}

// The nearest existing folder at or above `path`, for volume queries.
std::string ExistingAncestor(std::string path) {
  while (!fs::Stat(path).ok()) {
    const std::string parent = ParentPath(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

// Calls `visit` with the path of each regular file below `folder` until it
// returns false. Walked without recursion, so depth cannot exhaust the
// stack; folders that cannot be listed, and folders that lead outside
// `folder` (links, or what Wine shows as a folder for a host link), are
// passed over.
void ForEachRegularFile(const std::string& folder,
                        const std::function<bool(const std::string&)>& visit) {
  const Result<std::string> root_final = fs::FinalPath(folder);
  if (!root_final.ok()) return;
  std::vector<std::string> pending = {folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    if (dir != folder && !fs::CheckFolderInside(dir, *root_final).ok()) continue;
    Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(dir);
    if (!entries.ok()) continue;
    for (const fs::DirEntry& entry : *entries) {
      std::string child = JoinPath({dir, entry.name});
      if (entry.type == fs::FileType::kDirectory) {
        pending.push_back(std::move(child));
      } else if (entry.type == fs::FileType::kRegular && !visit(child)) {
        return;
      }
    }
  }
}

// Room taken by each entry's record in its folder, whatever its size: about
// a file record of NTFS, more than an inode and a name of ext4 take.
constexpr uint64_t kEntryRecordAllowance = 1024;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

std::vector<std::string> FilesIn(const std::string& folder) {
  // Asking about every file of a large tree costs little next to the
  // failure; a bound keeps a pathological tree from making it slow.
  constexpr size_t kMostFiles = 20000;
  std::vector<std::string> files;
  ForEachRegularFile(folder, [&](const std::string& file) {
    files.push_back(file);
    return files.size() < kMostFiles;
  });
  return files;
}

Error DescribeMoveFailure(const std::string& target, const Error& err) {
  const std::vector<FileUser> users = ProgramsUsing(FilesIn(target));
  if (users.empty()) return err;
  return Error(InUseMessage(target, users), err);
}

std::string InUseBoxText(const std::vector<FileUser>& users) {
  // Each program once, in the order the system named them.
  std::vector<std::pair<std::string, int>> programs;
  for (const FileUser& user : users) {
    auto it = std::find_if(programs.begin(), programs.end(),
                           [&](const auto& program) { return program.first == user.name; });
    if (it == programs.end()) {
      programs.emplace_back(user.name, 1);
    } else {
      ++it->second;
    }
  }
  std::string names;
  for (const auto& [name, processes] : programs) {
    if (!names.empty()) names += ", ";
    names += name;
    if (processes > 1) names += " (" + std::to_string(processes) + " processes)";
  }
  if (names.empty()) names = "another program";
  return "KVAD AI Browser cannot replace files in use by: " + names +
         ". Close them, then press Retry.";
}

Error RetryWhileInUse(const Environment& env, const std::string& where,
                      const std::function<std::vector<std::string>()>& files,
                      const std::function<Error()>& step) {
  for (;;) {
    Error err = step();
    const bool held = HasCode(err, ErrorCode::kBusy);
    if (!held && !HasCode(err, ErrorCode::kPermission)) return err;
    const std::vector<FileUser> users = ProgramsUsing(files());
    // Denied with no program to close: a box asking for one would only
    // come back.
    if (!held && users.empty()) {
      return Errorf(
          "%w; no program is using %s: it is read-only or this user may not change it, and "
          "trying again cannot help",
          err, where);
    }
    const std::string text = InUseBoxText(users);
    Result<bool> retry = env.toolkit->RetryBox(text, title);
    if (!retry.ok()) {
      if (users.empty() || err.message().find(InUseMessage(where, users)) != std::string::npos) {
        return err;
      }
      return Errorf("%s: %w", InUseMessage(where, users), err);
    }
    if (!*retry) {
      env.log->Note("the user cancelled: " + text);
      return Errorf("%s: %w", text, CanceledError());
    }
    env.log->Note("the user asked to retry: " + text);
  }
}

Error CheckProgramPathLength(const std::string& target) {
  const std::string program = JoinPath({target, kBrowserProgram});
  const size_t length = Utf16FromUtf8(program).size();
  if (length <= kMostProgramPath) return Error();
  return Errorf(
      "refusing to install into %s: the browser program's path would be %d characters long, "
      "and a shortcut can start one of at most %d; choose an install folder at least %d "
      "characters shorter",
      target, length, kMostProgramPath, length - kMostProgramPath);
}

bool IsDotOrEmptyTarget(std::string_view target) {
  if (target.empty()) return true;
  size_t end = target.size();
  while (end > 0 && IsPathSeparator(target[end - 1])) --end;
  if (end == 0) return false;  // a root: refused as one
  size_t start = end;
  while (start > 0 && !IsPathSeparator(target[start - 1])) --start;
  const std::string_view last = target.substr(start, end - start);
  // "C:." is the working folder of drive C.
  return last == "." || (last.size() == 3 && last[1] == ':' && last[2] == '.');
}

std::string InUseMessage(const std::string& target, const std::vector<FileUser>& users) {
  std::string names;
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) names += i + 1 == users.size() ? " and " : ", ";
    names += users[i].name + " (process " + std::to_string(users[i].process_id) + ")";
  }
  return names + (users.size() == 1 ? " is" : " are") + " using " + target + "; close " +
         (users.size() == 1 ? "it" : "them") + " and run the installer again";
}

Error CheckNotUsersFolder(const Environment& env, const std::string& target) {
  Result<std::string> identity = Identity(target);
  if (!identity.ok()) return identity.error();
  if (ParentPath(*identity) == *identity) {
    return Errorf("refusing to remove %s: it is the root of a volume", target);
  }
  for (const auto& [what, folder] : ProtectedFolders(env)) {
    if (folder.empty()) continue;
    // A folder that cannot be told apart is refused rather than passed over.
    Result<std::string> kept = Identity(folder);
    if (!kept.ok()) {
      return Errorf("refusing to remove %s: cannot tell whether it is or holds %s %s: %w", target,
                    what, folder, kept.error());
    }
    if (IsSameOrBelow(*kept, *identity)) {
      return Errorf("refusing to remove %s: it is or holds %s %s", target, what, *kept);
    }
  }
  return Error();
}

Error CheckReplaceableTarget(const Environment& env, const std::string& target) {
  if (IsDotOrEmptyTarget(target)) {
    return Errorf(
        "refusing to remove \"%s\": it names whatever folder the installer was started in; "
        "give the install folder's full path",
        target);
  }
  KVLN_RETURN_IF_ERROR(CheckNotUsersFolder(env, target));
  Result<fs::FileInfo> info = fs::Lstat(target);
  if (!info.ok()) {
    if (HasCode(info.error(), ErrorCode::kNotFound)) return Error();  // nothing to remove
    return info.error();
  }
  Result<fs::FileInfo> followed = fs::Stat(target);
  if (!followed.ok()) return followed.error();
  if (!followed->is_dir()) {
    return Errorf(
        "refusing to remove %s: it is a file, not a KVAD AI Browser installation; choose an "
        "empty or new folder",
        target);
  }
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(target);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) return Error();
  if (IsInstallation(target)) return Error();
  return Errorf(
      "refusing to remove %s: it is not a KVAD AI Browser installation (it holds %s); choose an "
      "empty or new folder",
      target, entries->front().name);
}

bool IsInstallation(const std::string& folder) {
  const std::vector<std::string> marks = InstallationMarks(folder);
  return std::all_of(marks.begin(), marks.end(), IsRegularFile);
}

uint64_t RoomFor(const std::vector<zip::Entry>& entries, uint64_t unit) {
  if (unit == 0) unit = 1;
  uint64_t total = 0;
  for (const zip::Entry& entry : entries) {
    const bool folder = !entry.name.empty() && entry.name.back() == '/';
    // A folder takes a unit of its own; a file its size in whole units.
    const uint64_t units =
        folder ? 1 : entry.uncompressed_size / unit + (entry.uncompressed_size % unit != 0 ? 1 : 0);
    const uint64_t bytes = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
    total = SaturatingAdd(SaturatingAdd(total, bytes), kEntryRecordAllowance);
  }
  return total;
}

Error CheckRoomFor(const Environment& env, const std::string& target,
                   const std::vector<zip::Entry>& entries) {
  const std::string volume = ExistingAncestor(target);
  Result<uint64_t> free_space = env.free_space ? env.free_space(volume) : fs::FreeSpace(volume);
  if (!free_space.ok()) return Error();  // unknown: let the writes tell
  Result<uint64_t> unit = fs::AllocationUnit(volume);
  const uint64_t needed = RoomFor(entries, unit.ok() ? *unit : 4096);
  if (needed <= *free_space) return Error();
  const bool previous = fs::Stat(target).ok();
  return Errorf(
      "Not enough disk space to unpack the package: it needs %s in %s%s, and the drive has %s "
      "free; free %s and run the installer again",
      SizeFigure(needed), target,
      previous ? " beside the previous installation, which is kept until the new one is whole" : "",
      SizeFigure(*free_space), SizeFigure(needed - *free_space));
}

}  // namespace kvln::installer
