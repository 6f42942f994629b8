// The record of one installation, kept per install folder beside the kept
// installer: the regular files the package put into the folder, with their
// sizes. A removal of the folder takes away what its record lists and
// nothing else, so two install folders never share one list.
//
// Its file is "installed-files-<16 hex>", the hex digits a digest of the
// folder's path as the file system compares names; its first line names the
// folder, and a record whose line names another folder is not that folder's.
// An earlier version kept one list for the user, "installed-files", that
// names no folder: it describes the folder the entry among installed
// programs names, and no other.
#ifndef KVLN_CMDS_INSTALLER_RECORDS_H_
#define KVLN_CMDS_INSTALLER_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace kvln::installer {

// One regular file that the package put into the install folder.
struct InstalledFile {
  // Relative to the install folder, "/" between its elements.
  std::string path;
  uint64_t size = 0;
  bool operator==(const InstalledFile&) const = default;
};

// A record read back: the folder it describes ("" for the earlier
// version's list) and its files.
struct InstallRecord {
  std::string folder;
  std::vector<InstalledFile> files;
};

// The most a record may hold, for the writer and the reader alike; a larger
// file is not ours.
inline constexpr size_t kInstalledListMost = 16 << 20;

// The earlier version's list, which names no folder.
inline constexpr char kLegacyListFile[] = "installed-files";

// True when a record can hold `path` on a line of its own, unambiguously:
// no control bytes, no backslash.
bool IsRecordableName(std::string_view path);

// The record's file name for `folder`: "installed-files-<16 hex>".
std::string RecordFileName(const std::string& folder);
// True for a name RecordFileName gives.
bool IsRecordFileName(std::string_view name);

// The record as its file holds it: "kvln-installed-files 2", a tab and the
// escaped folder; then "<size>\t<path>" lines. Fails when it would be larger
// than kInstalledListMost.
Result<std::string> EncodeRecord(const std::string& folder,
                                 const std::vector<InstalledFile>& files);
// Reads a record back, or the earlier version's list ("kvln-installed-files
// 1" and no folder); fails with "line N: ..." for anything the installer
// does not write.
Result<InstallRecord> ParseRecord(std::string_view text);

// True when `a` and `b` name one folder as the file system sees it: the same
// text (letter case aside where the system ignores it), or, when both exist,
// the same identity (8.3 aliases, another spelling of the case).
bool SameFolder(const std::string& a, const std::string& b);

// The record of `folder` in `records_folder`: the file whose first line
// names it, the one of RecordFileName first; "" when there is none.
std::string FindRecord(const std::string& records_folder, const std::string& folder);

// Reads the record at `path`; kNotFound when there is none. Its folder must
// be `folder` unless `legacy` (the earlier version's list).
Result<InstallRecord> ReadRecord(const std::string& path, const std::string& folder,
                                 bool legacy = false);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_RECORDS_H_
