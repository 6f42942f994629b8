/*
 * Makes and removes plain symbolic links through fs, handing its errors back unchanged.
 */
#include "libs/platform/fs.h"
#include "libs/platform/testing/host_link.h"

namespace kvln::testing {

Error MakeHostLink(const std::string& target, const std::string& link) {
  return fs::Symlink(target, link);
}

Error RemoveHostLink(const std::string& link) { return fs::Remove(link); }

}  // namespace kvln::testing
