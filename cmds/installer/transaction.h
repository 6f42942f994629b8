// The installation run as one transaction: all of its changes to the user's
// machine happen, or none does.
//
// A phase says what it is about to change; the transaction writes the change
// and its undo to a journal beside the target, flushed to disk, before the
// change is made. When the run fails (an error, a cancel, an exception),
// Rollback undoes the recorded changes, the last first. When it succeeds,
// Commit deletes the journal (the moment the run's changes become final) and
// then what was set aside. A run killed half way leaves its journal; the next
// run's Recover undoes it before doing anything else.
//
// Names of our own beside what is replaced: "<name>.kvln-new-<16 hex>" for a
// tree being filled, "<name>.kvln-removing-<16 hex>" for what was set aside,
// and the journal "<target name>.kvln-journal".
//
// Not thread-safe; the run's thread only.
#ifndef KVLN_CMDS_INSTALLER_TRANSACTION_H_
#define KVLN_CMDS_INSTALLER_TRANSACTION_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmds/installer/journal.h"
#include "cmds/installer/run_log.h"
#include "libs/base/error.h"
#include "libs/platform/fs.h"

namespace kvln::installer {

// The journal's path for the install folder `target`: beside it.
std::string JournalPathFor(const std::string& target);

class Transaction {
 public:
  // `before_change` (may be empty) is asked before each change is recorded;
  // an error from it fails that change (tests fail a run at every step).
  // Each change and each undo gets a line in `log` (may be null).
  explicit Transaction(std::string journal_path,
                       std::function<Error(const Change&)> before_change = nullptr,
                       RunLog* log = nullptr);
  // Rolls back when the run ended without Commit or Rollback (an exception).
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& journal_path() const { return journal_path_; }

  // Undoes what an earlier run recorded and did not finish, then deletes its
  // journal. A journal that cannot be read stays where it is, and the error
  // names it; so does one whose undo failed (the next run tries again).
  Error Recover();

  // Creates `folder` and its missing parents, each recorded (undo: removed
  // when empty).
  Error MakeDirs(const std::string& folder);
  // Creates an empty folder beside `final_path` (which need not exist), on
  // its volume, to be filled and then put in place; recorded (undo: deleted
  // with its content). Returns its path.
  Result<std::string> MakeStagingFolder(const std::string& final_path);
  // Puts the filled `staged` folder at `final_path`: what is there is set
  // aside, then `staged` is renamed to `final_path`; two renames, each
  // recorded. `describe_move_failure` (may be empty) turns a failure to move
  // the present one aside into the message the user sees.
  Error PutInPlace(const std::string& staged, const std::string& final_path,
                   const std::function<Error(const Error&)>& describe_move_failure = nullptr);
  // Renames an existing `path` aside until the run ends; nothing when it
  // does not exist. Recorded (undo: renamed back; deleted on Commit).
  Error SetAside(const std::string& path);
  // Makes way for a new file at `path`: an existing one is set aside, and
  // the new one is recorded (undo: deleted).
  Error WillWriteFile(const std::string& path);
  // Records the registry key `key_path`'s missing levels and its default
  // value's present content (or absence) before the run creates the key and
  // sets the value (undo: the value put back, the created keys removed).
  Error WillSetRegistryDefault(const std::string& key_path);

  // The run succeeded: deletes the journal, then what was set aside (what
  // cannot be deleted stays; the next run deletes it). Fails only when the
  // journal cannot be deleted, and then has undone nothing.
  Error Commit();
  // The run failed: undoes every recorded change, the last first, going on
  // past failures, and deletes the journal when all went well. The error
  // names what could not be restored and where its previous content is kept.
  Error Rollback();

 private:
  // Asks the seam, then writes `changes` to the journal and flushes it;
  // all of them, or none.
  Error Record(const std::vector<Change>& changes);
  Error StartJournal(const std::vector<Change>& first);

  std::string journal_path_;
  std::function<Error(const Change&)> before_change_;
  RunLog* log_;
  fs::File journal_;
  std::vector<Change> changes_;
  bool journal_started_ = false;
  bool finished_ = false;
};

// Combines the run's first error with the failure to undo it: the first
// error's text, then what could not be restored. The cause is the undo's
// error, so that a cancel whose undo failed is still reported.
Error WithUndoFailure(const Error& first, const Error& undo);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_TRANSACTION_H_
