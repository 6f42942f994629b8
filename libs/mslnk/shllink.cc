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
  KVLN_ASSIGN_OR_RETURN(fs::File file, fs::CreateTruncate(path, 0666));
  const std::vector<uint8_t> bytes = Bytes();
  Error err = file.Write(bytes.data(), bytes.size());
  if (err.ok()) err = file.Sync();
  // The outcome is settled; closing cannot change it.
  (void)file.Close();
  return err;
}

}  // namespace kvln::mslnk
