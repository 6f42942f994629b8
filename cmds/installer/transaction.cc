#include "cmds/installer/transaction.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/self_removal.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {
namespace {

constexpr uint32_t kDirMode = 0755;
// The temporary name of a file written beside and renamed over its place
// (fs::WriteFileReplacing).
constexpr std::string_view kWriteMarker = ".kvln-tmp-";
// The name beside a tree's root to which a removal moves a file whose
// deletion stays pending (fs::RemoveTree on Windows).
constexpr std::string_view kDeletingMarker = ".deleting-";
constexpr size_t kSuffixDigits = 16;

using Kind = Change::Kind;

Change MakeChange(Kind kind, std::string path, std::string to = std::string()) {
  Change change;
  change.kind = kind;
  change.path = std::move(path);
  change.to = std::move(to);
  return change;
}

bool IsLowerHex(std::string_view digits) {
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// True when `rest` is `marker` followed by 16 lower-case hex digits.
bool IsMarked(std::string_view rest, std::string_view marker) {
  return rest.size() == marker.size() + kSuffixDigits &&
         rest.substr(0, marker.size()) == marker && IsLowerHex(rest.substr(marker.size()));
}

bool SamePath(const std::string& a, const std::string& b) {
  return SamePathText(CleanPath(a), CleanPath(b));
}

// True when `path` is `place`'s sibling named with `marker`.
bool IsSiblingOf(const std::string& path, const std::string& place, std::string_view marker) {
  if (!SamePath(ParentPath(path), ParentPath(place))) return false;
  const std::string name = LastElement(path);
  const std::string base = LastElement(place);
  return name.size() > base.size() && SamePathText(name.substr(0, base.size()), base) &&
         IsMarked(std::string_view(name).substr(base.size()), marker);
}

// True when `folder` is `path` or lies above it.
bool IsSameOrAbove(const std::string& folder, std::string path) {
  for (;;) {
    if (SamePath(folder, path)) return true;
    const std::string parent = ParentPath(path);
    if (parent == path) return false;
    path = parent;
  }
}

// True when `path` lies strictly below `folder`.
bool IsBelow(const std::string& path, const std::string& folder) {
  const std::string parent = ParentPath(path);
  return parent != path && IsSameOrAbove(folder, parent);
}

// True when `level` is the registry key `key` or one of the keys above it.
bool IsKeyLevel(const std::string& level, const std::string& key) {
  return level == key ||
         (level.size() < key.size() && key.compare(0, level.size(), level) == 0 &&
          key[level.size()] == '\\');
}

// Whether `change` names only what a run with `places` makes: its own
// places, their siblings of our own names, the parents it may create, the
// host's key and the levels above it. The error says what it names instead.
Error CheckOwnChange(const Change& change, const Places& places) {
  const std::vector<std::string> replaceable = places.Replaceable();
  const auto is_place = [&](const std::string& path) {
    for (const std::string& place : replaceable) {
      if (SamePath(path, place)) return true;
    }
    return false;
  };
  const auto is_staging = [&](const std::string& path) {
    for (const std::string& place : replaceable) {
      if (IsSiblingOf(path, place, kStagingMarker)) return true;
    }
    return false;
  };
  // What a run sets aside: beside a place, or anywhere in the install
  // folder, with the aside marker and its 16 digits ending the name.
  const size_t marked = std::string_view(kAsideMarker).size() + kSuffixDigits;
  // True when `name` ends with the aside marker and its digits.
  const auto ends_set_aside = [&](const std::string& name) {
    return name.size() > marked &&
           IsMarked(std::string_view(name).substr(name.size() - marked), kAsideMarker);
  };
  const auto is_set_aside = [&](const std::string& path) {
    for (const std::string& place : replaceable) {
      if (IsSiblingOf(path, place, kAsideMarker)) return true;
    }
    return IsBelow(path, places.target) && ends_set_aside(LastElement(path));
  };
  // A leftover may have been set aside by a run whose places were others
  // (the user's desktop moved since): one of our own names with the aside
  // marker, wherever it stands, is enough for deleting what still has it.
  const auto is_own_leftover = [&](const std::string& path) {
    if (is_set_aside(path)) return true;
    const std::string name = LastElement(path);
    if (!ends_set_aside(name)) return false;
    const std::string base = name.substr(0, name.size() - marked);
    for (const std::string& place : replaceable) {
      if (SamePathText(base, LastElement(place))) return true;
    }
    return false;
  };
  bool ours = false;
  switch (change.kind) {
    case Kind::kMadeDir:
      for (const std::string& parent : places.CreatableParents()) {
        ours = ours || IsSameOrAbove(change.path, parent);
      }
      break;
    case Kind::kCreated:
      ours = is_staging(change.path);
      break;
    case Kind::kMoved:
      ours = is_place(change.to) && IsSiblingOf(change.path, change.to, kStagingMarker);
      break;
    case Kind::kSetAside:
      // A removal sets aside what the package put into the install folder,
      // each beside itself.
      ours = (is_place(change.path) || IsBelow(change.path, places.target)) &&
             IsSiblingOf(change.to, change.path, kAsideMarker);
      break;
    case Kind::kSetAsideAll:
      ours = SamePath(change.path, places.target) && IsMarked(change.to, kAsideMarker);
      break;
    case Kind::kLeftover:
      ours = is_own_leftover(change.path);
      break;
    case Kind::kFolderIfEmpty:
      for (const std::string& parent : places.CreatableParents()) {
        ours = ours || IsSameOrAbove(change.path, parent);
      }
      break;
    case Kind::kMadeKey:
    case Kind::kKeyIfEmpty:
      ours = IsKeyLevel(change.path, places.host_key) ||
             IsKeyLevel(change.path, places.uninstall_key) ||
             IsKeyLevel(change.path, kRunOnceKey);
      break;
    case Kind::kSetValue:
      ours = (change.path == places.host_key && change.value_name.empty()) ||
             change.path == places.uninstall_key ||
             (change.path == kRunOnceKey && change.value_name == kRunOnceValue);
      break;
  }
  if (ours) return Error();
  std::string named = change.path;
  if (!change.to.empty()) named += " and " + change.to;
  return Errorf("it names %s, which is not the installer's own", named);
}

// What is at a path, against the identity a journal recorded.
enum class Holding { kRecorded, kSomethingElse, kNothing };

Result<Holding> WhatIsAt(const std::string& path, const fs::FileId& id) {
  Result<fs::FileId> found = fs::IdentityOf(path);
  if (!found.ok()) {
    if (HasCode(found.error(), ErrorCode::kNotFound)) return Holding::kNothing;
    return found.error();
  }
  return *found == id ? Holding::kRecorded : Holding::kSomethingElse;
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
bool IsNotThroughHiddenLink(const std::string& path) {
  const Result<std::string> final_path = fs::FinalPath(path);
  if (!final_path.ok()) return false;
  const Result<bool> in_place = fs::IsAtOwnPlace(path, *final_path);
  return in_place.ok() && *in_place;
}

// Deletes what the run made or set aside at `path`: a link as a link, a
// folder with the tree removal (which never leaves the tree), a file only
// when it is itself there. Something else is not ours, and stays.
Error DeleteWhatWeMade(const std::string& path) {
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info.ok()) return HasCode(info.error(), ErrorCode::kNotFound) ? Error() : info.error();
  if (info->is_dir()) return fs::RemoveTree(path);
  if (info->type == fs::FileType::kSymlink || IsNotThroughHiddenLink(path)) return fs::Remove(path);
  return Error();
}

// The cause of an undo step that could not put something back but has
// left the machine in a state the next run accepts: what it set aside is
// kept under a name of its own that no sweep deletes, and the step counts
// as done.
const Error& SettledError() {
  static const Error kSettled("kept aside for the user");
  return kSettled;
}

// Moves `aside`, which could not go back to `place` because something else
// is there now, to "<place>.previous-<16 hex>": out of the way of every
// later run, and never deleted by one.
Error KeepUnrestorable(const std::string& aside, const std::string& place) {
  const std::string kept = SiblingName(place, kPreviousMarker);
  KVLN_RETURN_IF_ERROR(fs::Rename(aside, kept));
  KVLN_RETURN_IF_ERROR(fs::SyncDir(ParentPath(kept)));
  return Error("something else is at " + place + "; what was there is kept in " + kept,
               SettledError());
}

// Deletes what a committed run set aside at `aside`, and makes sure it is
// gone: a tree whose removal stopped at a held file may still stand, and
// must then be carried on rather than forgotten.
Error DeleteSetAsideAt(const std::string& aside) {
  KVLN_RETURN_IF_ERROR(DeleteWhatWeMade(aside));
  Result<fs::FileInfo> left = fs::Lstat(aside);
  if (left.ok()) return Errorf("%s is still there", aside);
  return HasCode(left.error(), ErrorCode::kNotFound) ? Error() : left.error();
}

void Note(RunLog* log, const std::string& text) {
  if (log != nullptr) log->Note(text);
}

// Deeper folders than this are not searched for what a run set aside: a
// removal sets aside nothing deeper.
constexpr int kMostAsideDepth = 80;

// The paths below `folder` (whose final path is `root_final`) whose names
// end with `suffix`: what a kSetAsideAll change renamed. Links, and folders
// leading elsewhere, are not entered.
void FindSuffixed(const std::string& folder, std::string_view suffix,
                  const std::string& root_final, int depth, std::vector<std::string>& out) {
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries.ok()) return;
  for (const fs::DirEntry& entry : *entries) {
    const std::string path = JoinPath({folder, entry.name});
    if (entry.name.size() > suffix.size() &&
        std::string_view(entry.name).substr(entry.name.size() - suffix.size()) == suffix) {
      out.push_back(path);
    } else if (entry.type == fs::FileType::kDirectory && depth < kMostAsideDepth &&
               fs::CheckFolderInside(path, root_final).ok()) {
      FindSuffixed(path, suffix, root_final, depth + 1, out);
    }
  }
}

// What a kSetAsideAll change renamed that still carries its suffix.
std::vector<std::string> SetAsideBy(const Change& change) {
  std::vector<std::string> found;
  Result<std::string> root_final = fs::FinalPath(change.path);
  if (!root_final.ok()) return found;
  FindSuffixed(change.path, change.to, *root_final, 0, found);
  return found;
}

// Makes the renames in `folders` durable before the journal says they are
// undone: a power loss must not bring back a state the journal has left.
Error SyncFolders(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) KVLN_RETURN_IF_ERROR(fs::SyncDir(folder));
  return Error();
}

// Puts back each of what `change` (kSetAsideAll) renamed, where its place
// is free; the error names what could not be put back.
Error UndoSetAsideAll(const Change& change, RunLog* log) {
  std::vector<std::string> parents;
  std::string failures;
  std::string kept;
  for (const std::string& aside : SetAsideBy(change)) {
    const std::string back = aside.substr(0, aside.size() - change.to.size());
    Result<fs::FileInfo> there = fs::Lstat(back);
    Error err;
    if (there.ok()) {
      Note(log, "something that is not the run's is at " + back);
      err = KeepUnrestorable(aside, back);
      if (Is(err, SettledError())) {
        if (!kept.empty()) kept += "; ";
        kept += err.message();
        continue;
      }
    } else if (!HasCode(there.error(), ErrorCode::kNotFound)) {
      err = there.error();
    } else {
      err = fs::Rename(aside, back);
    }
    if (err.ok()) {
      parents.push_back(ParentPath(back));
      continue;
    }
    if (!failures.empty()) failures += "; ";
    failures += back + " (kept in " + aside + "): " + err.message();
  }
  KVLN_RETURN_IF_ERROR(SyncFolders(std::move(parents)));
  if (!failures.empty()) return Error("could not put back " + failures);
  if (!kept.empty()) return Error(kept, SettledError());
  return Error();
}

// Takes back the rename of what has `change.id` from `change.path` to
// `change.to`, whether or not it happened.
Error UndoRename(const Change& change, RunLog* log) {
  KVLN_ASSIGN_OR_RETURN(const Holding moved, WhatIsAt(change.to, change.id));
  if (moved != Holding::kRecorded) {
    if (moved == Holding::kSomethingElse) {
      Note(log, "left " + change.to + " as it is: it is no longer what the run moved there");
    }
    return Error();
  }
  KVLN_ASSIGN_OR_RETURN(const Holding back, WhatIsAt(change.path, change.id));
  if (back != Holding::kNothing) return Errorf("%s is in the way", change.path);
  KVLN_RETURN_IF_ERROR(fs::Rename(change.to, change.path));
  return SyncFolders({ParentPath(change.path), ParentPath(change.to)});
}

// The value a kSetValue change found, as it was.
registry::Value OldValue(const Change& change) {
  if (!change.old_is_dword) return registry::Value::String(change.old_value);
  return registry::Value::Dword(static_cast<uint32_t>(std::stoul(change.old_value)));
}

// Puts back what was set aside from `change.path` to `change.to`.
Error UndoSetAside(const Change& change, RunLog* log) {
  KVLN_ASSIGN_OR_RETURN(const Holding back, WhatIsAt(change.path, change.id));
  if (back == Holding::kRecorded) return Error();  // never moved, or put back already
  KVLN_ASSIGN_OR_RETURN(const Holding aside, WhatIsAt(change.to, change.id));
  if (aside != Holding::kRecorded) {
    return Errorf("it is no longer at %s", change.to);
  }
  if (back == Holding::kSomethingElse) {
    Note(log, "something that is not the run's is at " + change.path);
    return KeepUnrestorable(change.to, change.path);
  }
  KVLN_RETURN_IF_ERROR(fs::Rename(change.to, change.path));
  return SyncFolders({ParentPath(change.path)});
}

Error UndoRegistryValue(const Change& change) {
  if (!change.had_value) return registry::DeleteValue(change.path, change.value_name);
  KVLN_ASSIGN_OR_RETURN(registry::Key key, registry::CreateCurrentUserKey(change.path));
  return key.SetValue(change.value_name, OldValue(change));
}

// Undoes one change, only on what still has the identity recorded; fails
// with a message that says what is not restored and, where it applies,
// where the previous content is kept.
Error UndoChange(const Change& change, RunLog* log) {
  Error err;
  switch (change.kind) {
    case Kind::kMadeDir: {
      Result<Holding> made = WhatIsAt(change.path, change.id);
      if (made.ok() && *made != Holding::kRecorded) return Error();
      err = made.ok() ? fs::Remove(change.path) : made.error();
      // Something that is not ours is in it: the folder stays, as it must.
      if (HasCode(err, ErrorCode::kNotFound) || HasCode(err, ErrorCode::kNotEmpty) ||
          HasCode(err, ErrorCode::kExists)) {
        err = Error();
      }
      if (err) return Errorf("could not remove the folder %s: %w", change.path, err);
      return Error();
    }
    case Kind::kCreated: {
      Result<Holding> made = WhatIsAt(change.path, change.id);
      if (made.ok() && *made == Holding::kSomethingElse) {
        Note(log, "left " + change.path + " as it is: it is no longer what the run made");
      }
      err = !made.ok()                    ? made.error()
            : *made == Holding::kRecorded ? DeleteWhatWeMade(change.path)
                                          : Error();
      if (err) return Errorf("could not delete %s: %w", change.path, err);
      return Error();
    }
    case Kind::kMoved:
      err = UndoRename(change, log);
      if (err) return Errorf("could not move %s back to %s: %w", change.to, change.path, err);
      return Error();
    case Kind::kSetAside:
      err = UndoSetAside(change, log);
      if (Is(err, SettledError())) {
        return Error("could not put back " + change.path + ": " + err.message(), SettledError());
      }
      if (err) {
        return Errorf("could not put back %s: %w; its previous content is kept in %s", change.path,
                      err, change.to);
      }
      return Error();
    case Kind::kSetAsideAll:
      return UndoSetAsideAll(change, log);
    case Kind::kFolderIfEmpty:
    case Kind::kKeyIfEmpty:
      return Error();
    case Kind::kLeftover: {
      // Deleted, commit or not: it was final before this run began.
      Result<Holding> left = WhatIsAt(change.path, change.id);
      err = !left.ok()                    ? left.error()
            : *left == Holding::kRecorded ? DeleteSetAsideAt(change.path)
                                          : Error();
      if (err) return Errorf("could not delete %s yet: %w", change.path, err);
      return Error();
    }
    case Kind::kMadeKey:
      err = registry::RemoveKeyIfEmpty(change.path);
      if (err) return Errorf("could not remove the registry key %s: %w", change.path, err);
      return Error();
    case Kind::kSetValue:
      err = UndoRegistryValue(change);
      if (err) return Errorf("could not restore the registry value of %s: %w", change.path, err);
      return Error();
  }
  return Error();
}

// The change as a log line: the journal's verb, and what it names.
void LogChange(RunLog* log, const Change& change, bool undone) {
  if (log == nullptr) return;
  const std::string line = EncodeChange(change);
  const std::string verb = line.substr(0, line.find('\t'));
  std::string subject = change.path;
  if (!change.to.empty()) subject += " -> " + change.to;
  if (undone) {
    log->Undo(verb, subject);
  } else {
    log->Change(verb, subject);
  }
}

// "cannot use <journal>, the journal of an earlier run: <err>; ..."
Error RefuseJournal(const std::string& journal, const Error& err) {
  return Errorf(
      "cannot use %s, the journal of an earlier run: %w; it is left as it is and nothing was "
      "changed: move it away only once what it lists is as it should be",
      journal, err);
}

}  // namespace

std::string SiblingName(const std::string& path, const char* marker) {
  return JoinPath(
      {ParentPath(CleanPath(path)), LastElement(path) + marker + fs::RandomNameSuffix()});
}

bool IsOwnName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() || !SamePathText(name.substr(0, base.size()), base)) {
    return false;
  }
  const std::string_view rest = name.substr(base.size());
  for (const std::string_view marker : {std::string_view(kStagingMarker),
                                        std::string_view(kAsideMarker), kWriteMarker}) {
    const size_t first = marker.size() + kSuffixDigits;
    if (rest.size() < first || !IsMarked(rest.substr(0, first), marker)) continue;
    // Alone, or followed by the name of a step cut short on the way: the
    // temporary name of a file being written beside its place, or a file
    // a removal moved aside to delete it (fs::RemoveTree on Windows). What
    // a run set aside is deleted only on the word of its committed journal,
    // never because no journal is left.
    const std::string_view after = rest.substr(first);
    if ((after.empty() && marker != kAsideMarker) || IsMarked(after, kWriteMarker) ||
        IsMarked(after, kDeletingMarker)) {
      return true;
    }
  }
  return false;
}

Error WithUndoFailure(const Error& first, const Error& undo) {
  if (undo.ok()) return first;
  return Error(first.message() + "; the installer could not undo all of it: " + undo.message(),
               undo);
}

Transaction::Transaction(std::string journal_path, Places places, JournalSeams seams,
                         RunLog* log)
    : journal_path_(std::move(journal_path)),
      places_(std::move(places)),
      seams_(std::move(seams)),
      log_(log) {}

Transaction::~Transaction() {
  if (!finished_) (void)Rollback();
}

Error Transaction::Recover(const PlacesOfTarget& places_of) {
  Result<fs::File> opened = fs::OpenExistingRegular(journal_path_);
  if (!opened.ok()) {
    if (HasCode(opened.error(), ErrorCode::kNotFound)) {
      DeleteLeftovers(places_);
      return Error();
    }
    return RefuseJournal(journal_path_, opened.error());
  }
  Result<uint64_t> size = opened->Size();
  if (!size.ok()) return RefuseJournal(journal_path_, size.error());
  if (*size > kJournalMost) {
    return RefuseJournal(journal_path_,
                         Errorf("it holds %d bytes, more than a journal ever does", *size));
  }
  Result<std::string> text = fs::ReadUpTo(*opened, kJournalMost + 1);
  if (!text.ok()) return RefuseJournal(journal_path_, text.error());
  Result<JournalContent> journal = ParseJournal(*text);
  if (!journal.ok()) return RefuseJournal(journal_path_, journal.error());

  journal_ = std::move(opened).value();
  journal_started_ = true;
  if (journal->target.empty()) {
    // Killed before it recorded anything.
    DeleteJournal();
    DeleteLeftovers(places_);
    return Error();
  }
  Result<Places> places = places_of(journal->target, journal->places);
  if (!places.ok()) {
    journal_started_ = false;
    (void)journal_.Close();
    return RefuseJournal(journal_path_, Errorf("line 1: %w", places.error()));
  }
  for (const Change& change : journal->all) {
    if (Error err = CheckOwnChange(change, *places)) {
      journal_started_ = false;
      (void)journal_.Close();
      return RefuseJournal(journal_path_, Errorf("line %d: %w", change.line, err));
    }
  }
  // A record cut short is cut off, so that what is written next starts a
  // line of its own.
  if (journal->whole_length < text->size()) {
    if (Error err = journal_.Truncate(journal->whole_length)) {
      journal_started_ = false;
      (void)journal_.Close();
      return Errorf("cannot write %s, the journal of an earlier run: %w", journal_path_, err);
    }
  }
  std::vector<Change> carried;
  Error kept;
  if (journal->committed) {
    Note(log_, "finishing the earlier run recorded in " + journal_path_);
    carried = DeleteSetAside(journal->pending);
  } else {
    Note(log_, "undoing the unfinished earlier run recorded in " + journal_path_);
    bool unfinished = false;
    Error err = UndoAll(journal->pending, unfinished, carried);
    if (unfinished) {
      journal_started_ = false;
      (void)journal_.Close();
      return Errorf("cannot undo the unfinished earlier run recorded in %s: %w", journal_path_,
                    err);
    }
    // Undone but for what is kept aside: said, and the next run goes on.
    if (err) {
      kept = Errorf("the unfinished earlier run recorded in %s was undone, but %w", journal_path_,
                    err);
    }
  }
  DeleteLeftovers(*places);
  DeleteLeftovers(places_);
  FinishJournal(std::move(carried));
  return kept;
}

Error Transaction::Ask(const Change& change) {
  return seams_.before_change ? seams_.before_change(change) : Error();
}

Error Transaction::Append(const std::string& text) {
  Result<uint64_t> length = journal_.Size();
  if (length.ok() && *length + text.size() > kJournalMost) {
    return Errorf("cannot write the run's journal %s: it would pass %d bytes", journal_path_,
                  kJournalMost);
  }
  Error err = length.ok() ? journal_.Write(text.data(), text.size()) : length.error();
  if (err.ok()) err = journal_.Sync();
  if (err) {
    // A line written in part is cut off, so that the next one starts a line
    // of its own (an undo mark after a commit that failed half way).
    if (length.ok()) (void)journal_.Truncate(*length);
    return Errorf("cannot write the run's journal %s: %w", journal_path_, err);
  }
  if (seams_.after_record) seams_.after_record();
  return Error();
}

Error Transaction::StartJournal(const std::string& first) {
  // A journal that an earlier run could not delete (a scanner held it) is
  // finished, and reused; anything else at the name but a regular file of
  // ours is never followed nor written over.
  (void)fs::MakeDirAll(ParentPath(journal_path_), kDirMode);
  Result<fs::File> file = fs::OpenExistingRegular(journal_path_);
  if (file.ok()) {
    if (Error err = file->Truncate(0)) file = err;
  } else if (HasCode(file.error(), ErrorCode::kNotFound)) {
    file = fs::CreateNew(journal_path_, 0600);
  }
  if (!file.ok()) return Errorf("cannot write the run's journal: %w", file.error());
  journal_ = std::move(file).value();
  // Written whole before anything it lists is done: a journal cut short in
  // its first line lists nothing that happened.
  const RecordedPlaces recorded = RecordOf(places_);
  const std::string text = JournalHeader(places_.target, &recorded) + first;
  Error err = journal_.Write(text.data(), text.size());
  if (err.ok()) err = journal_.Sync();
  if (err.ok()) err = fs::SyncDir(ParentPath(journal_path_));
  if (err) {
    (void)journal_.Truncate(0);
    (void)journal_.Close();
    return Errorf("cannot write the run's journal: %w", err);
  }
  journal_started_ = true;
  if (seams_.after_record) seams_.after_record();
  return Error();
}

Error Transaction::Record(Change change) {
  const std::string line = EncodeChange(change);
  KVLN_RETURN_IF_ERROR(journal_started_ ? Append(line) : StartJournal(line));
  LogChange(log_, change, false);
  changes_.push_back(std::move(change));
  changes_.back().number = changes_.size();
  return Error();
}

Error Transaction::MakeDirs(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string path = CleanPath(folder);; path = ParentPath(path)) {
    Result<fs::FileInfo> info = fs::Lstat(path);
    if (info.ok()) break;
    if (!HasCode(info.error(), ErrorCode::kNotFound)) return info.error();
    if (ParentPath(path) == path) break;
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Change made = MakeChange(Kind::kMadeDir, *it);
    KVLN_RETURN_IF_ERROR(Ask(made));
    if (Error err = fs::MakeDir(*it, kDirMode)) {
      if (HasCode(err, ErrorCode::kExists)) continue;  // made meanwhile: not ours
      return err;
    }
    Result<fs::FileId> id = fs::IdentityOf(*it);
    Error err = id.ok() ? Error() : id.error();
    if (err.ok()) {
      made.id = *id;
      err = Record(std::move(made));
    }
    if (err) {
      (void)fs::Remove(*it);
      return err;
    }
  }
  return Error();
}

Result<std::string> Transaction::MakeStagingFolder(const std::string& final_path) {
  KVLN_RETURN_IF_ERROR(MakeDirs(ParentPath(CleanPath(final_path))));
  Change made = MakeChange(Kind::kCreated, SiblingName(final_path, kStagingMarker));
  KVLN_RETURN_IF_ERROR(Ask(made));
  KVLN_RETURN_IF_ERROR(fs::MakeDir(made.path, kDirMode));
  const std::string staged = made.path;
  Result<fs::FileId> id = fs::IdentityOf(staged);
  Error err = id.ok() ? Error() : id.error();
  if (err.ok()) {
    made.id = *id;
    err = Record(std::move(made));
  }
  if (err) {
    (void)fs::Remove(staged);
    return err;
  }
  return staged;
}

Error Transaction::SetAside(const std::string& path, std::string* aside_path) {
  if (aside_path != nullptr) aside_path->clear();
  Result<fs::FileInfo> info = fs::Lstat(path);
  if (!info.ok()) return HasCode(info.error(), ErrorCode::kNotFound) ? Error() : info.error();
  if (info->type != fs::FileType::kSymlink && !IsNotThroughHiddenLink(path)) {
    // A link the system shows as what it leads to: moving it would move
    // someone else's file or folder. A file there is replaced by the new
    // one's rename over it, which replaces the link itself; a folder cannot
    // be, and the run stops.
    if (!info->is_dir()) return Error();
    return Errorf("refusing to move %s aside: it leads to another place", path);
  }
  Change aside = MakeChange(Kind::kSetAside, CleanPath(path), SiblingName(path, kAsideMarker));
  KVLN_RETURN_IF_ERROR(Ask(aside));
  KVLN_ASSIGN_OR_RETURN(aside.id, fs::IdentityOf(path));
  const std::string to = aside.to;
  KVLN_RETURN_IF_ERROR(Record(std::move(aside)));
  KVLN_RETURN_IF_ERROR(fs::Rename(path, to));
  if (aside_path != nullptr) *aside_path = to;
  return Error();
}

Error Transaction::RemoveFolderIfEmpty(const std::string& folder) {
  Change change = MakeChange(Kind::kFolderIfEmpty, CleanPath(folder));
  KVLN_RETURN_IF_ERROR(Ask(change));
  return Record(std::move(change));
}

Error Transaction::RemoveKeyIfEmpty(const std::string& key_path) {
  Change change = MakeChange(Kind::kKeyIfEmpty, key_path);
  KVLN_RETURN_IF_ERROR(Ask(change));
  return Record(std::move(change));
}

Error Transaction::SetAsideAll(const std::string& folder, const std::vector<std::string>& paths) {
  if (paths.empty()) return Error();
  Change aside = MakeChange(Kind::kSetAsideAll, CleanPath(folder),
                            std::string(kAsideMarker) + fs::RandomNameSuffix());
  KVLN_RETURN_IF_ERROR(Ask(aside));
  KVLN_ASSIGN_OR_RETURN(aside.id, fs::IdentityOf(folder));
  const std::string suffix = aside.to;
  KVLN_RETURN_IF_ERROR(Record(std::move(aside)));
  for (const std::string& path : paths) {
    // Gone already: set aside by an earlier try of the same removal.
    if (Result<fs::FileInfo> info = fs::Lstat(path);
        !info.ok() && HasCode(info.error(), ErrorCode::kNotFound)) {
      continue;
    }
    KVLN_RETURN_IF_ERROR(fs::Rename(path, path + suffix));
  }
  return Error();
}

Error Transaction::PutInPlace(const std::string& staged, const std::string& final_path,
                              const std::function<Error(const Error&)>& describe_move_failure) {
  if (Error err = SetAside(final_path)) {
    return describe_move_failure ? describe_move_failure(err) : err;
  }
  Change moved = MakeChange(Kind::kMoved, CleanPath(staged), CleanPath(final_path));
  KVLN_RETURN_IF_ERROR(Ask(moved));
  KVLN_ASSIGN_OR_RETURN(moved.id, fs::IdentityOf(staged));
  KVLN_RETURN_IF_ERROR(Record(std::move(moved)));
  // A file SetAside left in place (a link Wine shows as a file) is
  // replaced by the rename, the link itself and not what it leads to.
  if (Result<fs::FileInfo> left = fs::Lstat(final_path); left.ok() && !left->is_dir()) {
    return fs::RenameReplacing(staged, final_path);
  }
  return fs::Rename(staged, final_path);
}

Error Transaction::ReplaceFile(const std::string& path,
                               const std::function<Error(const std::string& beside)>& write) {
  Change made = MakeChange(Kind::kCreated, SiblingName(path, kStagingMarker));
  KVLN_RETURN_IF_ERROR(Ask(made));
  const std::string beside = made.path;
  Error err = write(beside);
  if (err.ok()) {
    Result<fs::FileId> id = fs::IdentityOf(beside);
    if (id.ok()) {
      made.id = *id;
      err = Record(std::move(made));
    } else {
      err = id.error();
    }
  }
  if (err) {
    (void)fs::Remove(beside);
    return err;
  }
  return PutInPlace(beside, path);
}

Result<registry::Key> Transaction::CreateRegistryKey(const std::string& key_path) {
  std::vector<std::string> missing;
  for (const std::string& level : KeyLevels(key_path)) {
    KVLN_ASSIGN_OR_RETURN(const bool exists, registry::KeyExists(level));
    if (!exists) missing.push_back(level);
  }
  for (const std::string& level : missing) {
    Change made = MakeChange(Kind::kMadeKey, level);
    KVLN_RETURN_IF_ERROR(Ask(made));
    KVLN_RETURN_IF_ERROR(Record(std::move(made)));
  }
  return registry::CreateCurrentUserKey(key_path);
}

Error Transaction::SetRegistryDefault(registry::Key& key, const std::string& key_path,
                                      const std::string& value) {
  return SetRegistryValue(key, key_path, "", registry::Value::String(value));
}

Error Transaction::SetRegistryValue(registry::Key& key, const std::string& key_path,
                                    const std::string& name, const registry::Value& value) {
  if (Result<bool> recorded = RecordRegistryValue(key_path, name); !recorded.ok()) {
    return recorded.error();
  }
  return key.SetValue(name, value);
}

Error Transaction::DeleteRegistryValue(const std::string& key_path, const std::string& name) {
  KVLN_ASSIGN_OR_RETURN(const bool recorded, RecordRegistryValue(key_path, name));
  if (!recorded) return Error();
  return registry::DeleteValue(key_path, name);
}

Result<bool> Transaction::RecordRegistryValue(const std::string& key_path,
                                              const std::string& name) {
  KVLN_ASSIGN_OR_RETURN(const std::optional<registry::Value> previous,
                        registry::ReadValue(key_path, name));
  Change set = MakeChange(Kind::kSetValue, key_path);
  set.value_name = name;
  set.had_value = previous.has_value();
  if (previous) {
    set.old_is_dword = previous->type == registry::Value::Type::kDword;
    set.old_value = set.old_is_dword ? std::to_string(previous->number) : previous->text;
  }
  KVLN_RETURN_IF_ERROR(Ask(set));
  KVLN_RETURN_IF_ERROR(Record(std::move(set)));
  return previous.has_value();
}

Error Transaction::UndoAll(const std::vector<Change>& changes, bool& unfinished,
                           std::vector<Change>& carried) {
  unfinished = false;
  std::string failures;
  Error first;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (seams_.before_undo) seams_.before_undo();
    Error err = UndoChange(*it, log_);
    if (err && it->kind == Kind::kLeftover) {
      Note(log_, err.message());
      carried.push_back(*it);
      continue;
    }
    const bool settled = Is(err, SettledError());
    if (err.ok() || settled) {
      LogChange(log_, *it, true);
      // A mark that cannot be written only means the step is taken again,
      // which changes nothing the second time.
      if (journal_.is_open()) (void)Append(EncodeUndone(it->number));
    }
    if (err.ok()) continue;
    if (!settled) unfinished = true;
    Note(log_, "could not undo: " + err.message());
    if (first.ok()) first = err;
    if (!failures.empty()) failures += "; ";
    failures += err.message();
  }
  if (first.ok()) return Error();
  // Settled alone, the undo is whole: the error only tells where things are kept.
  return Error(failures, unfinished ? first : SettledError());
}

std::vector<Change> Transaction::DeleteSetAside(const std::vector<Change>& changes) {
  std::vector<Change> left;
  const auto delete_aside = [&](const std::string& aside, const fs::FileId& id) {
    if (Error err = DeleteSetAsideAt(aside)) {
      Note(log_, "could not delete " + aside + " yet: " + err.message());
      if (std::find(left_to_others_.begin(), left_to_others_.end(), aside) !=
          left_to_others_.end()) {
        return;
      }
      Change leftover = MakeChange(Kind::kLeftover, aside);
      leftover.id = id;
      left.push_back(std::move(leftover));
    }
  };
  for (const Change& change : changes) {
    if (change.kind == Kind::kSetAsideAll) {
      if (seams_.before_undo) seams_.before_undo();
      for (const std::string& aside : SetAsideBy(change)) {
        if (Result<fs::FileId> id = fs::IdentityOf(aside); id.ok()) delete_aside(aside, *id);
      }
      continue;
    }
    if (change.kind != Kind::kSetAside && change.kind != Kind::kLeftover) continue;
    if (seams_.before_undo) seams_.before_undo();
    const std::string& aside = change.kind == Kind::kSetAside ? change.to : change.path;
    Result<Holding> found = WhatIsAt(aside, change.id);
    if (!found.ok() || *found != Holding::kRecorded) continue;
    delete_aside(aside, change.id);
  }
  // The levels left empty, deepest first as recorded; one that holds
  // anything stays.
  for (const Change& change : changes) {
    if (change.kind == Kind::kFolderIfEmpty) {
      if (seams_.before_undo) seams_.before_undo();
      // A folder, never a link in its place.
      if (Result<fs::FileInfo> info = fs::Lstat(change.path); info.ok() && info->is_dir()) {
        (void)fs::Remove(change.path);
      }
    } else if (change.kind == Kind::kKeyIfEmpty) {
      if (seams_.before_undo) seams_.before_undo();
      (void)registry::RemoveKeyIfEmpty(change.path);
    }
  }
  return left;
}

void Transaction::FinishJournal(std::vector<Change> carried) {
  if (carried.empty()) return DeleteJournal();
  (void)journal_.Close();
  journal_started_ = false;
  changes_.clear();
  std::string lines;
  for (const Change& change : carried) lines += EncodeChange(change);
  if (Error err = StartJournal(lines)) {
    // The leftovers stay where they are, under names of our own.
    Note(log_, "could not keep the leftovers in the journal: " + err.message());
    return;
  }
  for (Change& change : carried) {
    changes_.push_back(std::move(change));
    changes_.back().number = changes_.size();
  }
}

void Transaction::DeleteJournal() {
  (void)journal_.Close();
  journal_started_ = false;
  Error err =
      seams_.delete_journal ? seams_.delete_journal(journal_path_) : fs::Remove(journal_path_);
  if (err) {
    // What it lists is finished: the next run finds nothing left to do in
    // it, and reuses the file.
    Note(log_, "the finished journal " + journal_path_ + " could not be deleted: " + err.message());
    return;
  }
  (void)fs::SyncDir(ParentPath(journal_path_));
}

void Transaction::DeleteLeftovers(const Places& places) {
  for (const std::string& place : places.Replaceable()) {
    const std::string parent = ParentPath(place);
    const std::string base = LastElement(place);
    Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(parent);
    if (!entries.ok()) continue;
    for (const fs::DirEntry& entry : *entries) {
      if (!IsOwnName(entry.name, base)) continue;
      const std::string leftover = JoinPath({parent, entry.name});
      if (Error err = DeleteWhatWeMade(leftover)) {
        Note(log_, "could not delete the leftover " + leftover + " yet: " + err.message());
      } else {
        Note(log_, "deleted the leftover " + leftover);
      }
    }
  }
}

Error Transaction::Commit() {
  if (!journal_started_) {
    finished_ = true;
    return Error();
  }
  // The new trees reach the disk before the commit line does: a power loss
  // after it must find them whole, as the previous ones are deleted next.
  const auto sync_started = std::chrono::steady_clock::now();
  for (const Change& change : changes_) {
    if (change.kind != Kind::kMoved) continue;
    Result<fs::FileInfo> info = fs::Lstat(change.to);
    if (!info.ok() || !info->is_dir()) continue;
    if (Error err = fs::SyncTree(change.to)) {
      return Errorf("cannot write the new files to disk: %w", err);
    }
  }
  const auto synced = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sync_started);
  KVLN_RETURN_IF_ERROR(Append(EncodeCommit()));
  finished_ = true;
  Note(log_, "committed; the new files were written to disk in " +
                 std::to_string(synced.count()) + " ms");
  std::vector<Change> carried = DeleteSetAside(changes_);
  changes_.clear();
  DeleteLeftovers(places_);
  FinishJournal(std::move(carried));
  // The run is over: a journal kept for the leftovers is the next run's.
  (void)journal_.Close();
  journal_started_ = false;
  changes_.clear();
  return Error();
}

Error Transaction::Rollback() {
  finished_ = true;
  bool unfinished = false;
  std::vector<Change> carried;
  Error err = UndoAll(changes_, unfinished, carried);
  // An undo that failed is tried again by the next run.
  if (!unfinished && journal_started_) FinishJournal(std::move(carried));
  (void)journal_.Close();
  journal_started_ = false;
  changes_.clear();
  return err;
}

}  // namespace kvln::installer
