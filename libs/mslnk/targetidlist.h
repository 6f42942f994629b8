// The ID list section: its records, their serialisation, and the builders of
// the items a link to a program on a local drive needs.
#ifndef KVLN_LIBS_MSLNK_TARGETIDLIST_H_
#define KVLN_LIBS_MSLNK_TARGETIDLIST_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/mslnk/header.h"

namespace kvln::mslnk {

// The type byte of an item, by item kind.
inline constexpr NamedValues<uint8_t, 4> ItemIDType = {{{
    {"file", 0x32},
    {"directory", 0x31},
    {"drive", 0x2F},
    {"clsid", 0x1F},
}}};

namespace internal {
// The type byte 0x50 and the My Computer folder's class identifier
// {20D04FE0-3AEA-1069-A2D8-08002B30309D} in its stored byte order.
inline constexpr uint8_t kMyComputer[] = {0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                          0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
inline constexpr uint8_t kFileAttr[] = {0x20, 0x00};
inline constexpr uint8_t kDirectoryAttr[] = {0x10, 0x00};
}  // namespace internal

// Fixed bytes of the items.
inline constexpr NamedValues<std::span<const uint8_t>, 3> ItemIDMagic = {{{
    {"MY_COMPUTER", internal::kMyComputer},
    {"file_attr", internal::kFileAttr},
    {"directory_attr", internal::kDirectoryAttr},
}}};

// One item of the ID list. Nothing ties Size to Data; the builders below make
// them agree.
struct ItemID {
  std::array<uint8_t, 2> Size{};  // the item's length in the file, these bytes included
  std::vector<uint8_t> Data;      // everything of the item after Size
};

// The ID list section. Owned by one thread at a time.
struct LinkTargetIDList {
  std::array<uint8_t, 2> IDListSize{};  // the bytes after it: items and terminator
  std::vector<ItemID> ItemIDList;
  std::array<uint8_t, 2> TerminalID{};

  // The value for IDListSize: 2 plus, per item, its Data length plus 2, as a
  // 16-bit value (it wraps past 65535; see FitsIDListSize). Not stored.
  std::array<uint8_t, 2> Size() const;

  // IDListSize, each item's Size and Data, TerminalID, all as stored.
  std::vector<uint8_t> Bytes() const;
};

// The largest value of a 16-bit size field.
inline constexpr size_t kMaxIDListSize = 0xFFFF;

// The true sum that Size wraps to 16 bits.
size_t IDListSizeOf(const LinkTargetIDList& list);

// A class-identifier item: type byte 0x1F followed by `b`.
ItemID ItemIDCLSID(std::span<const uint8_t> b);

// The 28-byte drive item for `text` (e.g. "C:\") in the ANSI code page. A text
// that does not fit is cut so that the name keeps a terminating zero. Errors:
// those of systemEncodingFromUTF8String.
Result<ItemID> ItemIDDrive(std::string_view text);

// The file item holding `text` as one name in the ANSI code page, followed by
// two zero bytes. Errors: those of systemEncodingFromUTF8String.
Result<ItemID> ItemIDFile(std::string_view text);

// The file item for a name the ANSI code page cannot hold: ItemIDFile's item
// up to its name's terminating zero, a zero byte when that ends on an odd
// offset, then the file entry extension block with `text` (UTF-8; invalid
// bytes count as U+FFFD) in UTF-16 (version 3: no dates, the name with its
// terminating zero unit, no localised name), ending in the block's offset in
// the item. The shell takes the name from the block before the ANSI one.
// Errors: those of ItemIDFile.
Result<ItemID> ItemIDFileUnicode(std::string_view text);

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_TARGETIDLIST_H_
