// The shell link writer's entry point: a shortcut to a program on a local
// drive.
#ifndef KVLN_LIBS_MSLNK_MSLNK_H_
#define KVLN_LIBS_MSLNK_MSLNK_H_

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/mslnk/shllink.h"

namespace kvln::mslnk {

// The record LinkFile saves for `target`: header flags HasLinkTargetIDList and
// ForceNoLinkInfo, attribute FILE_ATTRIBUTE_NORMAL, and an ID list of the My
// Computer item, the drive item (the first three bytes when `target`, trimmed
// of white space, starts with a letter-colon-backslash form, else "C:\") and
// one file item with the rest of the path; when the ANSI code page lacks a
// character of that rest, the file item also holds it in UTF-16
// (ItemIDFileUnicode), and its bytes are unchanged otherwise. No link info,
// string data or extra data. Fails (kInvalidArgument) when the ID list would
// not fit its 16-bit size, or with the error of a failed conversion.
Result<ShellLink> LinkRecord(std::string_view target);

// Writes the shortcut file `name` (used as given; an existing file is
// replaced) pointing at `target`. Errors: the target is too long for the
// format (nothing is created), or Save's error unchanged. Any thread may call
// it.
Error LinkFile(std::string_view target, const std::string& name);

}  // namespace kvln::mslnk

#endif  // KVLN_LIBS_MSLNK_MSLNK_H_
