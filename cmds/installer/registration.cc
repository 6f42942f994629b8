// Native messaging host registration: the host manifest is pointed at the
// host program in the target folder and rewritten in one step, and the registry
// key at which the browser looks hosts up is given the manifest's path.
#include <string>
#include <utility>

#include "cmds/installer/body.h"
#include "cmds/installer/host_manifest.h"
#include "cmds/installer/run.h"
#include "libs/base/path.h"
#include "libs/platform/fs.h"
#include "libs/platform/registry.h"

namespace kvln::installer {

Error registrationPhase(Run& run) {
  const std::string& target = run.options.target;
  const std::string manifest_path = JoinPath({target, kExtensionsFolder, kHostManifestFile});

  // Read through a handle closed before the rewrite below: Windows refuses
  // to rename over a file that is open without delete sharing.
  Result<std::string> text = Error();
  {
    Result<fs::File> reading = fs::OpenForRead(manifest_path);
    if (!reading.ok()) {
      return Errorf("Failed to read native messaging host manifest file: %w", reading.error());
    }
    // A real manifest is under 1 KiB: a larger one is not read whole.
    text = fs::ReadUpTo(*reading, kHostManifestMost + 1);
  }
  HostManifest manifest;
  Error decoded = !text.ok() ? text.error()
                  : text->size() > kHostManifestMost
                      ? LargerThanReadError("the file", kHostManifestMost)
                      : DecodeHostManifest(*text, manifest);
  if (!decoded.ok()) {
    return Errorf("Failed to decode native messaging host manifest file: %w", decoded);
  }
  manifest.Path = JoinPath({target, kHostProgram});
  // Encoded before anything is written, so that a record that cannot be
  // written leaves the file as it was.
  Result<std::string> line = EncodeHostManifest(manifest);
  if (!line.ok()) {
    return Errorf("Failed to encode native messaging host manifest file: %w", line.error());
  }

  // Written beside and renamed over: a link planted at the name is replaced,
  // and a write cut short leaves the package's manifest whole.
  if (Error err = fs::WriteFileReplacing(manifest_path, *line, 0666)) {
    return Errorf("Failed to encode native messaging host manifest file: %w", err);
  }

  // The keys it creates, and the value's present content or its absence,
  // are recorded to be put back.
  Result<registry::Key> key = run.transaction.CreateRegistryKey(run.places.host_key);
  if (!key.ok()) return Errorf("Failed to open registry key: %w", key.error());
  registry::Key& kept = run.scope.Keep(std::move(key).value());
  if (Error err = run.transaction.SetRegistryDefault(kept, run.places.host_key, manifest_path)) {
    return Errorf("Failed to set registry key: %w", err);
  }
  return Error();
}

}  // namespace kvln::installer
