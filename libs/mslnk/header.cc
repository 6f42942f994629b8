#include "libs/mslnk/header.h"

#include <span>

namespace kvln::mslnk {

header Header() {
  header h;
  h.Data.HeaderSize = HEADERSIZE;
  h.Data.LinkCLSID = CLSID;
  h.Data.ShowCommand = ShowCommand.at("SW_SHOWNORMAL");
  return h;
}

namespace {

// Packs the names of `table` that `flags` holds as true into `field`: the name
// at position i is bit i % 8 of byte i / 8. Each byte the table reaches starts
// from zero; the others are left alone.
void PackFlags(std::span<const std::string_view> table, const std::map<std::string, bool>& flags,
               std::span<uint8_t> field) {
  int bit = 8;
  int byte = -1;
  for (std::string_view name : table) {
    if (bit > 7) {
      ++byte;
      field[static_cast<size_t>(byte)] = 0;
      bit = 0;
    }
    auto it = flags.find(std::string(name));
    if (it != flags.end() && it->second) {
      field[static_cast<size_t>(byte)] |= static_cast<uint8_t>(1u << bit);
    }
    ++bit;
  }
}

template <size_t N>
void Append(std::vector<uint8_t>& out, const std::array<uint8_t, N>& field) {
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

void header::Update() {
  PackFlags(mslnk::LinkFlags, LinkFlags, Data.LinkFlags);
  PackFlags(FileAttributesFlags, FileAttributes, Data.FileAttributes);
}

std::vector<uint8_t> header::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(76);
  Append(out, Data.HeaderSize);
  Append(out, Data.LinkCLSID);
  Append(out, Data.LinkFlags);
  Append(out, Data.FileAttributes);
  Append(out, Data.CreationTime);
  Append(out, Data.AccessTime);
  Append(out, Data.WriteTime);
  Append(out, Data.FileSize);
  Append(out, Data.IconIndex);
  Append(out, Data.ShowCommand);
  Append(out, Data.HotKey);
  Append(out, Data.Reserved1);
  Append(out, Data.Reserved2);
  Append(out, Data.Reserved3);
  return out;
}

}  // namespace kvln::mslnk
