/*
 * Turns the changes of an installation run into lines of text and reads such text back into
 * changes. Writing and reading share one table of verbs, which tells both sides how many paths a
 * line has and whether an identity follows them. Text fields pass through the escaping pair, so a
 * tab or line feed inside a path cannot be taken for a separator. Reading goes line by line: the
 * first must be a header, later ones are changes, undo marks or the commit, and an undo mark
 * refers back by position to a change already read. Nothing here touches a file; callers pass and
 * receive strings.
 */
#include "cmds/installer/journal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ascii.h"

namespace kvln::installer {
namespace {

constexpr std::string_view kMagic = "kvln-journal 3";
constexpr std::string_view kEarlierMagic = "kvln-journal 2";
// The fields of a recorded place that the run had none of.
constexpr std::string_view kNoPlace = "-";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kUndone = "undone";

struct Verb {
  std::string_view name;
  Change::Kind kind;
  size_t paths;  // after the verb: one, or two for renames
  bool has_id;
};

// The row order matters for kSetValue, which has two rows: VerbOf returns the first match, so
// "regvalue" must stay ahead of "regset". Otherwise a default string value would be written under
// "regset" without the name field that verb requires.
constexpr Verb kVerbs[] = {
    {"mkdir", Change::Kind::kMadeDir, 1, true},   {"create", Change::Kind::kCreated, 1, true},
    {"move", Change::Kind::kMoved, 2, true},      {"aside", Change::Kind::kSetAside, 2, true},
    {"asideall", Change::Kind::kSetAsideAll, 2, true}, {"leftover", Change::Kind::kLeftover, 1, true},
    {"rmdir", Change::Kind::kFolderIfEmpty, 1, false}, {"rmkey", Change::Kind::kKeyIfEmpty, 1, false},
    {"regkey", Change::Kind::kMadeKey, 1, false}, {"regvalue", Change::Kind::kSetValue, 1, false},
    {"regset", Change::Kind::kSetValue, 1, false},
};

// A named value, or one that was a DWORD, takes "regset"; the default
// value's string keeps the line earlier versions wrote.
bool IsNamedValueLine(const Change& change) {
  // "regvalue" has no form for a DWORD, so a default value that was the DWORD 5 is written as
  // "regset" with an empty name field: regset, key, nothing, #5.
  return change.kind == Change::Kind::kSetValue &&
         (!change.value_name.empty() || change.old_is_dword);
}

const Verb& VerbOf(Change::Kind kind) {
  for (const Verb& verb : kVerbs) {
    if (verb.kind == kind) return verb;
  }
  // Every kind now has a row, so this is not reached. A kind added without one would be written as
  // "mkdir".
  return kVerbs[0];
}

// Returns at least one part, even for an empty line, so callers may read parts[0] unchecked.
// Adjacent tabs give an empty part. The parts are views into `line` and must not outlive its text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// A path field: escaped text, never empty.
Result<std::string> PathField(std::string_view field, std::string_view verb) {
  KVLN_ASSIGN_OR_RETURN(std::string path, UnescapeField(field));
  if (path.empty()) return Errorf("\"%s\" of an empty path", verb);
  return path;
}

// A DWORD in decimal, without leading zeros.
Result<uint64_t> ParseDecimal(std::string_view field) {
  // "0" is accepted and "05" is not. Ten digits can spell numbers up to 9999999999, hence the
  // separate check against 4294967295.
  const bool leading_zero = field.size() > 1 && field[0] == '0';
  const std::optional<uint64_t> number = ParseDecimalDigits(field, 10);
  if (leading_zero || !number || *number > UINT32_MAX) {
    return Error("a DWORD that is not a decimal number");
  }
  return *number;
}

Result<Change> ParseChange(const std::vector<std::string_view>& parts) {
  const Verb* verb = nullptr;
  for (const Verb& candidate : kVerbs) {
    if (candidate.name == parts[0]) verb = &candidate;
  }
  if (verb == nullptr) return Error("an unknown change");
  const bool named = verb->name == "regset";
  // Counts what must follow the verb: "move" gives 2 + 1 = 3, "regvalue" 1 + 1 = 2, "regset" 1 + 1
  // + 1 = 3. The check below has to come before the indexing further down, which relies on it to
  // stay in range.
  const size_t fields = verb->paths + (verb->has_id ? 1 : 0) +
                        (verb->kind == Change::Kind::kSetValue ? 1 : 0) + (named ? 1 : 0);
  if (parts.size() != fields + 1) {
    return Errorf("\"%s\" with the wrong number of fields", verb->name);
  }
  Change change;
  change.kind = verb->kind;
  KVLN_ASSIGN_OR_RETURN(change.path, PathField(parts[1], verb->name));
  if (verb->paths == 2) {
    KVLN_ASSIGN_OR_RETURN(change.to, PathField(parts[2], verb->name));
  }
  if (verb->has_id) {
    // The identity follows the last path: index 2 for "mkdir", index 3 for "move".
    KVLN_ASSIGN_OR_RETURN(change.id, ParseFileId(parts[verb->paths + 1]));
  }
  if (verb->kind == Change::Kind::kSetValue) {
    if (named) {
      KVLN_ASSIGN_OR_RETURN(change.value_name, UnescapeField(parts[2]));
    }
    const std::string_view value = parts[named ? 3 : 2];
    // A bare "-" means the value was absent, and had_value stays false. A value whose text was "-"
    // is written "=-", so the two cannot be confused.
    if (value == "-") return change;
    // The "#" form belongs to "regset" alone; in a "regvalue" line it falls through to the error
    // below.
    if (named && !value.empty() && value[0] == '#') {
      KVLN_ASSIGN_OR_RETURN(const uint64_t number, ParseDecimal(value.substr(1)));
      change.had_value = true;
      change.old_is_dword = true;
      change.old_value = std::to_string(number);
      return change;
    }
    if (value.empty() || value[0] != '=') {
      return Error("a registry value that is neither - nor =text");
    }
    // "=" with nothing after it is a value that existed and was empty, which differs from an
    // absent one.
    change.had_value = true;
    KVLN_ASSIGN_OR_RETURN(change.old_value, UnescapeField(value.substr(1)));
  }
  return change;
}

// A decimal number from 1 to `most`, of at most 9 digits.
Result<size_t> ParseNumber(std::string_view field, size_t most) {
  const std::optional<uint64_t> number = ParseDecimalDigits(field, 9);
  if (!number) return Error("an undone change that is not a number");
  // `most` is the number of changes read so far, so a mark can refer to an earlier change but not
  // to a later one.
  if (*number == 0 || *number > most) {
    return Error("an undone change that is not in the journal");
  }
  return static_cast<size_t>(*number);
}

// A number of up to 128 bits: a file's number on Windows.
struct Wide {
  uint64_t high = 0;
  uint64_t low = 0;
};

// A lower-case hex number of 1 to `most` digits (at most 32), without
// leading zeros.
Result<Wide> ParseHex(std::string_view text, size_t most) {
  if (text.empty() || text.size() > most || (text.size() > 1 && text[0] == '0')) {
    return Error("an identity that is not lower-case hex");
  }
  Wide value;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return Error("an identity that is not lower-case hex");
    // The top four bits of `low` move into `high` before `low` is shifted; in the other order they
    // would be lost. With low = 0xf000000000000000 and the digit 1, the result is high = 0xf, low
    // = 1.
    value.high = (value.high << 4) | (value.low >> 60);
    value.low = (value.low << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

Result<uint64_t> ParseHex64(std::string_view text) {
  // Sixteen digits fill exactly 64 bits, so `high` stays 0 and `low` holds the whole number.
  KVLN_ASSIGN_OR_RETURN(const Wide value, ParseHex(text, 16));
  return value.low;
}

std::string Hex(uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The body runs once even for 0, which gives "0" rather than an empty field that ParseHex would
  // refuse.
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string Hex(const Wide& value) {
  if (value.high == 0) return Hex(value.low);
  // The low half is padded to 16 digits once a high half precedes it: high = 1, low = 0x2a gives
  // "1", fourteen zeros, then "2a". Without the padding the digits would read back as a different
  // number.
  const std::string low = Hex(value.low);
  return Hex(value.high) + std::string(16 - low.size(), '0') + low;
}

// A recorded place: "-" for none, else a path.
Result<std::string> PlaceField(std::string_view field) {
  if (field == kNoPlace) return std::string();
  return PathField(field, "kvln-journal");
}

// The header line: the magic, a tab and the target, then the places.
Result<JournalContent> ParseHeader(std::string_view line) {
  const std::vector<std::string_view> parts = SplitTabs(line);
  JournalContent header;
  // The earlier header has no places, so `places` stays unset, which is distinct from places that
  // are all empty.
  if (parts[0] == kEarlierMagic) {
    if (parts.size() != 2) return Error("a header with the wrong number of fields");
    KVLN_ASSIGN_OR_RETURN(header.target, PathField(parts[1], "kvln-journal"));
    return header;
  }
  if (parts[0] != kMagic) {
    return Error("not a journal of this installer (or of another version)");
  }
  // Seven parts are the magic, the target and five places. Their order here must match the one
  // JournalHeader writes, since nothing in the line names them.
  if (parts.size() != 7) return Error("a header with the wrong number of fields");
  KVLN_ASSIGN_OR_RETURN(header.target, PathField(parts[1], "kvln-journal"));
  RecordedPlaces places;
  KVLN_ASSIGN_OR_RETURN(places.profile, PlaceField(parts[2]));
  KVLN_ASSIGN_OR_RETURN(places.shortcut, PlaceField(parts[3]));
  KVLN_ASSIGN_OR_RETURN(places.start_menu_entry, PlaceField(parts[4]));
  KVLN_ASSIGN_OR_RETURN(places.kept_installer, PlaceField(parts[5]));
  KVLN_ASSIGN_OR_RETURN(places.installed_list, PlaceField(parts[6]));
  header.places = std::move(places);
  return header;
}

// True when `text`, the start of a first line cut short, may still be
// the start of a header of this version or the earlier one.
bool MayBeHeaderStart(std::string_view text) {
  for (const std::string_view magic : {kMagic, kEarlierMagic}) {
    // Compares over the shorter of the two lengths, so "kvln-jo" passes, "hello" does not, and
    // empty text passes.
    const size_t n = std::min(magic.size(), text.size());
    if (magic.substr(0, n) == text.substr(0, n)) return true;
  }
  return false;
}

// Bytes from 0x80 up are left alone, so UTF-8 text is written unchanged. "%" is included because
// it starts an escape.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%'; }

int UpperHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeField(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned copy keeps the shift below from giving a negative index for bytes from 0x80 up.
    // A tab becomes "%09", and "50%" becomes "50%25".
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> UnescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return Error("a control byte that should be escaped");
      out += field[i];
      continue;
    }
    // Checked before the two digits are read: in "ab%4" only two characters remain from the "%",
    // so the field is refused instead of being read past its end.
    if (field.size() - i < 3) return Error("an escape cut short");
    const int high = UpperHexDigit(field[i + 1]);
    const int low = UpperHexDigit(field[i + 2]);
    if (high < 0 || low < 0) return Error("an escape that is not two upper-case hex digits");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string EncodeFileId(const fs::FileId& id) {
  return Hex(id.volume) + ":" + Hex(Wide{id.file_high, id.file}) + ":" + Hex(id.birth) + ":" +
         Hex(id.generation);
}

Result<fs::FileId> ParseFileId(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    // For the last part `colon` is npos, and the oversized count is clamped by substr to the end
    // of the text.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Two fields: an earlier version's, which knew the number alone.
  if (parts.size() != 2 && parts.size() != 4) {
    return Error("an identity that is not volume:file:birth:generation");
  }
  fs::FileId id;
  KVLN_ASSIGN_OR_RETURN(id.volume, ParseHex64(parts[0]));
  // The two-field form is held to 16 digits, so its file_high is 0; the four-field form may use
  // all 128 bits.
  KVLN_ASSIGN_OR_RETURN(const Wide file, ParseHex(parts[1], parts.size() == 2 ? 16 : 32));
  id.file = file.low;
  id.file_high = file.high;
  if (parts.size() == 4) {
    KVLN_ASSIGN_OR_RETURN(id.birth, ParseHex64(parts[2]));
    KVLN_ASSIGN_OR_RETURN(id.generation, ParseHex64(parts[3]));
  }
  return id;
}

std::string JournalHeader(const std::string& target, const RecordedPlaces* places) {
  if (places == nullptr) return std::string(kEarlierMagic) + "\t" + EscapeField(target) + "\n";
  std::string line = std::string(kMagic) + "\t" + EscapeField(target);
  for (const std::string* place : {&places->profile, &places->shortcut, &places->start_menu_entry,
                                   &places->kept_installer, &places->installed_list}) {
    // An empty place must be written as "-", because PlaceField refuses an empty field.
    line += "\t" + (place->empty() ? std::string(kNoPlace) : EscapeField(*place));
  }
  return line + "\n";
}

std::string EncodeUndone(size_t number) {
  return std::string(kUndone) + "\t" + std::to_string(number) + "\n";
}

std::string EncodeCommit() { return std::string(kCommit) + "\n"; }

std::string EncodeChange(const Change& change) {
  const bool named = IsNamedValueLine(change);
  const std::string_view verb_name = named ? "regset" : VerbOf(change.kind).name;
  // For a "regset" line this is the "regvalue" row. Both have one path and no identity, so the
  // layout below suits either; the name field is added separately. The change's `number` and
  // `line` are not written, as reading derives them from its position.
  const Verb& verb = VerbOf(change.kind);
  std::string line = std::string(verb_name) + "\t" + EscapeField(change.path);
  if (verb.paths == 2) line += "\t" + EscapeField(change.to);
  if (verb.has_id) line += "\t" + EncodeFileId(change.id);
  if (named) line += "\t" + EscapeField(change.value_name);
  if (change.kind == Change::Kind::kSetValue) {
    if (!change.had_value) {
      line += "\t-";
    } else if (change.old_is_dword) {
      // Written without escaping, so old_value must be plain decimal digits without leading zeros,
      // or ParseDecimal will refuse the line when the journal is read back.
      line += "\t#" + change.old_value;
    } else {
      line += "\t=" + EscapeField(change.old_value);
    }
  }
  return line + "\n";
}

Result<JournalContent> ParseJournal(std::string_view text) {
  JournalContent journal;
  // Runs parallel to journal.all, one flag for each change.
  std::vector<bool> undone;
  size_t start = 0;
  for (size_t number = 1;; ++number) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without its line feed was cut short by a kill: what it
      // records was never made.
      journal.whole_length = start;
      // Text without any line feed is accepted if it could be the beginning of a header, empty
      // text included; the result then has an empty target and no changes.
      if (number == 1 && !MayBeHeaderStart(text)) {
        return Error("line 1: not a journal of this installer (or of another version)");
      }
      // The pending list is built at the end, when all undo marks are known. In a journal of three
      // changes with "undone 2", it holds the first and third, still numbered 1 and 3.
      for (size_t i = 0; i < journal.all.size(); ++i) {
        if (!undone[i]) journal.pending.push_back(journal.all[i]);
      }
      return journal;
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (number == 1) {
      Result<JournalContent> header = ParseHeader(line);
      if (!header.ok()) return Errorf("line 1: %w", header.error());
      journal.target = std::move(header->target);
      journal.places = std::move(header->places);
      continue;
    }
    // This also refuses undo marks after the commit. A cut last line after it is tolerated, since
    // the branch above returns before getting here.
    if (journal.committed) return Errorf("line %d: a record after the commit", number);
    const std::vector<std::string_view> parts = SplitTabs(line);
    // A "commit" with extra fields is not taken here; it goes on to ParseChange, which fails on it
    // as an unknown change. The same holds for "undone" with a wrong field count.
    if (parts[0] == kCommit && parts.size() == 1) {
      journal.committed = true;
      continue;
    }
    if (parts[0] == kUndone && parts.size() == 2) {
      Result<size_t> done = ParseNumber(parts[1], journal.all.size());
      if (!done.ok()) return Errorf("line %d: %w", number, done.error());
      // Marks count from 1 and the flags from 0. A repeated mark sets the same flag again and
      // changes nothing.
      undone[*done - 1] = true;
      continue;
    }
    Result<Change> change = ParseChange(parts);
    if (!change.ok()) return Errorf("line %d: %w", number, change.error());
    journal.all.push_back(std::move(change).value());
    journal.all.back().number = journal.all.size();
    journal.all.back().line = number;
    undone.push_back(false);
  }
}

}  // namespace kvln::installer
