// A place for the link info section. This writer never serialises it: the
// links it makes carry ForceNoLinkInfo and find their target by the ID list.
#ifndef KVLN_LIBS_MSLNK_LINKINFO_H_
#define KVLN_LIBS_MSLNK_LINKINFO_H_

#include <array>
#include <cstdint>
#include <vector>

namespace kvln::mslnk {

struct LinkInfo {
  std::array<uint8_t, 4> LinkInfoSize{};
  std::array<uint8_t, 4> LinkInfoHeaderSize{};
  std::array<uint8_t, 4> LinkInfoFlags{};
  std::array<uint8_t, 4> VolumeIDOffset{};
  std::array<uint8_t, 4> LocalBasePathOffset{};
  std::array<uint8_t, 4> CommonNetworkRelativeLinkOffset{};
  std::array<uint8_t, 4> CommonPathSuffixOffset{};
  std::vector<uint8_t> LocalBasePathOffsetUnicode;
  std::vector<uint8_t> CommonPathSuffixOffsetUnicode;
  std::vector<uint8_t> VolumeID;
  std::vector<uint8_t> LocalBasePath;
  std::vector<uint8_t> CommonNetworkRelativeLink;
  std::vector<uint8_t> CommonPathSuffix;
  std::vector<uint8_t> LocalBasePathUnicode;
  std::vector<uint8_t> CommonPathSuffixUnicode;
};

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_LINKINFO_H_
