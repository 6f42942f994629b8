#include "libs/mslnk/shllink.h"

#include "libs/platform/fs.h"

namespace kvln::mslnk {

std::vector<uint8_t> ShellLink::Bytes() const {
  std::vector<uint8_t> out = ShellLinkHeader.Bytes();
  const std::vector<uint8_t> ids = LinkTargetIDList.Bytes();
  out.insert(out.end(), ids.begin(), ids.end());
  const std::vector<uint8_t> strings = StringData.Bytes();
  out.insert(out.end(), strings.begin(), strings.end());
  out.insert(out.end(), ExtraData.begin(), ExtraData.end());
  return out;
}

Error ShellLink::Save(const std::string& path) const {
  const std::vector<uint8_t> bytes = Bytes();
  // Beside and renamed over: a link at the name is replaced, never written
  // through, and a failed write leaves the previous shortcut whole.
  return fs::WriteFileReplacing(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0666);
}

}  // namespace kvln::mslnk
