// The Shell Link header: its record, the flag and show-command tables, and its
// serialisation.
//
// Records of the file format hold every numeric field as the field's bytes in
// file order (little-endian), so that writing a record is copying its arrays.
// The tables are compile-time constants: complete before any use, never
// changed, safe to read from any thread.
#ifndef KVLN_LIBS_MSLNK_HEADER_H_
#define KVLN_LIBS_MSLNK_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvln::mslnk {

// A fixed table from names to values, looked up by exact name.
template <typename Value, size_t N>
struct NamedValues {
  std::array<std::pair<std::string_view, Value>, N> entries;

  // The value under `name` (case included), or nullptr.
  constexpr const Value* find(std::string_view name) const {
    for (const auto& entry : entries) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  }
  // The value under `name`, which the table must hold.
  constexpr const Value& at(std::string_view name) const { return *find(name); }
};

// HeaderSize: 76.
inline constexpr std::array<uint8_t, 4> HEADERSIZE = {0x4C, 0x00, 0x00, 0x00};
// LinkCLSID 00021401-0000-0000-C000-000000000046 in its stored byte order.
inline constexpr std::array<uint8_t, 16> CLSID = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Window state on start: the bytes of the header field ShowCommand.
inline constexpr NamedValues<std::array<uint8_t, 4>, 3> ShowCommand = {{{
    {"SW_SHOWNORMAL", {0x01, 0x00, 0x00, 0x00}},
    {"SW_SHOWMAXIMIZED", {0x03, 0x00, 0x00, 0x00}},
    {"SW_SHOWMINNOACTIVE", {0x07, 0x00, 0x00, 0x00}},
}}};

// The link flag names in bit order: position i is bit i of the field.
inline constexpr std::array<std::string_view, 27> LinkFlags = {
    "HasLinkTargetIDList",
    "HasLinkInfo",
    "HasName",
    "HasRelativePath",
    "HasWorkingDir",
    "HasArguments",
    "HasIconLocation",
    "IsUnicode",
    "ForceNoLinkInfo",
    "HasExpString",
    "RunInSeparateProcess",
    "Unused1",
    "HasDarwinID",
    "RunAsUser",
    "HasExpIcon",
    "NoPidlAlias",
    "Unused2",
    "RunWithShimLayer",
    "ForceNoLinkTrack",
    "EnableTargetMetadata",
    "DisableLinkPathTracking",
    "DisableKnownFolderTracking",
    "DisableKnownFolderAlias",
    "AllowLinkToLink",
    "UnaliasOnSave",
    "PreferEnvironmentPath",
    "KeepLocalIDListForUNCTarget",
};

// The file attribute names in bit order, placed like the link flags.
inline constexpr std::array<std::string_view, 15> FileAttributesFlags = {
    "FILE_ATTRIBUTE_READONLY",
    "FILE_ATTRIBUTE_HIDDEN",
    "FILE_ATTRIBUTE_SYSTEM",
    "Reserved1",
    "FILE_ATTRIBUTE_DIRECTORY",
    "FILE_ATTRIBUTE_ARCHIVE",
    "Reserved2",
    "FILE_ATTRIBUTE_NORMAL",
    "FILE_ATTRIBUTE_TEMPORARY",
    "FILE_ATTRIBUTE_SPARSE_FILE",
    "FILE_ATTRIBUTE_REPARSE_POINT",
    "FILE_ATTRIBUTE_COMPRESSED",
    "FILE_ATTRIBUTE_OFFLINE",
    "FILE_ATTRIBUTE_NOT_CONTENT_INDEXED",
    "FILE_ATTRIBUTE_ENCRYPTED",
};

// Four bytes of eight bits each.
static_assert(LinkFlags.size() <= 32 && FileAttributesFlags.size() <= 32);

// The header as it stands at the start of the file, 76 bytes.
struct ShellLinkHeader {
  std::array<uint8_t, 4> HeaderSize{};
  std::array<uint8_t, 16> LinkCLSID{};
  std::array<uint8_t, 4> LinkFlags{};
  std::array<uint8_t, 4> FileAttributes{};
  std::array<uint8_t, 8> CreationTime{};
  std::array<uint8_t, 8> AccessTime{};
  std::array<uint8_t, 8> WriteTime{};
  std::array<uint8_t, 4> FileSize{};
  std::array<uint8_t, 4> IconIndex{};
  std::array<uint8_t, 4> ShowCommand{};
  std::array<uint8_t, 2> HotKey{};
  std::array<uint8_t, 2> Reserved1{};
  std::array<uint8_t, 4> Reserved2{};
  std::array<uint8_t, 4> Reserved3{};
};

// The header as callers handle it: the bytes that are written, and the flags
// by name, which Update packs into them. Owned by one thread at a time.
struct header {
  ShellLinkHeader Data;
  std::map<std::string, bool> LinkFlags;
  std::map<std::string, bool> FileAttributes;

  // Packs the two maps into Data.LinkFlags and Data.FileAttributes: every
  // byte a table reaches is rebuilt from the map alone (names the map lacks,
  // or holds as false, are clear; names outside the table are ignored); bytes
  // the table does not reach keep their content.
  void Update();

  // The 76 bytes of Data, fields in order. The maps are not looked at.
  std::vector<uint8_t> Bytes() const;
};

// A header with HeaderSize, LinkCLSID and show command SW_SHOWNORMAL, every
// other field zero and both maps empty.
header Header();

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_HEADER_H_
