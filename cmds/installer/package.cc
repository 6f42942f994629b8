// The browser package phase: obtain the package whole in memory, then
// replace the target folder with it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmds/installer/body.h"
#include "cmds/installer/ranged_download.h"
#include "cmds/installer/run_log.h"
#include "cmds/installer/run.h"
#include "cmds/installer/target.h"
#include "cmds/installer/transfer_figures.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/byte_buffer.h"
#include "libs/platform/fs.h"
#include "libs/platform/http.h"
#include "libs/util/zip.h"
#include "libs/util/zip_entry.h"

namespace kvln::installer {
namespace {

// The files and bytes of an archive's entries, for the unpacking's figures.
class UnpackCount {
 public:
  explicit UnpackCount(const std::vector<zip::Entry>& entries) {
    files_before_.reserve(entries.size() + 1);
    bytes_before_.reserve(entries.size() + 1);
    files_before_.push_back(0);
    bytes_before_.push_back(0);
    for (const zip::Entry& entry : entries) {
      files_before_.push_back(files_before_.back() + (unzip::IsDirectoryEntry(entry) ? 0 : 1));
      bytes_before_.push_back(bytes_before_.back() + entry.uncompressed_size);
    }
  }
  // "12 of 345 files, 48.2 MB of 152.9 MB" once the first `done` entries are.
  std::string Line(size_t done) const {
    done = std::min(done, files_before_.size() - 1);
    return UnpackLine(files_before_[done], files_before_.back(), bytes_before_[done],
                      bytes_before_.back());
  }

 private:
  // Of the entries before each index (and of all, last).
  std::vector<uint64_t> files_before_;
  std::vector<uint64_t> bytes_before_;
};

Error readPackageFile(Run& run, ByteBuffer& package) {
  const std::string& path = run.options.path;
  Result<fs::File> opened = fs::OpenForRead(path);
  if (!opened.ok()) return Errorf("Failed to open: %s: %w", path, opened.error());
  fs::File& file = run.scope.Keep(std::move(opened).value());
  if (Error err = ReadWholeFile(file, path, package)) {
    return Errorf("Failed to read file: %s: %w", path, err);
  }
  return Error();
}

// Reads the body of `response` as the whole package, after the bytes the
// package may hold already, and shows an error page as the failure.
Error readWholePackage(DownloadDialog& shown, http::Response& response, RequestLine& logged,
                       ByteBuffer& package) {
  Result<BodyCallbacks> callbacks = shown.Count(response);
  if (!callbacks.ok()) return Errorf("Failed to read response body: %w", callbacks.error());
  // An error page is only shown: its head is all that is kept.
  const bool error_page = response.status() != 200;
  BodyExcerpt page;
  Error read = error_page ? ReadBodyExcerpt(response, page, callbacks->chunk)
                          : ReadWholeBody(response, package, *callbacks);
  logged.Read(error_page ? page.length : package.size());
  if (Error err = std::move(read)) {
    logged.Failed(err);
    // A read that the user's cancel aborted reports the cancel itself, so
    // the run ends quietly.
    return Errorf("Failed to read response body: %w", shown.ReadFailure(err));
  }
  // The bar ends at the bytes that came.
  if (Error err = shown.Show()) return Errorf("Failed to read response body: %w", err);
  if (error_page) return Errorf("HTTP status code: %d: %s", response.status(), page.Shown());
  return Error();
}

// Sends the GET for the package with `options`, logged on `logged`.
Result<http::Response*> askForPackage(Run& run, DownloadDialog& shown, const http::Options& options,
                                      RequestLine& logged) {
  Result<http::Response> got = http::Get(run.options.url, options);
  if (!got.ok()) {
    logged.Failed(got.error());
    // A cancel while connecting or waiting ends the run quietly.
    return Errorf("Failed to get URL: %w", shown.CanceledOr(got.error()));
  }
  http::Response& response = run.scope.Keep(std::move(got).value());
  logged.Responded(response.status(), response.content_length());
  return &response;
}

// Downloads the package into `package`. An upgrade (an installation of ours
// at the target) first asks for the archive's tail: a server that answers
// it with a part of a known whole and a validator lets the download fetch
// only what changed, into the staged folder (`ranged` then says so); any
// other answer is read as the whole package, as before.
Error downloadPackage(Run& run, ByteBuffer& package, RangedOutcome& ranged) {
  // The dialog shows from the first moment, its bar moving without a
  // maximum until the answer declares one: the user sees the installer and
  // can cancel while it connects and waits for the server.
  KVLN_ASSIGN_OR_RETURN(DownloadDialog * shown,
                        DownloadDialog::Open(run, "Downloading KVAD AI Browser..."));
  http::Response* response = nullptr;
  std::optional<RequestLine> logged;
  if (IsInstallation(run.options.target)) {
    http::Options options = shown->Options(run);
    options.range = http::RangeRequest{kTailBytes, 0, 0, ""};
    logged.emplace(*run.env.log, run.options.url);
    logged->Range("bytes=-" + std::to_string(kTailBytes));
    KVLN_ASSIGN_OR_RETURN(response, askForPackage(run, *shown, options, *logged));
    if (response->part() && !response->validator().empty()) {
      KVLN_ASSIGN_OR_RETURN(ranged, DownloadByRanges(run, *shown, *response, *logged, package));
      response = ranged.whole;
    } else if (response->status() == 206 || response->status() == 416) {
      // A part the ranged way cannot use: the whole package, asked for anew.
      run.env.log->Note("upgrade: the whole package: the server's " +
                        std::to_string(response->status()) + " has no validator or no total");
      response = nullptr;
    }
  }
  if (ranged.way != RangedOutcome::Way::kStaged) {
    if (response == nullptr) {
      logged.emplace(*run.env.log, run.options.url);
      KVLN_ASSIGN_OR_RETURN(response, askForPackage(run, *shown, shown->Options(run), *logged));
    } else if (ranged.way == RangedOutcome::Way::kWholeRead) {
      // The reading of the whole package that a range request brought.
      logged.emplace(*run.env.log, run.options.url);
      logged->Responded(response->status(), response->content_length());
    }
    KVLN_RETURN_IF_ERROR(readWholePackage(*shown, *response, *logged, package));
  }
  if (Error err = shown->Close()) {
    return Errorf("Failed to close progress dialog: %w", err);
  }
  return Error();
}

// The package is unpacked into the staging folder under a progress dialog,
// whose Cancel stops the unpacking.
Error unzipWithProgress(Run& run, const ByteBuffer& package, const zip::Reader& archive,
                        const std::string& staged, const std::vector<bool>& skip) {
  dialog::ProgressDialog* unpack_dialog = nullptr;
  Error canceled;
  const UnpackCount count(archive.entries());
  std::optional<std::chrono::steady_clock::time_point> detailed;
  const auto show_figures = [&](size_t done) {
    detailed = std::chrono::steady_clock::now();
    static_cast<void>(unpack_dialog->SetDetail(count.Line(done)));
  };
  Progress callbacks;
  callbacks.MaxValue = [&](int64_t entries) {
    Result<std::unique_ptr<dialog::ProgressDialog>> opened =
        run.env.toolkit->OpenProgress(title, entries);
    if (!opened.ok()) {
      run.env.error_line("Failed to open progress dialog: " + opened.error().message());
      return;
    }
    run.dialogs.push_back(std::move(opened).value());
    unpack_dialog = run.dialogs.back().get();
    if (Error err = unpack_dialog->SetText("Unpacking KVAD AI Browser...")) {
      run.env.error_line("Failed to set dialog text: " + err.message());
    }
    show_figures(0);
  };
  callbacks.Value = [&](int64_t index) {
    if (unpack_dialog == nullptr) return;
    if (!detailed || std::chrono::steady_clock::now() - *detailed >= progress::kDetailInterval) {
      show_figures(static_cast<size_t>(index));
    }
    if (Error err = unpack_dialog->SetValue(index)) {
      // The user's cancel stops the unpacking: nothing has replaced the
      // previous installation yet.
      if (Is(err, CanceledError())) {
        canceled = err;
      } else {
        run.env.error_line("Failed to set dialog value: " + err.message());
      }
    }
  };
  callbacks.Interrupted = [&] { return canceled; };
  if (Error err = UnzipFromBytesSkipping(package.data(), package.size(), staged, &callbacks, skip)) {
    if (Is(err, CanceledError())) return Errorf("Unpacking canceled: %w", err);
    return UnzipFailure(err, package.view());
  }
  if (unpack_dialog != nullptr) {
    // The bar and the figures end at the whole archive.
    show_figures(archive.entries().size());
    static_cast<void>(unpack_dialog->SetValue(static_cast<int64_t>(archive.entries().size())));
    if (Error err = unpack_dialog->Close()) {
      return Errorf("Failed to close progress dialog: %w", err);
    }
  }
  return Error();
}

// The staged tree takes the target's place; the previous installation goes
// aside with the run's transaction.
Error putPackageInPlace(Run& run, const std::string& staged) {
  const std::string& target = run.options.target;
  bool described = false;
  const auto describe = [&](const Error& err) {
    described = true;
    return Errorf("Failed to uninstall previous version's browser: %w",
                  DescribeMoveFailure(target, err));
  };
  // A browser still running keeps the previous installation from moving:
  // on Windows the user is asked to close it and retry.
  Error err = RetryWhileInUse(
      run.env, target, [&] { return FilesIn(target); },
      [&] {
        described = false;
        return run.transaction.PutInPlace(staged, target, describe);
      });
  if (err && !described) return Errorf("Failed to put the new browser in place: %w", err);
  return err;
}

// Unpacks `package` into the staging folder and puts it in place. With
// `ranged` staged, the folder is the one the ranged download made, which
// holds the entries it marks reused already; with only a folder, one it
// emptied.
Error unpackPackage(Run& run, const ByteBuffer& package, const RangedOutcome& ranged) {
  const std::string& target = run.options.target;
  // Everything that can be known before touching the disk is checked first,
  // so that a bad package or a wrong target leaves everything as it was.
  if (Error err = CheckReplaceableTarget(run.env, target)) {
    return Errorf("Failed to uninstall previous version's browser: %w", err);
  }
  Result<zip::Reader> archive = zip::Reader::Open(package.data(), package.size());
  if (!archive.ok()) return UnzipFailure(archive.error(), package.view());
  const bool staged_ranged = ranged.way == RangedOutcome::Way::kStaged;
  // The ranged download checked the room before it copied anything.
  if (!staged_ranged) KVLN_RETURN_IF_ERROR(CheckRoomFor(run.env, target, archive->entries()));

  // The new tree is unpacked beside the previous installation, which stays
  // whole and usable until the new one is; then two renames swap them.
  std::string staged = ranged.staged;
  if (staged.empty()) {
    Result<std::string> made = run.transaction.MakeStagingFolder(target);
    if (!made.ok()) return Errorf("Failed to mkdir: %w", made.error());
    staged = *made;
  }
  const std::vector<bool> none;
  KVLN_RETURN_IF_ERROR(
      unzipWithProgress(run, package, *archive, staged, staged_ranged ? ranged.reused : none));
  return putPackageInPlace(run, staged);
}

}  // namespace

Error progress::Begin(int64_t length) {
  n = 0;
  arriving = 0;
  total = length;
  rate.Restart();
  if (Error err = dialog->SetMaximum(length > 0 ? length : 0)) {
    return Errorf("failed to set dialog value: %w", err);
  }
  detailed.reset();
  KVLN_RETURN_IF_ERROR(Show());
  // The first bytes show at once.
  shown.reset();
  detailed.reset();
  return Error();
}

Error progress::Write(size_t size) {
  n += static_cast<int64_t>(size);
  arriving = 0;
  const auto now = std::chrono::steady_clock::now();
  rate.Sample(static_cast<uint64_t>(n), now);
  if (shown && now - *shown < kInterval) return Error();
  return Show();
}

Error progress::Show() {
  const auto now = std::chrono::steady_clock::now();
  shown = now;
  const int64_t came = Came();
  if (arriving > 0) rate.Sample(static_cast<uint64_t>(came), now);
  if (Error err = dialog->SetValue(came)) return Errorf("failed to set dialog value: %w", err);
  shown_value = came;
  if (detailed && now - *detailed < kDetailInterval) return Error();
  detailed = now;
  std::string line = TransferLine(static_cast<uint64_t>(came), total, rate.BytesPerSecond());
  if (!note.empty()) line += ", " + note;
  if (Error err = dialog->SetDetail(line)) {
    return Errorf("failed to set dialog value: %w", err);
  }
  detailed_value = came;
  return Error();
}

void progress::Say(std::string_view text) {
  // The figures come back with the next bytes; a cancel shows at the next
  // value set.
  detailed = std::chrono::steady_clock::now();
  detailed_value = n;
  static_cast<void>(dialog->SetDetail(text));
}

void progress::Reconnecting(int retry, int most) {
  Say("Reconnecting (" + std::to_string(retry) + " of " + std::to_string(most) + ")...");
}

progress newProgress(dialog::ProgressDialog* dialog) {
  progress sink;
  sink.dialog = dialog;
  return sink;
}

Error browserPackagePhase(Run& run) {
  // Refused before the package is fetched: the shortcut could not work.
  KVLN_RETURN_IF_ERROR(CheckProgramPathLength(run.options.target));
  ByteBuffer package;
  RangedOutcome ranged;
  if (!run.options.path.empty()) {
    KVLN_RETURN_IF_ERROR(readPackageFile(run, package));
  } else {
    KVLN_RETURN_IF_ERROR(downloadPackage(run, package, ranged));
  }
  return unpackPackage(run, package, ranged);
}

}  // namespace kvln::installer
