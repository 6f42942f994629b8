// A whole Shell Link: the record of one shortcut, its bytes and its file.
#ifndef KVLN_LIBS_MSLNK_SHLLINK_H_
#define KVLN_LIBS_MSLNK_SHLLINK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/mslnk/header.h"
#include "libs/mslnk/linkinfo.h"
#include "libs/mslnk/stringdata.h"
#include "libs/mslnk/targetidlist.h"

namespace kvln::mslnk {

// Everything of one shortcut. The writer is literal: it writes the sections
// as they are held and derives no flag or size; whoever fills the record keeps
// them consistent. Owned by one thread at a time.
struct ShellLink {
  header ShellLinkHeader = Header();
  mslnk::LinkTargetIDList LinkTargetIDList;
  mslnk::LinkInfo LinkInfo;  // never written
  mslnk::StringData StringData;
  std::vector<uint8_t> ExtraData;  // written unchanged, last

  // The header, the ID list (always), the string data and the extra data, in
  // that order; no link info and no terminal block.
  std::vector<uint8_t> Bytes() const;

  // Writes Bytes() to `path` (permission bits 0666) through
  // fs::WriteFileReplacing: a file beside it, flushed, then renamed over it,
  // so a link at `path` is replaced and a failure leaves the previous file
  // whole. Returns the failing step's error unchanged, naming the path.
  Error Save(const std::string& path) const;
};

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_SHLLINK_H_
