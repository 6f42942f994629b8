// Native messaging host registration: the host manifest is pointed at the
// host program in the target folder and rewritten in place, and the registry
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

  // The reading handle stays open until the run ends; it lets the rewrite
  // below open the file again meanwhile.
  Result<fs::File> opened = fs::OpenForRead(manifest_path);
  if (!opened.ok()) {
    return Errorf("Failed to read native messaging host manifest file: %w", opened.error());
  }
  fs::File& reading = run.scope.Keep(std::move(opened).value());
  HostManifest manifest;
  // A real manifest is under 1 KiB: a larger one is not read whole.
  Result<std::string> text = fs::ReadUpTo(reading, kHostManifestMost + 1);
  Error decoded = !text.ok() ? text.error()
                  : text->size() > kHostManifestMost
                      ? LargerThanReadError("the file", kHostManifestMost)
                      : DecodeHostManifest(*text, manifest);
  if (!decoded.ok()) {
    return Errorf("Failed to decode native messaging host manifest file: %w", decoded);
  }
  manifest.Path = JoinPath({target, kHostProgram});
  // Encoded before the file is cut to zero length, so that a record that
  // cannot be written leaves the file as it was.
  Result<std::string> line = EncodeHostManifest(manifest);
  if (!line.ok()) {
    return Errorf("Failed to encode native messaging host manifest file: %w", line.error());
  }

  Result<fs::File> created = fs::CreateTruncate(manifest_path, 0666);
  if (!created.ok()) {
    return Errorf("Failed to open native messaging host manifest file: %w", created.error());
  }
  fs::File& writing = run.scope.Keep(std::move(created).value());
  if (Error err = writing.Write(line->data(), line->size())) {
    return Errorf("Failed to encode native messaging host manifest file: %w", err);
  }

  // The value's present content, or its absence, is kept to be put back.
  if (Error err = run.transaction.WillSetRegistryDefault(kNativeMessagingKey)) {
    return Errorf("Failed to open registry key: %w", err);
  }
  Result<registry::Key> key = registry::CreateCurrentUserKey(kNativeMessagingKey);
  if (!key.ok()) return Errorf("Failed to open registry key: %w", key.error());
  registry::Key& kept = run.scope.Keep(std::move(key).value());
  if (Error err = kept.SetDefaultValue(manifest_path)) {
    return Errorf("Failed to set registry key: %w", err);
  }
  return Error();
}

}  // namespace kvln::installer
