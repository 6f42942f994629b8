// The installation run as one transaction: all of its changes to the user's
// machine happen, or none does.
//
// The transaction makes every change itself (a folder of our own to fill,
// a rename into place, a set-aside, a file written beside and renamed, the
// registry value), so that nothing changes unrecorded. Each change goes to
// one journal per user, in the installer's state folder, flushed to disk;
// renames before they are made, creations right after (see journal.h). When
// the run fails (an error, a cancel, an exception), Rollback undoes the
// recorded changes, the last first. When it succeeds, Commit makes the new
// files durable and writes one "commit" line: from then on the run is final,
// and what was set aside is deleted, by this run or, if it is cut short, by
// the next one. A run killed half way leaves its journal; the next run's
// Recover finishes it before anything else. The caller holds the run lock,
// so no live run's journal is ever played back.
//
// A journal names only places of our own (places.h), and an undo moves or
// deletes only what still has the identity the journal recorded: a journal
// that names anything else is refused whole, and playing one back twice
// changes nothing the second time.
//
// Names of our own beside what is replaced: "<name>.kvln-new-<16 hex>" for
// what is being made, "<name>.kvln-removing-<16 hex>" for what was set
// aside. Whatever carries them once the journal is finished is a leftover,
// deleted by DeleteLeftovers.
//
// Not thread-safe; the run's thread only.
#ifndef KVLN_CMDS_INSTALLER_TRANSACTION_H_
#define KVLN_CMDS_INSTALLER_TRANSACTION_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmds/installer/journal.h"
#include "cmds/installer/places.h"
#include "cmds/installer/run_log.h"
#include "libs/base/error.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {

// The journal's file name in the installer's state folder.
inline constexpr char kJournalFile[] = "installer.journal";
// The most a journal of ours can hold, for the writer and the reader: a
// larger file is not ours, and a change that would make it larger is
// refused before it is made.
inline constexpr size_t kJournalMost = 1 << 20;

// Markers of the names of our own beside what is replaced.
inline constexpr char kStagingMarker[] = ".kvln-new-";
inline constexpr char kAsideMarker[] = ".kvln-removing-";
// What an undo could not put back because something else took its place
// is kept as "<name>.previous-<16 hex>": a name no sweep deletes.
inline constexpr char kPreviousMarker[] = ".previous-";

// A new name of our own beside `path`: "<name><marker><16 hex>".
std::string SiblingName(const std::string& path, const char* marker);

// True when `name` is `base` followed by one of our markers and 16
// lower-case hex digits (and, for a file being written beside, the temporary
// name of that write): a name nothing but this installer makes, and that a
// run leaves behind only when it is cut short. What a run set aside
// ("<base>.kvln-removing-<16 hex>" alone) is not among them: it is deleted
// on the word of a committed journal alone.
bool IsOwnName(std::string_view name, std::string_view base);

// Gives the places of a journal's install folder, those the journal
// recorded in their stead where it has them, or an error when the journal
// may not act on them (a folder a run would not replace, a place not ours).
using PlacesOfTarget = std::function<Result<Places>(
    const std::string& target, const std::optional<RecordedPlaces>& recorded)>;

class Transaction {
 public:
  // A run's transaction, its journal at `journal_path`, its changes at
  // `places`. Each change and each undo gets a line in `log` (may be null).
  Transaction(std::string journal_path, Places places, JournalSeams seams = {},
              RunLog* log = nullptr);
  // Rolls back when the run ended without Commit or Rollback (an exception).
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& journal_path() const { return journal_path_; }
  // True once the run has recorded a change: Rollback has work to do.
  bool has_changes() const { return !changes_.empty(); }

  // Finishes what an earlier run left in the journal: undoes it, or, when
  // it had committed, deletes what it set aside; then deletes the journal
  // and the leftovers of our own names at the places of its install folder
  // (`places_of` gives them) and of this run's. A journal that is not one of
  // ours (a link, a FIFO, a device, more than 1 MiB, a line that does not
  // read, or a line naming anything but our own places) is left as it is,
  // nothing is done, and the error names it and the line. So does one
  // whose undo failed (the next run tries again).
  Error Recover(const PlacesOfTarget& places_of);

  // Creates an empty folder beside `final_path` (which need not exist), on
  // its volume, to be filled and then put in place, making the missing
  // folders above it; each recorded. Returns its path.
  Result<std::string> MakeStagingFolder(const std::string& final_path);
  // Puts the filled `staged` at `final_path`: what is there is set aside,
  // then `staged` is renamed to `final_path`; two renames, each recorded.
  // `describe_move_failure` (may be empty) turns a failure to move the
  // present one aside into the message the user sees.
  Error PutInPlace(const std::string& staged, const std::string& final_path,
                   const std::function<Error(const Error&)>& describe_move_failure = nullptr);
  // Creates the missing levels of `folder`, each recorded (undo: removed
  // when empty).
  Error MakeDirs(const std::string& folder);
  // Renames an existing `path` aside until the run ends; nothing when it
  // does not exist. Recorded (undo: renamed back; deleted on Commit).
  // `aside`, when given, is set to where it went ("" for nowhere).
  Error SetAside(const std::string& path, std::string* aside = nullptr);
  // Renames each of `paths` (files or folders below the install folder
  // `folder`) aside beside itself, under one suffix of this run; one
  // journal line for all of them, however many they are (undo: renamed
  // back; deleted on Commit). Those no longer there are passed over, so
  // that a try cut short by a held file can be made again.
  Error SetAsideAll(const std::string& folder, const std::vector<std::string>& paths);
  // Replaces the file `path`: `write` makes the new one at the path it is
  // given (beside `path`), then it is put in place as PutInPlace does.
  Error ReplaceFile(const std::string& path,
                    const std::function<Error(const std::string& beside)>& write);
  // What was set aside at `aside` is deleted by other means (the next
  // logon, for the running program's own file) when the commit cannot
  // delete it: it is not carried on in the journal.
  void LeaveToOthers(const std::string& aside) { left_to_others_.push_back(aside); }
  // Once the run has committed and what it set aside is deleted, removes
  // `folder` (the registry key `key_path`) if it is empty then; recorded, so
  // that a run cut short after its commit is finished by the next one.
  Error RemoveFolderIfEmpty(const std::string& folder);
  Error RemoveKeyIfEmpty(const std::string& key_path);
  // Opens the registry key `key_path` of the current user, creating its
  // missing levels, each recorded (undo: removed when empty).
  Result<registry::Key> CreateRegistryKey(const std::string& key_path);
  // Sets the default value of `key` (opened at `key_path`) to `value`; its
  // present content, or its absence, is recorded first (undo: put back).
  Error SetRegistryDefault(registry::Key& key, const std::string& key_path,
                           const std::string& value);
  // Sets the value `name` ("" for the default) of `key` (opened at
  // `key_path`) to `value`, its present content or absence recorded first.
  Error SetRegistryValue(registry::Key& key, const std::string& key_path, const std::string& name,
                         const registry::Value& value);
  // Deletes the value `name` of the key `key_path`, its content recorded
  // first (undo: put back); nothing when it is absent.
  Error DeleteRegistryValue(const std::string& key_path, const std::string& name);

  // The run succeeded: makes the new files durable, writes the commit line,
  // then deletes what was set aside and the journal (what cannot be deleted
  // then is deleted by the next run). Fails only before the commit line is
  // on disk, having undone nothing: the caller rolls back.
  Error Commit();
  // The run failed: undoes every recorded change, the last first, going on
  // past failures, and deletes the journal when all went well. The error
  // names what could not be restored and where its previous content is kept.
  Error Rollback();

  // Deletes what carries our own names beside `places` (see IsOwnName): a
  // folder with its tree, a file, a link as a link. What cannot be deleted
  // stays for a later run.
  void DeleteLeftovers(const Places& places);

 private:
  // Asks the seam whether `change` may be made.
  Error Ask(const Change& change);
  // Writes `change` to the journal and flushes it.
  Error Record(Change change);
  // Writes `text` at the journal's end and flushes it.
  Error Append(const std::string& text);
  Error StartJournal(const std::string& first);
  // Records the present content (or absence) of the value `name` of
  // `key_path`, to be put back; true when it exists.
  Result<bool> RecordRegistryValue(const std::string& key_path, const std::string& name);
  // Undoes `changes`, the last first, marking each in the journal.
  // `unfinished` is set when a step failed and is to be tried again; a step
  // that kept what it could not put back under a name of its own is done.
  // Leftovers that cannot be deleted yet are added to `carried`.
  Error UndoAll(const std::vector<Change>& changes, bool& unfinished,
                std::vector<Change>& carried);
  // Deletes what the committed `changes` set aside (and the leftovers they
  // carry), then removes the folders and keys they ask for if they are
  // empty. Returns what could not be deleted, as leftovers to carry on.
  std::vector<Change> DeleteSetAside(const std::vector<Change>& changes);
  // Finishes the journal: deletes it, or, when `carried` holds leftovers
  // that could not be deleted, writes it anew with them alone, for this
  // run (if it goes on) or the next one to delete.
  void FinishJournal(std::vector<Change> carried);
  // Deletes the finished journal; a failure is left for the next run.
  void DeleteJournal();

  std::string journal_path_;
  Places places_;
  JournalSeams seams_;
  RunLog* log_;
  fs::File journal_;
  std::vector<Change> changes_;
  std::vector<std::string> left_to_others_;
  bool journal_started_ = false;
  bool finished_ = false;
};

// Combines the run's first error with the failure to undo it: the first
// error's text, then what could not be restored. The cause is the undo's
// error, so that a cancel whose undo failed is still reported.
Error WithUndoFailure(const Error& first, const Error& undo);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TRANSACTION_H_
