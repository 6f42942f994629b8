#include "cmds/installer/transaction.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/target.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {
namespace {

constexpr char kStagingMarker[] = ".kvln-new-";
constexpr char kJournalSuffix[] = ".kvln-journal";
constexpr uint32_t kDirMode = 0755;

// A new name of our own beside `path`: "<name><marker><16 hex>".
std::string SiblingName(const std::string& path, const char* marker) {
  return JoinPath(
      {ParentPath(CleanPath(path)), LastElement(path) + marker + fs::RandomNameSuffix()});
}

Change Made(Change::Kind kind, std::string path, std::string to = std::string()) {
  Change change;
  change.kind = kind;
  change.path = std::move(path);
  change.to = std::move(to);
  return change;
}

// Whether `path` exists; an error other than "not found" is passed on.
Result<bool> Present(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (info.ok()) return true;
  if (HasCode(info.error(), ErrorCode::kNotFound)) return false;
  return info.error();
}

// The registry key path's prefixes, shortest first ("A", "A\B", "A\B\C").
std::vector<std::string> KeyLevels(const std::string& key_path) {
  std::vector<std::string> levels;
  for (size_t i = 0; i <= key_path.size(); ++i) {
    if (i == key_path.size() || key_path[i] == '\\') levels.push_back(key_path.substr(0, i));
  }
  return levels;
}

// True when what is at `path` is itself there, not reached through a link
// that the system does not show as one: Wine shows a host link as the file
// or folder it leads to, and renaming or deleting it there moves or deletes
// what it leads to.
bool IsItself(const std::string& path) {
  Result<std::string> final_path = fs::FinalPath(path);
  Result<std::string> parent = fs::FinalPath(ParentPath(path));
  return final_path.ok() && parent.ok() &&
         SamePathText(*final_path, JoinPath({*parent, LastElement(path)}));
}

// Deletes what the run made or set aside at `path`: a link as a link, a
// folder with the tree removal (which never leaves the tree), a file only
// when it is itself there. Something else is not ours, and stays.
Error RemoveOurs(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info.ok()) return HasCode(info.error(), ErrorCode::kNotFound) ? Error() : info.error();
  if (info->is_dir()) return fs::RemoveTree(path);
  if (info->type == fs::FileType::kSymlink || IsItself(path)) return fs::Remove(path);
  return Error();
}

// Takes back a rename from `from` to `to`, whether or not it happened: when
// only `to` exists it goes back; when only `from` does (the run ended before
// the rename) or neither (already taken back and cleaned up), there is
// nothing to do.
Error UndoRename(const Change& change) {
  KVLN_ASSIGN_OR_RETURN(const bool from, Present(change.path));
  KVLN_ASSIGN_OR_RETURN(const bool to, Present(change.to));
  if (!to) return Error();
  if (from) return Errorf("both %s and %s exist", change.path, change.to);
  return fs::Rename(change.to, change.path);
}

Error UndoRegistryValue(const Change& change) {
  if (!change.had_value) return registry::DeleteDefaultValue(change.path);
  KVLN_ASSIGN_OR_RETURN(registry::Key key, registry::CreateCurrentUserKey(change.path));
  return key.SetDefaultValue(change.old_value);
}

// Undoes one change; fails with a message that says what is not restored
// and, where it applies, where the previous content is kept.
Error UndoChange(const Change& change) {
  Error err;
  switch (change.kind) {
    case Change::Kind::kMadeDir:
      err = fs::Remove(change.path);
      // Something that is not ours is in it: the folder stays, as it must.
      if (HasCode(err, ErrorCode::kNotFound) || HasCode(err, ErrorCode::kNotEmpty) ||
          HasCode(err, ErrorCode::kExists)) {
        err = Error();
      }
      if (err) return Errorf("could not remove the folder %s: %w", change.path, err);
      return Error();
    case Change::Kind::kCreated:
      err = RemoveOurs(change.path);
      if (err) return Errorf("could not delete %s: %w", change.path, err);
      return Error();
    case Change::Kind::kMoved:
      err = UndoRename(change);
      if (err) return Errorf("could not move %s back to %s: %w", change.to, change.path, err);
      return Error();
    case Change::Kind::kSetAside:
      err = UndoRename(change);
      if (err) {
        return Errorf("could not put back %s: %w; its previous content is kept in %s", change.path,
                      err, change.to);
      }
      return Error();
    case Change::Kind::kMadeKey:
      err = registry::RemoveKeyIfEmpty(change.path);
      if (err) return Errorf("could not remove the registry key %s: %w", change.path, err);
      return Error();
    case Change::Kind::kSetValue:
      err = UndoRegistryValue(change);
      if (err) return Errorf("could not restore the registry value of %s: %w", change.path, err);
      return Error();
  }
  return Error();
}

// The change as a log line: the journal's verb, and its fields.
void LogChange(RunLog* log, const Change& change, bool undone) {
  if (log == nullptr) return;
  std::string line = EncodeChange(change);
  line.pop_back();
  const size_t tab = line.find('\t');
  std::string subject = line.substr(tab + 1);
  for (size_t at = subject.find('\t'); at != std::string::npos; at = subject.find('\t', at)) {
    subject.replace(at, 1, " -> ");
  }
  if (undone) {
    log->Undo(line.substr(0, tab), subject);
  } else {
    log->Change(line.substr(0, tab), subject);
  }
}

// Undoes `changes`, the last first, going on past failures; the error lists
// every change that could not be undone. Each change undone is marked in
// `journal` (when open), so that an undo cut short goes on from there.
Error UndoAll(const std::vector<Change>& changes, fs::File& journal, RunLog* log) {
  std::string failures;
  Error first;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    Error err = UndoChange(*it);
    if (log != nullptr && err) log->Note("could not undo: " + err.message());
    if (err.ok()) {
      LogChange(log, *it, true);
      if (journal.is_open()) {
        const std::string mark = EncodeUndone(it->number);
        if (journal.Write(mark.data(), mark.size()).ok()) (void)journal.Sync();
      }
      continue;
    }
    if (first.ok()) first = err;
    if (!failures.empty()) failures += "; ";
    failures += err.message();
  }
  if (first.ok()) return Error();
  return Error(failures, first);
}

// Removes the folders the changes made that are empty now: once the journal
// is gone, the folder that held it and its parents can go too.
void RemoveMadeFolders(const std::vector<Change>& changes) {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->kind == Change::Kind::kMadeDir) (void)fs::Remove(it->path);
  }
}

// Deletes what the changes set aside; what cannot be deleted stays.
void DeleteSetAside(const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    if (change.kind == Change::Kind::kSetAside) (void)RemoveOurs(change.to);
  }
}

}  // namespace

std::string JournalPathFor(const std::string& target) { return CleanPath(target) + kJournalSuffix; }

Error WithUndoFailure(const Error& first, const Error& undo) {
  if (undo.ok()) return first;
  return Error(first.message() + "; the installer could not undo all of it: " + undo.message(),
               undo);
}

Transaction::Transaction(std::string journal_path,
                         std::function<Error(const Change&)> before_change, RunLog* log)
    : journal_path_(std::move(journal_path)), before_change_(std::move(before_change)), log_(log) {}

Transaction::~Transaction() {
  if (!finished_) (void)Rollback();
}

Error Transaction::Recover() {
  Result<std::string> text = fs::ReadFile(journal_path_);
  if (!text.ok()) {
    if (HasCode(text.error(), ErrorCode::kNotFound)) return Error();
    return Errorf("cannot read %s, the journal of an earlier run: %w", journal_path_, text.error());
  }
  Result<std::vector<Change>> changes = ParseJournal(*text);
  if (!changes.ok()) {
    return Errorf(
        "cannot read %s, the journal of an earlier run: %w; it is left as it is: move it away "
        "only once what it lists is as it should be",
        journal_path_, changes.error());
  }
  Result<fs::File> journal = fs::OpenForAppend(journal_path_);
  if (!journal.ok()) {
    return Errorf("cannot write %s, the journal of an earlier run: %w", journal_path_,
                  journal.error());
  }
  if (log_ != nullptr)
    log_->Note("undoing the unfinished earlier run recorded in " + journal_path_);
  Error undone = UndoAll(*changes, *journal, log_);
  (void)journal->Close();
  if (Error err = undone) {
    return Errorf("cannot undo the unfinished earlier run recorded in %s: %w", journal_path_, err);
  }
  if (Error err = fs::Remove(journal_path_)) {
    return Errorf("cannot delete %s, the journal of an earlier run: %w", journal_path_, err);
  }
  RemoveMadeFolders(*changes);
  return Error();
}

Error Transaction::StartJournal(const std::vector<Change>& first) {
  // Written whole before anything it lists is done: a journal cut short in
  // its first line lists nothing that happened.
  // A new file of our own: whatever is at the name (a link planted there
  // included) is never followed nor written over.
  Result<fs::File> created = fs::CreateNew(journal_path_, 0644);
  if (!created.ok()) return Errorf("cannot write the run's journal: %w", created.error());
  journal_ = std::move(created).value();
  journal_started_ = true;
  std::string text = JournalHeader();
  for (const Change& change : first) text += EncodeChange(change);
  Error err = journal_.Write(text.data(), text.size());
  if (err.ok()) err = journal_.Sync();
  if (err.ok()) err = fs::SyncDir(ParentPath(journal_path_));
  if (err.ok()) return Error();
  (void)journal_.Close();
  (void)fs::Remove(journal_path_);
  journal_started_ = false;
  return Errorf("cannot write the run's journal: %w", err);
}

Error Transaction::Record(const std::vector<Change>& changes) {
  if (before_change_) {
    for (const Change& change : changes) KVLN_RETURN_IF_ERROR(before_change_(change));
  }
  if (!journal_started_) {
    KVLN_RETURN_IF_ERROR(StartJournal(changes));
  } else {
    std::string lines;
    for (const Change& change : changes) lines += EncodeChange(change);
    Error err = journal_.Write(lines.data(), lines.size());
    if (err.ok()) err = journal_.Sync();
    if (err) return Errorf("cannot write the run's journal: %w", err);
  }
  for (const Change& change : changes) {
    LogChange(log_, change, false);
    changes_.push_back(change);
    changes_.back().number = changes_.size();
  }
  return Error();
}

Error Transaction::MakeDirs(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string path = CleanPath(folder);; path = ParentPath(path)) {
    KVLN_ASSIGN_OR_RETURN(const bool present, Present(path));
    if (present || ParentPath(path) == path) break;
    missing.push_back(path);
  }
  // The journal lives beside the target: the target's missing parents are
  // made before it can be written, then recorded as its first changes.
  std::vector<std::string> unrecorded;
  if (!journal_started_) {
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const std::string journal_folder = ParentPath(journal_path_);
      if (journal_folder.size() >= it->size() && journal_folder.compare(0, it->size(), *it) == 0) {
        unrecorded.push_back(*it);
      }
    }
  }
  std::vector<Change> made_for_journal;
  for (const std::string& dir : unrecorded) {
    if (Error err = fs::MakeDir(dir, kDirMode); err && !HasCode(err, ErrorCode::kExists)) {
      return err;
    }
    made_for_journal.push_back(Made(Change::Kind::kMadeDir, dir));
  }
  if (!made_for_journal.empty()) {
    // All in the journal's first write, or none: then they are taken back.
    if (Error err = Record(made_for_journal)) {
      RemoveMadeFolders(made_for_journal);
      return err;
    }
  }
  for (auto it = missing.rbegin() + static_cast<std::ptrdiff_t>(unrecorded.size());
       it != missing.rend(); ++it) {
    KVLN_RETURN_IF_ERROR(Record({Made(Change::Kind::kMadeDir, *it)}));
    if (Error err = fs::MakeDir(*it, kDirMode); err && !HasCode(err, ErrorCode::kExists)) {
      return err;
    }
  }
  return Error();
}

Result<std::string> Transaction::MakeStagingFolder(const std::string& final_path) {
  KVLN_RETURN_IF_ERROR(MakeDirs(ParentPath(CleanPath(final_path))));
  const std::string staged = SiblingName(final_path, kStagingMarker);
  KVLN_RETURN_IF_ERROR(Record({Made(Change::Kind::kCreated, staged)}));
  KVLN_RETURN_IF_ERROR(fs::MakeDir(staged, kDirMode));
  return staged;
}

Error Transaction::SetAside(const std::string& path) {
  DeleteLeftovers(path);
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info.ok()) return HasCode(info.error(), ErrorCode::kNotFound) ? Error() : info.error();
  if (info->type != fs::FileType::kSymlink && !IsItself(path)) {
    // A link the system shows as what it leads to: moving it would move
    // someone else's file or folder. A file there is replaced by the new
    // one's rename over it, which replaces the link itself; a folder cannot
    // be, and the run stops.
    if (!info->is_dir()) return Error();
    return Errorf("refusing to move %s aside: it leads to another place", path);
  }
  const std::string aside = SiblingName(path, kAsideMarker);
  KVLN_RETURN_IF_ERROR(Record({Made(Change::Kind::kSetAside, CleanPath(path), aside)}));
  return fs::Rename(path, aside);
}

Error Transaction::PutInPlace(const std::string& staged, const std::string& final_path,
                              const std::function<Error(const Error&)>& describe_move_failure) {
  if (Error err = SetAside(final_path)) {
    return describe_move_failure ? describe_move_failure(err) : err;
  }
  KVLN_RETURN_IF_ERROR(Record({Made(Change::Kind::kMoved, staged, CleanPath(final_path))}));
  return fs::Rename(staged, final_path);
}

Error Transaction::WillWriteFile(const std::string& path) {
  KVLN_RETURN_IF_ERROR(SetAside(path));
  return Record({Made(Change::Kind::kCreated, CleanPath(path))});
}

Error Transaction::WillSetRegistryDefault(const std::string& key_path) {
  std::vector<std::string> missing;
  for (const std::string& level : KeyLevels(key_path)) {
    KVLN_ASSIGN_OR_RETURN(const bool exists, registry::KeyExists(level));
    if (!exists) missing.push_back(level);
  }
  KVLN_ASSIGN_OR_RETURN(const std::optional<std::string> previous,
                        registry::ReadDefaultValue(key_path));
  for (const std::string& level : missing) {
    KVLN_RETURN_IF_ERROR(Record({Made(Change::Kind::kMadeKey, level)}));
  }
  Change value = Made(Change::Kind::kSetValue, key_path);
  value.had_value = previous.has_value();
  if (previous) value.old_value = *previous;
  return Record({value});
}

Error Transaction::Commit() {
  if (journal_started_) {
    (void)journal_.Close();
    if (Error err = fs::Remove(journal_path_)) {
      return Errorf("cannot delete the run's journal %s: %w", journal_path_, err);
    }
    (void)fs::SyncDir(ParentPath(journal_path_));
  }
  finished_ = true;
  DeleteSetAside(changes_);
  changes_.clear();
  return Error();
}

Error Transaction::Rollback() {
  finished_ = true;
  Error err = UndoAll(changes_, journal_, log_);
  if (journal_started_) {
    (void)journal_.Close();
    // An undo that failed is tried again by the next run.
    if (err.ok()) {
      (void)fs::Remove(journal_path_);
      (void)fs::SyncDir(ParentPath(journal_path_));
      RemoveMadeFolders(changes_);
    }
  }
  changes_.clear();
  return err;
}

}  // namespace kvln::installer
