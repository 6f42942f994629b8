// The frame of one installation run: what it keeps open and what its phases
// work with. Everything here runs on the program's main thread.
#ifndef KVLN_CMDS_INSTALLER_RUN_H_
#define KVLN_CMDS_INSTALLER_RUN_H_

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cmds/installer/installer.h"
#include "cmds/installer/places.h"
#include "cmds/installer/transaction.h"
#include "libs/base/error.h"
#include "libs/platform/http.h"

namespace kvln::installer {

// Keeps what one installation run opens (files, responses, registry keys)
// and releases it when the run ends, the last acquired first, whatever way
// the run ends. Release failures are ignored: the owners' destructors report
// nothing. Not thread-safe; the run's thread only.
class RunScope {
 public:
  RunScope() = default;
  ~RunScope() { Release(); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  // Takes a move-only owner and returns a reference to it that stays valid
  // until the scope releases it.
  template <typename T>
  T& Keep(T owner) {
    auto held = std::make_unique<Held<T>>(std::move(owner));
    T& kept = held->value;
    owners_.push_back(std::move(held));
    return kept;
  }

  // Calls `release` when the scope releases, in its place in the order.
  void Defer(std::function<void()> release) { Keep(Deferred{std::move(release)}); }

  // Releases everything now, the last acquired first; the scope can be
  // used again afterwards.
  void Release() {
    while (!owners_.empty()) owners_.pop_back();
  }

 private:
  struct Owner {
    virtual ~Owner() = default;
  };
  template <typename T>
  struct Held final : Owner {
    explicit Held(T owner) : value(std::move(owner)) {}
    T value;
  };
  struct Deferred {
    Deferred(std::function<void()> fn) : release(std::move(fn)) {}
    Deferred(Deferred&& other) noexcept : release(std::exchange(other.release, nullptr)) {}
    Deferred& operator=(Deferred&&) = delete;
    ~Deferred() {
      if (release) release();
    }
    std::function<void()> release;
  };

  std::vector<std::unique_ptr<Owner>> owners_;
};

// What every phase of a run works with.
struct Run {
  const Environment& env;
  // url, exturl, path and target; the target is already absolute.
  const RunOptions& options;
  // Where the run makes its changes.
  const Places& places;
  // What the run opens, released when it ends.
  RunScope& scope;
  // Progress dialogs the run opened; they outlive the run.
  OpenDialogs& dialogs;
  // Every change to the user's machine goes through it, so that a failed
  // run can be undone.
  Transaction& transaction;
};

// The options of a download that the run asks for again when its body
// breaks (http::kInstallerResumeRetries times, each logged); `canceler`, when
// set, ends it at any step.
http::Options ResumingDownload(const Run& run, http::Canceler* canceler);

// The phases, in the order the run takes them; each returns the first error
// it meets, wrapped with its own message.

// Obtains the package (the local file `path`, or a download of `url`) and
// replaces the target folder with it (package.cc).
Error browserPackagePhase(Run& run);
// Installs the two extensions into the profile folder (extensions.cc).
Error extensionPhase(Run& run);
// Points the host manifest at the host program and registers it (registration.cc).
Error registrationPhase(Run& run);
// Puts the browser's shortcut on the desktop (shortcut.cc).
Error shortcutPhase(Run& run);
// Keeps a copy of the installer and the list of the installed files, and
// registers the entry among the user's installed programs (uninstall_entry.cc).
Error uninstallEntryPhase(Run& run);

// Writes the new file `path` (failing when anything is there) with `data`
// and `mode`, and makes it durable (uninstall_entry.cc).
Error WriteNewFile(const std::string& path, std::string_view data, uint32_t mode);

// Runs `body` as one transaction on the places of `options.target`: an
// earlier run's journal is finished first; a failure, a cancel or an
// exception undoes what `body` changed (the error then also names what could
// not be restored), success commits it. The caller holds the run lock.
Error RunTransaction(const Environment& env, const RunOptions& options, OpenDialogs& dialogs,
                     const std::function<Error(Run&)>& body);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_RUN_H_
