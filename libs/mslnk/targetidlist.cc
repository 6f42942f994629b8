#include "libs/mslnk/targetidlist.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "libs/base/utf8.h"
#include "libs/mslnk/win32.h"

namespace kvln::mslnk {
namespace {

// `value` as a 16-bit little-endian field, cut to its low 16 bits.
std::array<uint8_t, 2> Le16(size_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}

// Bytes of a drive item's Data: the type byte and the name with its zero.
constexpr size_t kDriveDataSize = 26;
// Bytes of a file item's Data before the name: type, nine zeros, attributes.
constexpr size_t kFileHeadSize = 12;

// The file entry extension block: its version and signature, and the bytes
// before the name (size, version, signature, two dates, the version
// identifier of the writing system, the localised name's length).
constexpr uint8_t kFileExtensionVersion3[] = {0x03, 0x00};
constexpr uint8_t kFileExtensionSignature[] = {0x04, 0x00, 0xEF, 0xBE};
constexpr uint8_t kFileExtensionWriterId3 = 0x14;
constexpr size_t kFileExtensionHeadSize = 20;

void AppendLe16(std::vector<uint8_t>& out, size_t value) {
  const std::array<uint8_t, 2> bytes = Le16(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

size_t IDListSizeOf(const LinkTargetIDList& list) {
  size_t sum = 2;
  for (const ItemID& item : list.ItemIDList) sum += item.Data.size() + 2;
  return sum;
}

std::array<uint8_t, 2> LinkTargetIDList::Size() const { return Le16(IDListSizeOf(*this)); }

std::vector<uint8_t> LinkTargetIDList::Bytes() const {
  std::vector<uint8_t> out(IDListSize.begin(), IDListSize.end());
  for (const ItemID& item : ItemIDList) {
    out.insert(out.end(), item.Size.begin(), item.Size.end());
    out.insert(out.end(), item.Data.begin(), item.Data.end());
  }
  out.insert(out.end(), TerminalID.begin(), TerminalID.end());
  return out;
}

ItemID ItemIDCLSID(std::span<const uint8_t> b) {
  ItemID item;
  item.Size = Le16(b.size() + 3);
  item.Data.reserve(b.size() + 1);
  item.Data.push_back(ItemIDType.at("clsid"));
  item.Data.insert(item.Data.end(), b.begin(), b.end());
  return item;
}

Result<ItemID> ItemIDDrive(std::string_view text) {
  KVLN_ASSIGN_OR_RETURN(const std::vector<uint8_t> name, systemEncodingFromUTF8String(text));
  ItemID item;
  item.Size = Le16(kDriveDataSize + 2);
  item.Data.assign(kDriveDataSize, 0);
  item.Data[0] = ItemIDType.at("drive");
  // Never past the item's end, and the last byte stays the name's terminator.
  const size_t length = std::min(name.size(), kDriveDataSize - 2);
  std::copy_n(name.begin(), length, item.Data.begin() + 1);
  return item;
}

Result<ItemID> ItemIDFile(std::string_view text) {
  KVLN_ASSIGN_OR_RETURN(const std::vector<uint8_t> name, systemEncodingFromUTF8String(text));
  ItemID item;
  item.Size = Le16(name.size() + kFileHeadSize + 3);
  item.Data.assign(name.size() + kFileHeadSize + 1, 0);
  item.Data[0] = ItemIDType.at("file");
  item.Data[10] = ItemIDMagic.at("file_attr")[0];
  std::copy(name.begin(), name.end(), item.Data.begin() + kFileHeadSize);
  return item;
}

Result<ItemID> ItemIDFileUnicode(std::string_view text) {
  KVLN_ASSIGN_OR_RETURN(ItemID file, ItemIDFile(text));
  // The block follows the ANSI name at the next even offset (offsets count
  // from the item's start, its two size bytes included, so Data's parity is
  // the offset's).
  const auto name_end = std::find(file.Data.begin() + kFileHeadSize, file.Data.end(), 0);
  file.Data.erase(name_end + 1, file.Data.end());
  if (file.Data.size() % 2 != 0) file.Data.push_back(0);

  std::u16string name = Utf16FromUtf8(text);
  name.push_back(u'\0');
  const size_t block_offset = file.Data.size() + 2;
  const size_t block_size = kFileExtensionHeadSize + 2 * name.size() + 2;

  std::vector<uint8_t>& out = file.Data;
  AppendLe16(out, block_size);
  out.insert(out.end(), std::begin(kFileExtensionVersion3), std::end(kFileExtensionVersion3));
  out.insert(out.end(), std::begin(kFileExtensionSignature), std::end(kFileExtensionSignature));
  out.insert(out.end(), 8, 0);  // creation and last access time: unknown
  AppendLe16(out, kFileExtensionWriterId3);
  AppendLe16(out, 0);  // no localised name
  for (const char16_t unit : name) AppendLe16(out, unit);
  AppendLe16(out, block_offset);
  file.Size = Le16(out.size() + 2);
  return file;
}

}  // namespace kvln::mslnk
