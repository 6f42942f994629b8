#include "libs/mslnk/mslnk.h"

#include <string>

#include "libs/base/utf8.h"
#include "libs/mslnk/win32.h"

namespace kvln::mslnk {
namespace {

// White space as Unicode defines it (the White_Space property).
bool IsSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t c = 0;
    size_t length = DecodeUtf8(text.substr(pos), &c);
    const bool space = length != 0 && IsSpace(c);
    if (length == 0) length = 1;  // an invalid byte is not white space
    if (!space) {
      if (begin == text.size()) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

Result<ShellLink> LinkRecord(std::string_view target) {
  const std::string_view trimmed = TrimSpace(target);
  std::string_view drive = "C:\\";
  std::string_view path = trimmed;
  if (trimmed.size() >= 3 && trimmed[1] == ':' && trimmed[2] == '\\') {
    drive = trimmed.substr(0, 3);
    path = trimmed.substr(3);
  }

  ShellLink link;
  LinkTargetIDList& ids = link.LinkTargetIDList;
  ids.ItemIDList.push_back(ItemIDCLSID(ItemIDMagic.at("MY_COMPUTER")));
  KVLN_ASSIGN_OR_RETURN(ItemID drive_item, ItemIDDrive(drive));
  ids.ItemIDList.push_back(std::move(drive_item));
  // A name the ANSI code page cannot hold would reach the shell with
  // replacement characters and name another file: the item then carries it
  // in UTF-16 as well, which the shell reads first.
  Result<bool> fits = FitsSystemEncoding(path);
  if (!fits.ok()) return Errorf("link target in the ANSI code page: %w", fits.error());
  KVLN_ASSIGN_OR_RETURN(ItemID file_item, *fits ? ItemIDFile(path) : ItemIDFileUnicode(path));
  ids.ItemIDList.push_back(std::move(file_item));
  // Past 16 bits the sizes would wrap and a reader would take the list apart
  // at the wrong places.
  if (const size_t size = IDListSizeOf(ids); size > kMaxIDListSize) {
    return Error("link target too long: its ID list takes " + std::to_string(size) +
                     " bytes, the format allows " + std::to_string(kMaxIDListSize),
                 Error(), ErrorCode::kInvalidArgument);
  }
  ids.IDListSize = ids.Size();

  header& h = link.ShellLinkHeader;
  h.LinkFlags["HasLinkTargetIDList"] = true;
  h.LinkFlags["ForceNoLinkInfo"] = true;
  h.FileAttributes["FILE_ATTRIBUTE_NORMAL"] = true;
  h.Update();
  return link;
}

Error LinkFile(std::string_view target, const std::string& name) {
  KVLN_ASSIGN_OR_RETURN(ShellLink link, LinkRecord(target));
  return link.Save(name);
}

}  // namespace kvln::mslnk
