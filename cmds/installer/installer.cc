#include "cmds/installer/installer.h"

#include "cmds/installer/options.h"
#include "cmds/installer/user_folders.h"
#include "libs/platform/byte_buffer.h"
#include "libs/base/path.h"
#include "libs/base/quote.h"
#include "libs/util/zip.h"

namespace kvln::installer {
namespace {

constexpr uint32_t kDirMode = 0755;
// How many bytes of a package that does not unpack are shown in the message.
constexpr size_t kExcerptBytes = 128;
// The least room offered to one read of the package.
constexpr size_t kReadRoom = size_t{256} << 10;

// Reserves room for a declared length when the machine could hold it; a
// larger claim is not trusted, and the buffer grows as bytes come instead.
void ReservePlausible(ByteBuffer& buffer, uint64_t declared) {
  const uint64_t memory = ByteBuffer::PhysicalMemory();
  if (declared == 0 || (memory != 0 && declared > memory) || declared > SIZE_MAX) return;
  (void)buffer.Reserve(static_cast<size_t>(declared));  // on failure: grow as needed
}

// Room for the next read: what the buffer has, or more when it is full.
Result<uint8_t*> NextRoom(ByteBuffer& buffer, size_t* room_size) {
  Result<uint8_t*> room = buffer.Room(buffer.capacity() > buffer.size() ? 1 : kReadRoom);
  if (!room.ok()) return Errorf("the package does not fit in memory: %w", room.error());
  *room_size = buffer.capacity() - buffer.size();
  return room;
}

Error ReadWholeFile(fs::File& file, const std::string& path, ByteBuffer& package) {
  if (Result<fs::FileInfo> info = fs::Stat(path); info.ok())
    ReservePlausible(package, info->size + 1);
  for (;;) {
    size_t room_size = 0;
    KVLN_ASSIGN_OR_RETURN(uint8_t * room, NextRoom(package, &room_size));
    KVLN_ASSIGN_OR_RETURN(size_t n, file.Read(room, room_size));
    if (n == 0) return Error();
    package.Commit(n);
  }
}

Error downloadPackage(const Environment& env, const std::string& url, RunResources& resources,
                      OpenDialogs& dialogs, ByteBuffer& package) {
  Result<http::Response> got = http::Get(url);
  if (!got.ok()) return Errorf("Failed to get URL: %w", got.error());
  http::Response& response = resources.response.emplace(std::move(got).value());

  const int64_t declared = response.content_length();
  Result<std::unique_ptr<dialog::ProgressDialog>> opened =
      env.toolkit->OpenProgress(title, declared > 0 ? declared : 0);
  if (!opened.ok()) return Errorf("Failed to show progress dialog: %w", opened.error());
  dialogs.push_back(std::move(opened).value());
  dialog::ProgressDialog* dialog = dialogs.back().get();
  // A cancel aborts a read that waits on a stalled server, so it takes effect
  // at once rather than at the next chunk.
  dialog->SetCancelHook([&response] { response.Abort(); });
  resources.cancel_hook.emplace(dialog);

  if (Error err = dialog->SetText("Downloading KVAD AI Browser...")) {
    return Errorf("Failed to set dialog text: %w", err);
  }
  progress sink = newProgress(dialog);
  // One byte more than declared, so that the read that finds the end needs no growth.
  if (declared > 0) ReservePlausible(package, static_cast<uint64_t>(declared) + 1);
  for (;;) {
    size_t room_size = 0;
    Result<uint8_t*> room = NextRoom(package, &room_size);
    if (!room.ok()) return Errorf("Failed to read response body: %w", room.error());
    Result<size_t> n = response.Read(*room, room_size);
    if (!n.ok()) {
      // A read aborted by the user's cancel reports the cancel itself.
      Error read_error = n.error();
      if (Error ended = dialog->SetValue(sink.n)) {
        read_error = Errorf("failed to set dialog value: %w", ended);
      }
      return Errorf("Failed to read response body: %w", read_error);
    }
    if (*n == 0) break;
    package.Commit(*n);
    if (Error err = sink.Write(*n)) return Errorf("Failed to read response body: %w", err);
  }
  if (response.status() != 200) {
    return Errorf("HTTP status code: %d: %s", response.status(), package.view());
  }
  if (Error err = dialog->Close()) return Errorf("Failed to close progress dialog: %w", err);
  return Error();
}

Error unpackPackage(const Environment& env, const std::string& target, const ByteBuffer& package,
                    OpenDialogs& dialogs) {
  if (Error err = CheckRemovableTarget(env, target)) {
    return Errorf("Failed to uninstall previous version's browser: %w", err);
  }
  if (Error err = fs::RemoveTree(target)) {
    return Errorf("Failed to uninstall previous version's browser: %w", err);
  }
  if (Error err = fs::MakeDirAll(target, kDirMode)) return Errorf("Failed to mkdir: %w", err);

  dialog::ProgressDialog* unpack_dialog = nullptr;
  Progress callbacks;
  callbacks.MaxValue = [&](int64_t entries) {
    Result<std::unique_ptr<dialog::ProgressDialog>> opened =
        env.toolkit->OpenProgress(title, entries);
    if (!opened.ok()) {
      env.error_line("Failed to open progress dialog: " + opened.error().message());
      return;
    }
    dialogs.push_back(std::move(opened).value());
    unpack_dialog = dialogs.back().get();
    if (Error err = unpack_dialog->SetText("Unpacking KVAD AI Browser...")) {
      env.error_line("Failed to set dialog text: " + err.message());
    }
  };
  callbacks.Value = [&](int64_t index) {
    if (unpack_dialog == nullptr) return;
    if (Error err = unpack_dialog->SetValue(index)) {
      env.error_line("Failed to set dialog value: " + err.message());
    }
  };
  if (Error err = UnzipFromBytes(package.data(), package.size(), target, &callbacks)) {
    const std::string_view excerpt = package.view().substr(0, kExcerptBytes);
    return Errorf("Failed to unzip package: %w, content: %s", err, AsciiQuote(excerpt));
  }
  if (unpack_dialog != nullptr) {
    if (Error err = unpack_dialog->Close())
      return Errorf("Failed to close progress dialog: %w", err);
  }
  return Error();
}

// True when `path` is `folder` or lies below it.
bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  if (SamePathText(path, folder)) return true;
  if (path.size() <= folder.size() || !SamePathText(path.substr(0, folder.size()), folder)) {
    return false;
  }
  return IsPathSeparator(path[folder.size()]) || IsPathSeparator(folder.back());
}

}  // namespace

Error progress::Write(size_t size) {
  n += static_cast<int64_t>(size);
  if (Error err = dialog->SetValue(n)) return Errorf("failed to set dialog value: %w", err);
  return Error();
}

progress newProgress(dialog::ProgressDialog* dialog) { return progress{dialog, 0}; }

std::string DefaultTarget(const Environment& env) {
  return JoinPath({LocalAppDataFolder(env), kProgramsFolder, kProductFolder});
}

Error CheckRemovableTarget(const Environment& env, const std::string& target) {
  Result<std::string> absolute = fs::AbsolutePath(target);
  if (!absolute.ok()) return absolute.error();
  if (ParentPath(*absolute) == *absolute) {
    return Errorf("refusing to remove %s: it is the root of a volume", *absolute);
  }
  const std::pair<const char*, std::string> kept[] = {
      {"the home folder", HomeFolder(env)},
      {"the local application-data folder", LocalAppDataFolder(env)},
      {"the roaming application-data folder", RoamingAppDataFolder(env)},
  };
  for (const auto& [what, folder] : kept) {
    if (folder.empty()) continue;
    Result<std::string> kept_absolute = fs::AbsolutePath(folder);
    if (!kept_absolute.ok()) continue;
    if (IsSameOrBelow(*kept_absolute, *absolute)) {
      return Errorf("refusing to remove %s: it is or holds %s %s", *absolute, what, *kept_absolute);
    }
  }
  return Error();
}

Error browserPackagePhase(const Environment& env, const RunOptions& options,
                          RunResources& resources, OpenDialogs& dialogs) {
  ByteBuffer package;
  if (!options.path.empty()) {
    Result<fs::File> file = fs::OpenForRead(options.path);
    if (!file.ok()) return Errorf("Failed to open: %s: %w", options.path, file.error());
    fs::File& opened = resources.package_file.emplace(std::move(file).value());
    if (Error err = ReadWholeFile(opened, options.path, package)) {
      return Errorf("Failed to read file: %s: %w", options.path, err);
    }
  } else {
    KVLN_RETURN_IF_ERROR(downloadPackage(env, options.url, resources, dialogs, package));
  }
  return unpackPackage(env, options.target, package, dialogs);
}

Error runMain(const Environment& env, const RunOptions& options, OpenDialogs& dialogs) {
  RunResources resources;
  KVLN_RETURN_IF_ERROR(browserPackagePhase(env, options, resources, dialogs));
  return Error();
}

int Main(const std::vector<std::string>& args, const Environment& env) {
  const std::vector<OptionSpec> specs = {
      {"url", kDefaultPackageUrl, "KVAD AI Browser Package URL"},
      {"exturl", kDefaultExtensionUpdateUrl, "KVAD AI Browser Extension update URL"},
      {"path", "", "KVAD AI Browser Package Path"},
      {"target", DefaultTarget(env), "Path to install KVAD AI Browser"},
  };
  ParsedOptions parsed = ParseOptions(kProgramName, specs, args);
  if (parsed.exit) {
    std::string output = parsed.error_output;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    env.error_line(output);
    return parsed.exit_status;
  }
  RunOptions options{parsed.values[0], parsed.values[1], parsed.values[2], parsed.values[3]};
  // Everything the run writes (registry, manifest, shortcut) must point at a
  // real place, whatever the working directory is later.
  if (Result<std::string> absolute = fs::AbsolutePath(options.target); absolute.ok()) {
    options.target = *absolute;
  }

  OpenDialogs dialogs;
  const Error err = runMain(env, options, dialogs);
  if (err.ok()) {
    if (Error box = env.toolkit->InfoBox("KVAD AI Browser is installed", title)) {
      env.error_line(box.message());
      return 1;
    }
    return 0;
  }
  if (Is(err, CanceledError())) return 0;
  env.error_line(err.message());
  if (Error box =
          env.toolkit->ErrorBox("Failed to install KVAD AI Browser: " + err.message(), title)) {
    env.error_line(box.message());
  }
  return 1;
}

}  // namespace kvln::installer
