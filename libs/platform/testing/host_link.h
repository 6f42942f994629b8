// Links made by the host system, for tests of walks that must not follow
// them.
#ifndef KVLN_PLATFORM_TESTING_HOST_LINK_H_
#define KVLN_PLATFORM_TESTING_HOST_LINK_H_

#include <string>

#include "libs/base/error.h"

namespace kvln::testing {

// Makes a link at `link` to the existing `target`. Native build: a symbolic
// link. Windows build under Wine: a symbolic link of the Unix host (made by
// its `ln`), which Wine shows as a plain folder or file. Fails on Windows
// itself and wherever the link cannot be made.
Error MakeHostLink(const std::string& target, const std::string& link);

// Removes a link MakeHostLink made (Wine cannot remove a host link to a
// folder itself).
Error RemoveHostLink(const std::string& link);

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_HOST_LINK_H_
