/*
 * Writes, reads and finds the lists of installed files, one text file per install folder.
 * EncodeRecord and ParseRecord are the two directions of one format: a header line that names the
 * folder, then a size, a tab and a path per line. A record's file name comes from a digest of the
 * folder's path, but the name is only a first guess: FindRecord and ReadRecord go by the folder in
 * the header, compared by SameFolder. Nothing here writes to disk; EncodeRecord hands back the
 * text.
 */
#include "cmds/installer/records.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/journal.h"
#include "cmds/installer/user_folders.h"
#include "libs/base/ascii.h"
#include "libs/base/path.h"
#include "libs/base/sha256.h"
#include "libs/platform/fs.h"

namespace kvln::installer {
namespace {

constexpr std::string_view kHeader = "kvln-installed-files 2";
constexpr std::string_view kLegacyHeader = "kvln-installed-files 1";
constexpr std::string_view kRecordPrefix = "installed-files-";
constexpr size_t kNameDigits = 16;
// A record's first line is read alone to tell whose it is.
constexpr size_t kMostHeader = 64 << 10;

// The folder's path in the form names are compared in: Windows ignores the
// letter case (of ASCII, in the digest; other spellings are found by the
// first line).
std::string ComparedForm(const std::string& folder) {
  // This form feeds only the digest. If it changed, records already on disk would get other names
  // and be found only by FindRecord's slower search of the folder.
  std::string form = CleanPath(folder);
#ifdef _WIN32
  for (char& c : form) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
#endif
  return form;
}

// The folder a record's first line names; "" for the earlier version's.
Result<std::string> ParseHeader(std::string_view line) {
  if (line == kLegacyHeader) return std::string();
  // A header with nothing after its tab is refused too, as an empty folder is how the earlier
  // version's list is told apart.
  if (line.substr(0, kHeader.size()) != kHeader || line.size() <= kHeader.size() + 1 ||
      line[kHeader.size()] != '\t') {
    return Error("line 1: not a list of installed files");
  }
  Result<std::string> folder = UnescapeField(line.substr(kHeader.size() + 1));
  if (!folder.ok()) return Errorf("line 1: %w", folder.error());
  return folder;
}

// The folder named by the record at `path`; an error when it is not a
// record.
Result<std::string> RecordFolder(const std::string& path) {
  KVLN_ASSIGN_OR_RETURN(fs::File file, fs::OpenExistingRegular(path));
  // A first line longer than the limit shows no newline in what was read, so it fails below as cut
  // short.
  KVLN_ASSIGN_OR_RETURN(const std::string start, fs::ReadUpTo(file, kMostHeader));
  const size_t end = start.find('\n');
  if (end == std::string::npos) return Error("line 1: cut short");
  return ParseHeader(std::string_view(start).substr(0, end));
}

}  // namespace

bool IsRecordableName(std::string_view path) {
  for (const char c : path) {
    // Tab and newline, the format's separators, fall under 0x20. Without the cast, UTF-8 bytes
    // from 0x80 up would be negative where char is signed, and refused as well.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

std::string RecordFileName(const std::string& folder) {
  const std::string form = ComparedForm(folder);
  const std::string digest =
      Sha256Hex(reinterpret_cast<const uint8_t*>(form.data()), form.size());
  return std::string(kRecordPrefix) + digest.substr(0, kNameDigits);
}

bool IsRecordFileName(std::string_view name) {
  if (name.size() != kRecordPrefix.size() + kNameDigits ||
      name.substr(0, kRecordPrefix.size()) != kRecordPrefix) {
    return false;
  }
  for (const char c : name.substr(kRecordPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> EncodeRecord(const std::string& folder,
                                 const std::vector<InstalledFile>& files) {
  std::string text = std::string(kHeader) + "\t" + EscapeField(folder) + "\n";
  for (const InstalledFile& file : files) {
    // The path goes in unescaped, unlike the folder, so it must satisfy IsRecordableName or
    // ParseRecord will refuse the record.
    text += std::to_string(file.size) + "\t" + file.path + "\n";
    if (text.size() > kInstalledListMost) {
      return Errorf("the list of installed files would pass %d bytes", kInstalledListMost);
    }
  }
  return text;
}

Result<InstallRecord> ParseRecord(std::string_view text) {
  InstallRecord record;
  size_t start = 0;
  for (size_t number = 1; start < text.size(); ++number) {
    const size_t end = text.find('\n', start);
    // Every line needs its newline, the last one included, so a file that ends mid-line is refused
    // rather than read with a shortened path.
    if (end == std::string_view::npos) return Errorf("line %d: cut short", number);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (number == 1) {
      KVLN_ASSIGN_OR_RETURN(record.folder, ParseHeader(line));
      continue;
    }
    const size_t tab = line.find('\t');
    const std::optional<uint64_t> size = ParseDecimalDigits(line.substr(0, tab), 19);
    // "12\tres/a.bin" gives size 12 and path "res/a.bin". Without a tab, tab + 1 would wrap to 0
    // and the whole line would become the path, hence the npos test first.
    if (tab == std::string_view::npos || !size) {
      return Errorf("line %d: not a size and a path", number);
    }
    InstalledFile file;
    file.size = *size;
    file.path = std::string(line.substr(tab + 1));
    if (file.path.empty() || !IsRecordableName(file.path)) {
      return Errorf("line %d: not a size and a path", number);
    }
    record.files.push_back(std::move(file));
  }
  // Still 0 only when the text is empty: the loop sets it past a newline on its first pass.
  if (start == 0) return Error("line 1: not a list of installed files");
  return record;
}

bool SameFolder(const std::string& a, const std::string& b) {
  // The earlier version's list has an empty folder, so it never matches here, not even against
  // another empty name.
  if (a.empty() || b.empty()) return false;
  if (SamePathText(CleanPath(a), CleanPath(b))) return true;
  Result<fs::FileId> first = fs::IdentityOf(a);
  Result<fs::FileId> second = fs::IdentityOf(b);
  return first.ok() && second.ok() && *first == *second;
}

std::string FindRecord(const std::string& records_folder, const std::string& folder) {
  const std::string named = JoinPath({records_folder, RecordFileName(folder)});
  if (Result<std::string> of = RecordFolder(named); of.ok() && SameFolder(*of, folder)) {
    return named;
  }
  // The same folder spelled another way, such as by an 8.3 alias, has another digest, so the other
  // records' first lines are tried.
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(records_folder);
  if (!entries.ok()) return "";
  for (const fs::DirEntry& entry : *entries) {
    if (entry.type != fs::FileType::kRegular || !IsRecordFileName(entry.name)) continue;
    const std::string path = JoinPath({records_folder, entry.name});
    if (path == named) continue;  // read above
    if (Result<std::string> of = RecordFolder(path); of.ok() && SameFolder(*of, folder)) {
      return path;
    }
  }
  return "";
}

Result<InstallRecord> ReadRecord(const std::string& path, const std::string& folder,
                                 bool legacy) {
  KVLN_ASSIGN_OR_RETURN(fs::File opened, fs::OpenExistingRegular(path));
  // One byte past the limit is asked for, so that a larger file shows itself instead of being
  // silently cut.
  KVLN_ASSIGN_OR_RETURN(const std::string text, fs::ReadUpTo(opened, kInstalledListMost + 1));
  if (text.size() > kInstalledListMost) return Errorf("%s is larger than a list of ours", path);
  Result<InstallRecord> record = ParseRecord(text);
  if (!record.ok()) return Errorf("%s: %w", path, record.error());
  if (legacy ? !record->folder.empty() : !SameFolder(record->folder, folder)) {
    return Error(path + " is not the record of " + folder, Error(), ErrorCode::kNotFound);
  }
  return record;
}

}  // namespace kvln::installer
