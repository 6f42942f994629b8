// The entry among the user's installed programs, and what a run keeps so
// that the installation can be removed: a copy of the installer and the list
// of the files the package installed.
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/records.h"
#include "cmds/installer/run.h"
#include "cmds/installer/uninstall.h"
#include "libs/base/ascii.h"
#include "libs/base/path.h"
#include "libs/platform/env.h"
#include "libs/platform/file_version.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {
namespace {

// Depth of the deepest folder whose files are still listed, counting the target itself as 0.
// Folders found inside a folder at depth 256 are passed over without an error, so their files
// never reach the record.
constexpr int kMostDepth = 256;

// "20240131": the local date, as the entry's InstallDate.
std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  // The run's main thread alone asks for the time.
  const std::tm* local = std::localtime(&now);
  // Eight digits and the terminator fit with room to spare. If the date cannot be formed the
  // result is "", and InstallDate is then written empty rather than failing the run.
  char text[16] = "";
  if (local == nullptr || std::strftime(text, sizeof(text), "%Y%m%d", local) == 0) return "";
  return text;
}

// The running installer's own file.
Result<std::string> ProgramFile(const Environment& env) {
  return env.program_file ? env.program_file() : ExecutablePath();
}

// Keeps a copy of the running installer, unless it is that copy.
Error KeepInstaller(Run& run) {
  const std::string& kept = run.places.kept_installer;
  // IsRunningProgram is also false when `kept` does not exist yet, as on a first install, so the
  // copy goes ahead. If the running program cannot be located, ProgramFile fails again on the next
  // line and that error is returned.
  if (IsRunningProgram(run.env, kept)) return Error();
  KVLN_ASSIGN_OR_RETURN(const std::string program, ProgramFile(run.env));
  KVLN_ASSIGN_OR_RETURN(const std::string bytes, fs::ReadFile(program));
  return run.transaction.ReplaceFile(
      kept, [&](const std::string& beside) { return WriteNewFile(beside, bytes, 0755); });
}

// Writes the install folder's record of `files`. The earlier version's
// list, which named no folder, described the one the entry names: when that
// is this folder (or no entry is left), the record replaces it.
Error KeepRecord(Run& run, const std::vector<InstalledFile>& files) {
  const Places& places = run.places;
  KVLN_ASSIGN_OR_RETURN(const std::string text, EncodeRecord(run.options.target, files));
  KVLN_RETURN_IF_ERROR(run.transaction.ReplaceFile(
      places.installed_list,
      [&](const std::string& beside) { return WriteNewFile(beside, text, 0644); }));
  // Read before uninstallEntryPhase rewrites InstallLocation, so this is still the folder of the
  // previous run. Were the entry written first, it would name this run's target and the test below
  // would always pass. Example: the entry names A and this run installs B, so the earlier list,
  // which describes A, stays.
  const std::string entry_target = RecordedTarget();
  if (entry_target.empty() || SameFolder(entry_target, run.options.target)) {
    return run.transaction.SetAside(places.legacy_list);
  }
  return Error();
}

}  // namespace

Error WriteNewFile(const std::string& path, std::string_view data, uint32_t mode) {
  KVLN_ASSIGN_OR_RETURN(fs::File file, fs::CreateNew(path, mode));
  KVLN_RETURN_IF_ERROR(file.Write(data.data(), data.size()));
  KVLN_RETURN_IF_ERROR(file.Sync());
  return file.Close();
}

// Compares the identity of the files, not the spelling of their paths. Any failure, including a
// missing file at `path`, counts as "not the running program".
bool IsRunningProgram(const Environment& env, const std::string& path) {
  Result<std::string> program = ProgramFile(env);
  if (!program.ok()) return false;
  Result<fs::FileId> running = fs::IdentityOf(*program);
  Result<fs::FileId> there = fs::IdentityOf(path);
  return running.ok() && there.ok() && *running == *there;
}

// Walks with an explicit stack instead of recursion. It reports no errors: a folder that cannot be
// read is skipped, and a target that cannot be resolved gives an empty list.
std::vector<InstalledFile> ListInstalledFiles(const std::string& target) {
  std::vector<InstalledFile> files;
  const Result<std::string> root_final = fs::FinalPath(target);
  if (!root_final.ok()) return files;
  struct Pending {
    std::string relative;
    int depth;
  };
  std::vector<Pending> pending = {{"", 0}};
  while (!pending.empty()) {
    const Pending folder = std::move(pending.back());
    // Taking the newest folder first makes the walk depth-first: with a.exe, x/ and y/ read in
    // that order, a.exe is listed, then all of y/, then all of x/.
    pending.pop_back();
    const std::string path = folder.relative.empty() ? target : JoinPath({target, folder.relative});
    // Checked before the folder is read, against the target's resolved path, so nothing outside is
    // listed. The target itself needs no check.
    if (!folder.relative.empty() && !fs::CheckFolderInside(path, *root_final).ok()) continue;
    Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(path);
    if (!entries.ok()) continue;
    for (const fs::DirEntry& entry : *entries) {
      // For a folder this drops everything below it too, since it is never pushed.
      if (!IsRecordableName(entry.name)) continue;
      const std::string relative =
          folder.relative.empty() ? entry.name : folder.relative + "/" + entry.name;
      if (entry.type == fs::FileType::kDirectory && folder.depth < kMostDepth) {
        pending.push_back({relative, folder.depth + 1});
      } else if (entry.type == fs::FileType::kRegular) {
        Result<fs::FileInfo> info = fs::Lstat(JoinPath({path, entry.name}));
        if (info.ok()) files.push_back({relative, info->size});
      }
    }
  }
  return files;
}

// The same eleven names that UninstallEntryValues writes. Keep the two in step: a value added only
// there would be unknown to callers of this list.
std::vector<std::string> UninstallEntryValueNames() {
  return {
      "DisplayName",     "DisplayVersion",       "Publisher",     "InstallLocation", "DisplayIcon",
      "UninstallString", "QuietUninstallString", "EstimatedSize", "InstallDate",     "NoModify",
      "NoRepair"};
}

std::vector<std::pair<std::string, registry::Value>> UninstallEntryValues(
    const std::string& target, const std::string& kept, const std::vector<InstalledFile>& files) {
  using registry::Value;
  const std::string program = JoinPath({target, kBrowserProgram});
  uint64_t bytes = 0;
  for (const InstalledFile& file : files) bytes += file.size;
  // Rounds up to whole KiB: 0 bytes give 0, 1 byte gives 1, 1024 give 1 and 1025 give 2. The next
  // line caps the result, because the registry value holds 32 bits.
  const uint64_t kibibytes = (bytes + 1023) / 1024;
  const uint32_t size = kibibytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kibibytes);
  // The quotes keep a path with spaces together as one argument.
  const std::string uninstall = "\"" + kept + "\" -uninstall";
  return {
      {"DisplayName", Value::String(kDisplayName)},
      {"DisplayVersion", Value::String(ProgramFileVersion(program).value_or(kVersion))},
      {"Publisher", Value::String(kPublisher)},
      {"InstallLocation", Value::String(target)},
      {"DisplayIcon", Value::String(program)},
      {"UninstallString", Value::String(uninstall)},
      {"QuietUninstallString", Value::String(uninstall + " -silent")},
      {"EstimatedSize", Value::Dword(size)},
      {"InstallDate", Value::String(LocalDate())},
      {"NoModify", Value::Dword(1)},
      {"NoRepair", Value::Dword(1)},
  };
}

// Keeps the installer and the record before the entry that points to them is registered. The
// changes go through the run's transaction, and the first failure ends the phase with its step
// named in the error.
Error uninstallEntryPhase(Run& run) {
  const Places& places = run.places;
  if (places.kept_installer.empty()) {
    return Error(
        "Failed to keep the installer: the user's local application data folder is not set");
  }
  Error kept = run.transaction.MakeDirs(ParentPath(places.kept_installer));
  if (kept.ok()) kept = KeepInstaller(run);
  // An Error converts to true when it holds a failure, so this covers both MakeDirs and
  // KeepInstaller.
  if (kept) return Errorf("Failed to keep the installer: %w", kept);
  const std::string& target = run.options.target;
  // Read from the disk, so whatever lies in the target at this moment is recorded as installed.
  // The same list feeds the record and EstimatedSize.
  const std::vector<InstalledFile> files = ListInstalledFiles(target);
  if (Error err = KeepRecord(run, files)) {
    return Errorf("Failed to keep the list of installed files: %w", err);
  }
  Result<registry::Key> key = run.transaction.CreateRegistryKey(places.uninstall_key);
  if (!key.ok()) return Errorf("Failed to register the uninstall entry: %w", key.error());
  // The scope takes over the open key, and the loop below writes through the reference it returns.
  registry::Key& kept_key = run.scope.Keep(std::move(key).value());
  for (const auto& [name, value] : UninstallEntryValues(target, places.kept_installer, files)) {
    if (Error err = run.transaction.SetRegistryValue(kept_key, places.uninstall_key, name, value)) {
      return Errorf("Failed to register the uninstall entry: %w", err);
    }
  }
  return Error();
}

}  // namespace kvln::installer
