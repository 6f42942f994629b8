// The extension phase: the autologin extension copied out of the package and
// the AI extension downloaded, both into the profile folder.
#include "cmds/installer/extensions.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "cmds/installer/body.h"
#include "cmds/installer/run.h"
#include "cmds/installer/update_manifest.h"
#include "fileops/copy.h"
#include "libs/base/path.h"
#include "libs/base/sha256.h"
#include "libs/base/zip_reader.h"
#include "libs/platform/byte_buffer.h"
#include "libs/platform/fs.h"
#include "libs/platform/http.h"
#include "libs/util/zip.h"

namespace kvln::installer {
namespace {

// How much of the manifest is read at once; it is never held whole.
constexpr size_t kManifestChunk = 16 << 10;

}  // namespace

std::string ArchiveUrlFromCodebase(std::string_view codebase) {
  constexpr std::string_view kPackageSuffix = ".crx";
  if (codebase.size() >= kPackageSuffix.size() &&
      codebase.substr(codebase.size() - kPackageSuffix.size()) == kPackageSuffix) {
    codebase.remove_suffix(kPackageSuffix.size());
  }
  return std::string(codebase) + ".zip";
}

Result<LatestExtension> latestExtensionUrl(const std::string& updateUrl,
                                           const http::Options& options, DownloadDialog* shown,
                                           RequestLine* logged) {
  KVLN_ASSIGN_OR_RETURN(http::Response response, http::Get(updateUrl, options));
  if (logged != nullptr) logged->Responded(response.status(), response.content_length());
  if (shown != nullptr) KVLN_RETURN_IF_ERROR(shown->Begin(response.content_length()));
  ExtensionUpdateManifest manifest;
  UpdateManifestParser parser(manifest);
  auto chunk = std::make_unique<uint8_t[]>(kManifestChunk);
  // What follows the root's end tag is not read; nor is anything past the
  // bound (counted after gzip decoding).
  size_t left = kUpdateManifestMost;
  while (!parser.done()) {
    KVLN_ASSIGN_OR_RETURN(const size_t n, response.Read(chunk.get(), kManifestChunk));
    if (n == 0) {
      KVLN_RETURN_IF_ERROR(parser.Finish());
      break;
    }
    if (logged != nullptr) logged->Add(n);
    if (shown != nullptr) KVLN_RETURN_IF_ERROR(shown->Write(n));
    const size_t within = std::min(n, left);
    left -= within;
    KVLN_RETURN_IF_ERROR(
        parser.Feed(std::string_view(reinterpret_cast<char*>(chunk.get()), within)));
    if (within < n && !parser.done()) {
      return LargerThanReadError("the update manifest", kUpdateManifestMost);
    }
  }
  const ExtensionUpdateManifest::UpdateCheckRecord& check = manifest.App.UpdateCheck;
  return LatestExtension{ArchiveUrlFromCodebase(check.Codebase), check.HashSha256, check.Size};
}

Error VerifyExtensionArchive(const LatestExtension& latest, const ByteBuffer& archive) {
  if (latest.size && *latest.size != archive.size()) {
    return Errorf("Failed to verify extension archive: size %d, want %d", archive.size(),
                  *latest.size);
  }
  if (latest.sha256.empty()) return Error();
  const std::string got = Sha256Hex(archive.data(), archive.size());
  if (got != latest.sha256) {
    return Errorf("Failed to verify extension archive: sha256 %s, want %s", got, latest.sha256);
  }
  return Error();
}

namespace {

// The autologin extension is made whole beside the installed one, which is
// set aside only then; both come back if the run fails later.
Error installAutologinExtension(Run& run) {
  Transaction& transaction = run.transaction;
  const std::string autologin_source =
      JoinPath({run.options.target, kExtensionsFolder, kAutologinFolder});
  // Made beside with the copy's own spelling of the extensions folder, which
  // it creates on a new profile.
  const std::string autologin =
      JoinPath({run.places.profile, kProfileExtensionsFolder, kAutologinFolder});
  Result<std::string> autologin_staged = transaction.MakeStagingFolder(autologin);
  if (!autologin_staged.ok()) {
    return Errorf("Failed to install extension: %w", autologin_staged.error());
  }
  if (Error err = fileops::CopyDirectory(autologin_source, *autologin_staged)) {
    return Errorf("Failed to install extension: %w", err);
  }
  if (Error err = transaction.PutInPlace(*autologin_staged, run.places.autologin)) {
    return Errorf("Failed to uninstall previous version's extension: %w", err);
  }
  return Error();
}

Result<LatestExtension> findLatestExtension(Run& run, DownloadDialog* shown) {
  RequestLine logged(*run.env.log, run.options.exturl);
  http::Options options;
  options.canceler = shown->canceler();
  options.whole_limit = kUpdateManifestTimeLimit;
  Result<LatestExtension> found = latestExtensionUrl(run.options.exturl, options, shown, &logged);
  if (!found.ok()) logged.Failed(found.error());
  return found;
}

// Whatever the status, the body is taken as the archive; one outside 2xx is
// an error page, which the unpacking's failure shows, and is read only as far
// as a page goes.
Error downloadExtensionArchive(Run& run, DownloadDialog* shown, const std::string& url,
                               ByteBuffer& archive) {
  RequestLine logged(*run.env.log, url);
  shown->Connecting();
  Result<http::Response> got = http::Get(url, shown->Options(run));
  if (!got.ok()) {
    logged.Failed(got.error());
    return Errorf("Failed to get extension URL: %w", shown->CanceledOr(got.error()));
  }
  http::Response& response = run.scope.Keep(std::move(got).value());
  logged.Responded(response.status(), response.content_length());
  Result<BodyCallbacks> callbacks = shown->Count(response);
  if (!callbacks.ok()) return Errorf("Failed to read response body: %w", callbacks.error());
  const bool success = response.status() >= 200 && response.status() < 300;
  Error read = success ? ReadWholeBody(response, archive, *callbacks)
                       : ReadErrorPage(response, archive, *callbacks);
  logged.Read(archive.size());
  if (Error err = std::move(read)) {
    logged.Failed(err);
    return Errorf("Failed to read response body: %w", shown->ReadFailure(err));
  }
  return Error();
}

// The old AI extension goes only once its successor is here whole, known to
// be an archive (an error page is shown as such) and the one the manifest
// describes: anything else leaves the installed one in place.
Error replaceAiExtension(Run& run, const LatestExtension& latest, const ByteBuffer& archive) {
  if (Result<zip::Reader> opened = zip::Reader::Open(archive.data(), archive.size());
      !opened.ok()) {
    return UnzipFailure(opened.error(), archive.view());
  }
  KVLN_RETURN_IF_ERROR(VerifyExtensionArchive(latest, archive));
  Transaction& transaction = run.transaction;
  Result<std::string> ai_staged = transaction.MakeStagingFolder(run.places.ai_extension);
  if (!ai_staged.ok()) return Errorf("Failed to remove old extension: %w", ai_staged.error());
  if (Error err = UnzipFromBytes(archive.data(), archive.size(), *ai_staged, nullptr)) {
    return UnzipFailure(err, archive.view());
  }
  // The checksum describes the old extension: it goes aside with it.
  if (Error err = transaction.SetAside(run.places.checksum)) {
    return Errorf("Failed to remove old extension: %w", err);
  }
  if (Error err = transaction.PutInPlace(*ai_staged, run.places.ai_extension)) {
    return Errorf("Failed to remove old extension: %w", err);
  }
  return Error();
}

}  // namespace

Error extensionPhase(Run& run) {
  KVLN_RETURN_IF_ERROR(installAutologinExtension(run));

  // The manifest and the archive come with a dialog on screen, which
  // Cancel ends at any step.
  KVLN_ASSIGN_OR_RETURN(DownloadDialog * shown,
                        DownloadDialog::Open(run, "Installing the KVAD AI extension..."));
  Result<LatestExtension> latest = findLatestExtension(run, shown);
  if (!latest.ok()) {
    return Errorf("Failed to get latest extension URL: %w", shown->CanceledOr(latest.error()));
  }
  ByteBuffer archive;
  KVLN_RETURN_IF_ERROR(downloadExtensionArchive(run, shown, latest->url, archive));
  if (Error err = shown->Show()) return Errorf("Failed to read response body: %w", err);

  KVLN_RETURN_IF_ERROR(replaceAiExtension(run, *latest, archive));
  // A cancel that came after the last bytes still undoes the run.
  if (Error err = shown->CanceledOr(Error())) return Errorf("Extension installation: %w", err);
  if (Error err = shown->Close()) {
    return Errorf("Failed to close progress dialog: %w", err);
  }
  return Error();
}

}  // namespace kvln::installer
