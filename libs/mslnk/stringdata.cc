/*
 * Walks the fixed name table rather than the map, so the output order does not follow the map's
 * alphabetical one.
 */
#include "libs/mslnk/stringdata.h"

namespace kvln::mslnk {

std::vector<uint8_t> StringData::Bytes() const {
  std::vector<uint8_t> out;
  for (std::string_view name : StringDataOptions) {
    auto it = Entries.find(std::string(name));
    if (it != Entries.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace kvln::mslnk
