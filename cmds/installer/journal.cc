#include "cmds/installer/journal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvln::installer {
namespace {

constexpr std::string_view kHeader = "kvln-journal 1";

struct Verb {
  std::string_view name;
  Change::Kind kind;
  size_t fields;  // after the verb
};

constexpr Verb kVerbs[] = {
    {"mkdir", Change::Kind::kMadeDir, 1},  {"create", Change::Kind::kCreated, 1},
    {"move", Change::Kind::kMoved, 2},     {"aside", Change::Kind::kSetAside, 2},
    {"regkey", Change::Kind::kMadeKey, 1}, {"regvalue", Change::Kind::kSetValue, 2},
};

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%'; }

std::string EscapeField(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of one escaped field; fails on a bad escape or a raw byte that
// should have been escaped.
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
    if (field.size() - i < 3) return Error("an escape cut short");
    const int high = HexDigit(field[i + 1]);
    const int low = HexDigit(field[i + 2]);
    if (high < 0 || low < 0) return Error("an escape that is not two upper-case hex digits");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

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

Result<Change> ParseChange(std::string_view line) {
  const std::vector<std::string_view> parts = SplitTabs(line);
  const Verb* verb = nullptr;
  for (const Verb& candidate : kVerbs) {
    if (candidate.name == parts[0]) verb = &candidate;
  }
  if (verb == nullptr) return Error("an unknown change");
  if (parts.size() != verb->fields + 1)
    return Errorf("\"%s\" with the wrong number of fields", verb->name);
  Change change;
  change.kind = verb->kind;
  KVLN_ASSIGN_OR_RETURN(change.path, UnescapeField(parts[1]));
  if (change.path.empty()) return Errorf("\"%s\" of an empty path", verb->name);
  if (verb->kind == Change::Kind::kSetValue) {
    const std::string_view value = parts[2];
    if (value == "-") return change;
    if (value.empty() || value[0] != '=')
      return Error("a registry value that is neither - nor =text");
    change.had_value = true;
    KVLN_ASSIGN_OR_RETURN(change.old_value, UnescapeField(value.substr(1)));
  } else if (verb->fields == 2) {
    KVLN_ASSIGN_OR_RETURN(change.to, UnescapeField(parts[2]));
    if (change.to.empty()) return Errorf("\"%s\" to an empty path", verb->name);
  }
  return change;
}

// The number of an "undone" line: decimal, from 1 to `count`.
Result<size_t> ParseUndone(std::string_view field, size_t count) {
  if (field.empty() || field.size() > 9) return Error("an undone change that is not a number");
  size_t number = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return Error("an undone change that is not a number");
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  if (number == 0 || number > count) return Error("an undone change that is not in the journal");
  return number;
}

}  // namespace

std::string JournalHeader() { return std::string(kHeader) + "\n"; }

std::string EncodeUndone(size_t number) { return "undone\t" + std::to_string(number) + "\n"; }

std::string EncodeChange(const Change& change) {
  std::string_view name;
  for (const Verb& verb : kVerbs) {
    if (verb.kind == change.kind) name = verb.name;
  }
  std::string line = std::string(name) + "\t" + EscapeField(change.path);
  switch (change.kind) {
    case Change::Kind::kMoved:
    case Change::Kind::kSetAside:
      line += "\t" + EscapeField(change.to);
      break;
    case Change::Kind::kSetValue:
      line += change.had_value ? "\t=" + EscapeField(change.old_value) : std::string("\t-");
      break;
    default:
      break;
  }
  return line + "\n";
}

Result<std::vector<Change>> ParseJournal(std::string_view text) {
  std::vector<Change> changes;
  std::vector<bool> undone;
  size_t start = 0;
  for (size_t number = 1;; ++number) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without its line feed was cut short by a kill: its
      // change was never made. The header is written with the first change,
      // so a header cut short lists nothing that happened.
      if (number == 1 && kHeader.substr(0, text.size() - start) != text.substr(start)) {
        return Error("line 1: not a journal of this installer");
      }
      std::vector<Change> pending;
      for (size_t i = 0; i < changes.size(); ++i) {
        if (!undone[i]) pending.push_back(std::move(changes[i]));
      }
      return pending;
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (number == 1) {
      if (line != kHeader)
        return Error("line 1: not a journal of this installer (or of a later version)");
      continue;
    }
    if (line.rfind("undone\t", 0) == 0) {
      Result<size_t> done = ParseUndone(line.substr(7), changes.size());
      if (!done.ok()) return Errorf("line %d: %w", static_cast<int64_t>(number), done.error());
      undone[*done - 1] = true;
      continue;
    }
    Result<Change> change = ParseChange(line);
    if (!change.ok()) return Errorf("line %d: %w", static_cast<int64_t>(number), change.error());
    changes.push_back(std::move(change).value());
    changes.back().number = changes.size();
    undone.push_back(false);
  }
}

}  // namespace kvln::installer
