// The journal of an installation run: the changes the run made to the
// user's machine, each with what undoes it, one line per change.
//
// The file begins with the line "kvln-journal 3", a tab and the install
// folder the run replaces, then, each after a tab, the places the run was
// started with (see RecordedPlaces; "-" for one it had none of): a later
// run acts on those, not on what its own environment gives, so a moved
// roaming folder or desktop does not strand the journal. Earlier versions
// wrote "kvln-journal 2" and the install folder alone; such a journal is
// still read. Each later line is one record: a verb and its
// fields, separated by tabs, ended by a line feed. Fields are text in which
// "%", tab, line feed, carriage return and the other bytes below 0x20 and
// 0x7F are written as "%" and two upper-case hex digits.
//
//   mkdir <folder> <id>          a folder the run created (undo: remove it if empty)
//   create <path> <id>           a file or tree of our own name the run created
//                                (undo: delete it)
//   move <from> <to> <id>        a rename (undo: rename back)
//   aside <from> <to> <id>       a rename out of the way; <to> is deleted once
//                                the run has committed (undo: rename back)
//   asideall <folder> <suffix> <id>
//                                what lies below <folder> (<id>) renamed out of
//                                the way, each to its name followed by <suffix>
//                                (".kvln-removing-" and 16 hex digits, new to
//                                this run): one line for a removal of thousands
//                                of files (undo: rename back what carries it)
//   leftover <path> <id>         what an earlier committed run set aside and
//                                could not delete yet (a program held it):
//                                deleted whether this run commits or not,
//                                and carried on to the next journal if it
//                                still cannot be
//   rmdir <folder>               once the run has committed (and what it set
//                                aside is deleted), remove <folder> if it is
//                                empty (undo: nothing)
//   rmkey <key>                  the same for a registry key
//   regkey <key>                 a registry key the run created (undo: remove it if empty)
//   regvalue <key> -             the key's default value was absent (undo: delete it)
//   regvalue <key> =<text>       the key's default value was <text> (undo: set it back)
//   regset <key> <name> -        the key's value <name> was absent (undo: delete it)
//   regset <key> <name> =<text>  it was the string <text>; "#<decimal>": that DWORD
//   undone <n>                   the n-th change of the journal (from 1) has been
//                                undone; an undo cut short goes on from there
//   commit                       the run is final: nothing is undone any more,
//                                what was set aside is deleted
//
// <id> is the identity of what the line names (fs::FileId),
// "<volume>:<file>:<birth>:<generation>", each a number in lower-case hex
// without leading zeros, <file> of up to 128 bits, the others of up to 64;
// 0 is an unknown birth or generation. An undo moves or deletes only what
// still has it, so that a journal played back twice, or over a machine
// someone else has put back, never touches what is there now; nor what
// someone made at the same place after deleting ours, which may have our
// number again but not our birth. "<volume>:<file>", the form of earlier
// versions, is still read: it compares on the number alone.
//
// Renames, and the registry lines, are written and flushed before the
// change is made; mkdir and create lines right after the creation, which
// gives the identity (a folder of our own name made just before a kill is
// found by its name and deleted). A line cut short at the end of the file
// (no line feed: the run was killed while writing it) is a record that was
// never made, and is passed over. Anything else that does not read as above
// makes the whole journal unreadable.
#ifndef KVLN_CMDS_INSTALLER_JOURNAL_H_
#define KVLN_CMDS_INSTALLER_JOURNAL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/platform/fs.h"

namespace kvln::installer {

struct Change {
  enum class Kind {
    kMadeDir,
    kCreated,
    kMoved,
    kSetAside,
    kSetAsideAll,
    kLeftover,
    kFolderIfEmpty,
    kKeyIfEmpty,
    kMadeKey,
    kSetValue
  };
  Kind kind = Kind::kCreated;
  // The folder, file or registry key path; for moves, where it was.
  std::string path;
  // Moves: where it went. kSetAsideAll: the suffix the names were given.
  std::string to;
  // kMadeDir, kCreated, kMoved, kSetAside: what the change made or moved;
  // kSetAsideAll: the folder.
  fs::FileId id;
  // kSetValue: the value's name ("" for the default value), whether the
  // key had it before, and its text (a DWORD's in decimal).
  std::string value_name;
  bool had_value = false;
  bool old_is_dword = false;
  std::string old_value;
  // Its place among the journal's changes, from 1, and its line in the
  // file (set when read back, or when recorded).
  size_t number = 0;
  size_t line = 0;

  // The same change, wherever it stands in the journal.
  bool operator==(const Change& other) const {
    return kind == other.kind && path == other.path && to == other.to && id == other.id &&
           value_name == other.value_name && had_value == other.had_value &&
           old_is_dword == other.old_is_dword && old_value == other.old_value;
  }
};

// The places of a run that its journal records beside its install folder,
// as full paths ("" for one the run had none of): the profile folder, the
// desktop shortcut, the programs menu entry, the kept installer and the
// install folder's record.
struct RecordedPlaces {
  std::string profile;
  std::string shortcut;
  std::string start_menu_entry;
  std::string kept_installer;
  std::string installed_list;
  bool operator==(const RecordedPlaces&) const = default;
};

// A journal read back.
struct JournalContent {
  // The install folder of the run that wrote it; "" when the file holds no
  // whole header (the run was killed before it recorded anything).
  std::string target;
  // The places its run was started with; none in an earlier version's.
  std::optional<RecordedPlaces> places;
  // The changes that are not undone yet, in the order they were made.
  std::vector<Change> pending;
  // Every change, undone or not, for checking that each is ours.
  std::vector<Change> all;
  // The run committed: what it set aside is to be deleted, nothing undone.
  bool committed = false;
  // The length of the whole lines; a cut last line starts here.
  size_t whole_length = 0;
};

// A field's text as the journal writes it (see above), and back; the
// reading fails on a bad escape or a raw byte that should have been escaped.
// The records kept beside the journal use the same rule.
std::string EscapeField(std::string_view text);
Result<std::string> UnescapeField(std::string_view field);

// The journal's first line for a run replacing `target` from `places`,
// with its line feed; without places, the line earlier versions wrote.
std::string JournalHeader(const std::string& target, const RecordedPlaces* places = nullptr);
// One change as its journal line, with its line feed.
std::string EncodeChange(const Change& change);
// The line that marks the change numbered `number` as undone.
std::string EncodeUndone(size_t number);
// The line that commits the run.
std::string EncodeCommit();
// A whole journal. Fails with "line N: ..." for anything that is not a
// journal this version writes (nothing may follow "commit").
Result<JournalContent> ParseJournal(std::string_view text);

// An identity as the journal writes it, and back.
std::string EncodeFileId(const fs::FileId& id);
Result<fs::FileId> ParseFileId(std::string_view text);

// Test seams of the transaction, each optional.
struct JournalSeams {
  // Asked before each change is made; an error fails that change.
  std::function<Error(const Change&)> before_change;
  // Called right after each line (a change, an undo mark, the commit) is
  // on disk: a test may end the process there.
  std::function<void()> after_record;
  // Called before each undo step of a rollback or a recovery, and before
  // each deletion of what a committed run set aside.
  std::function<void()> before_undo;
  // Stands in for deleting the finished journal; an error is a journal
  // that cannot be deleted (a scanner holding it).
  std::function<Error(const std::string& journal)> delete_journal;
};

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_JOURNAL_H_
