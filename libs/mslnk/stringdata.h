// The string data section: entries by name, written in the format's order.
#ifndef KVLN_LIBS_MSLNK_STRINGDATA_H_
#define KVLN_LIBS_MSLNK_STRINGDATA_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvln::mslnk {

// The string data names in the order in which they are written.
inline constexpr std::array<std::string_view, 5> StringDataOptions = {
    "NameString", "RelativePath", "WorkingDir", "CommandLineArguments", "IconLocation",
};

// Entries by name (one of StringDataOptions), each holding its bytes exactly
// as they are to stand in the file: the format's character count and the
// characters, which the caller encodes. Owned by one thread at a time.
struct StringData {
  std::map<std::string, std::vector<uint8_t>> Entries;

  // The entries in StringDataOptions order, unchanged; names outside the
  // table, and empty entries, write nothing.
  std::vector<uint8_t> Bytes() const;
};

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_STRINGDATA_H_
