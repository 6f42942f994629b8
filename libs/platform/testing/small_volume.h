// POSIX only: a small file system of the test's own, for tests of a volume
// that fills up.
#ifndef KVLN_PLATFORM_TESTING_SMALL_VOLUME_H_
#define KVLN_PLATFORM_TESTING_SMALL_VOLUME_H_

#include <sched.h>
#include <sys/mount.h>

#include <string>

namespace kvln::testing {

// Mounts a tmpfs with `options` ("size=2m", "nr_inodes=64") at the existing
// folder `where`, in a mount namespace of the calling thread's own, made at
// the first call; unmount it with umount2(where, MNT_DETACH). Returns false
// when the system does not let the test make one (no privilege): the test
// then skips. Main thread only.
inline bool MountSmallVolume(const std::string& where, const std::string& options) {
  static const bool unshared =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!unshared) return false;
  return mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace kvln::testing

#endif  // KVLN_PLATFORM_TESTING_SMALL_VOLUME_H_
