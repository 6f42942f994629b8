// The journal of an installation run: the changes the run made to the
// user's machine, each with what undoes it, one line per change.
//
// The file begins with the line "kvln-journal 1". Each later line is one
// change: a verb and its fields, separated by tabs, ended by a line feed.
// Fields are text in which "%", tab, line feed, carriage return and the other
// bytes below 0x20 and 0x7F are written as "%" and two upper-case hex
// digits.
//
//   mkdir <folder>               a folder the run created (undo: remove it if empty)
//   create <path>                a file or tree the run creates (undo: delete it)
//   move <from> <to>             a rename (undo: rename back)
//   aside <from> <to>            a rename out of the way; <to> is deleted when
//                                the run succeeds (undo: rename back)
//   regkey <key>                 a registry key the run created (undo: remove it if empty)
//   regvalue <key> -             the key's default value was absent (undo: delete it)
//   regvalue <key> =<text>       the key's default value was <text> (undo: set it back)
//   undone <n>                   the n-th change of the journal (from 1) has been
//                                undone; an undo cut short goes on from there
//
// A change is written and flushed before it is made, so a line cut short at
// the end of the file (no line feed: the run was killed while writing it)
// is a change that was never made, and is passed over. Anything else that
// does not read as above makes the whole journal unreadable.
#ifndef KVLN_CMDS_INSTALLER_JOURNAL_H_
#define KVLN_CMDS_INSTALLER_JOURNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln::installer {

struct Change {
  enum class Kind { kMadeDir, kCreated, kMoved, kSetAside, kMadeKey, kSetValue };
  Kind kind = Kind::kCreated;
  // The folder, file or registry key path; for moves, where it was.
  std::string path;
  // Moves: where it went.
  std::string to;
  // kSetValue: whether the key had a default value before, and its text.
  bool had_value = false;
  std::string old_value;
  // Its place among the journal's changes, from 1 (set when read back).
  size_t number = 0;

  // The same change, wherever it stands in the journal.
  bool operator==(const Change& other) const {
    return kind == other.kind && path == other.path && to == other.to &&
           had_value == other.had_value && old_value == other.old_value;
  }
};

// The journal's first line, with its line feed.
std::string JournalHeader();
// One change as its journal line, with its line feed.
std::string EncodeChange(const Change& change);
// The line that marks the change numbered `number` as undone.
std::string EncodeUndone(size_t number);
// The changes of a whole journal that are not yet undone, in the order they
// were made, each with its number. Fails with "line N: ..." for anything
// that is not a journal this version writes.
Result<std::vector<Change>> ParseJournal(std::string_view text);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_JOURNAL_H_
