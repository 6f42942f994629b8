// Pieces that the phases which download and unpack share.
#ifndef KVLN_CMDS_INSTALLER_BODY_H_
#define KVLN_CMDS_INSTALLER_BODY_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmds/installer/installer.h"
#include "libs/base/error.h"
#include "libs/platform/byte_buffer.h"
#include "libs/platform/fs.h"
#include "libs/platform/http.h"

namespace kvln::installer {

struct Run;

// The most bytes a package or an extension archive may take in memory: half
// of the machine's memory, and never more than 4 GiB.
uint64_t BodyCeiling();

// What a reader of a body reports as it goes; an error of either stops the
// reading and is returned unchanged.
struct BodyCallbacks {
  // `n` more bytes have come (and been appended).
  std::function<Error(size_t n)> chunk;
  // The body started again from its first byte (a retry brought all of it
  // again): what came before is dropped.
  std::function<Error()> restart;
};

// The dialog of a phase that downloads, open from before its first request:
// its text, the bar (moving without a maximum until an answer declares a
// length), the figures under the text, "Reconnecting (2 of 5)..." while a
// retry waits, and Cancel, which aborts the request under way at any step.
// What has come shows within about half a second even while the next read
// waits: a thread of its own shows a count that a read left unshown. Kept in
// the run's scope (the window itself in the run's dialogs); its methods are
// for the run's thread.
class DownloadDialog {
 public:
  // Opens the dialog with `text`. Errors: "Failed to show progress dialog:
  // %w", "Failed to set dialog text: %w".
  static Result<DownloadDialog*> Open(Run& run, std::string_view text);

  DownloadDialog(dialog::ProgressDialog* dialog, http::Canceler* canceler);
  ~DownloadDialog();
  DownloadDialog(const DownloadDialog&) = delete;
  DownloadDialog& operator=(const DownloadDialog&) = delete;

  // The options of a download that this dialog shows and cancels
  // (ResumingDownload's, with the dialog's canceler).
  http::Options Options(const Run& run);
  // Ends the request that has it in its options when the user cancels.
  http::Canceler* canceler() { return canceler_; }
  // As progress's Begin, Write and Show, on the dialog's count.
  Error Begin(int64_t length);
  Error Write(size_t n);
  Error Show();
  // Says "Connecting..." under the text until an answer's head comes.
  void Connecting();
  // Says `note` after the figures from now on.
  void SetNote(std::string note);
  // Stops the figures and closes the dialog; the dialog's Close error.
  Error Close();
  // The dialog's cancel error when the user has cancelled, so that the run
  // ends quietly; else `err`.
  Error CanceledOr(Error err);
  // Starts the count for the body of `response` and returns the callbacks
  // that go on with it (from zero again when the body restarts). Errors: the
  // sink's.
  Result<BodyCallbacks> Count(const http::Response& response);
  // What a read of a counted body that failed with `err` reports: the
  // cancel itself when the user's cancel aborted it, so that the run ends
  // quietly; else `err`.
  Error ReadFailure(Error err);

 private:
  // The ticker's thread: shows a count left unshown, until stopped.
  void Tick();
  void StopTicker();

  dialog::ProgressDialog* dialog_;
  http::Canceler* canceler_;
  // One call into the dialog at a time, the run's or the ticker's; guards
  // what follows.
  std::mutex mutex_;
  std::condition_variable woken_;
  progress sink_;
  bool sink_failed_ = false;  // a write to the dialog failed (it ended)
  bool stopping_ = false;
  std::thread ticker_;  // last: it starts once the rest is made
};

// Reads the body of `response` to its end into `out`, reserving the declared
// length up front. Errors: the read's own; "the package does not fit in
// memory: ..." at once for a declared length beyond `ceiling`, and as soon
// as the body grows past it.
Error ReadWholeBody(http::Response& response, ByteBuffer& out, const BodyCallbacks& callbacks = {},
                    uint64_t ceiling = BodyCeiling());

// The most bytes of an answer outside 2xx that are read: an error page.
inline constexpr uint64_t kErrorPageMost = uint64_t{1} << 20;

// Reads the body of an answer outside 2xx (an error page) whole into `out`,
// as ReadWholeBody does, up to `most` bytes. Errors: the read's own; "the
// server answered N with a page larger than 1.0 MB (1048576 bytes)" at once
// for a declared length beyond `most`, and as soon as the body grows past it.
Error ReadErrorPage(http::Response& response, ByteBuffer& out, const BodyCallbacks& callbacks = {},
                    uint64_t most = kErrorPageMost);

// What a message shows of a body that is only shown (a server's error page):
// its first bytes, and how long it was.
struct BodyExcerpt {
  std::string head;            // the first bytes, at most the `keep` asked for
  uint64_t length = 0;         // the body's length (declared, or counted)
  bool length_capped = false;  // counting stopped at `count_most`: longer still

  // The head, followed by "... (N bytes)" (or "... (more than N bytes)")
  // when the body went on past it; a character cut at the end is left out.
  std::string Shown() const;
};

// Reads the body of `response` for a message: keeps only its first `keep`
// bytes, and takes its length from the declared one or, when there is none,
// by reading on (never past `count_most` bytes) and counting. `on_chunk` as
// BodyCallbacks' chunk. Errors: the read's own.
Error ReadBodyExcerpt(http::Response& response, BodyExcerpt& out,
                      const std::function<Error(size_t)>& on_chunk = {}, size_t keep = 1024,
                      uint64_t count_most = uint64_t{64} << 20);

// "<what> is larger than 1.0 MB (1048576 bytes), the most this installer
// reads": the failure of a text read only up to a bound.
Error LargerThanReadError(std::string_view what, uint64_t most);

// Reads the whole of an open file into `out`, reserving its size up front;
// the same ceiling holds.
Error ReadWholeFile(fs::File& file, const std::string& path, ByteBuffer& out,
                    uint64_t ceiling = BodyCeiling());

// The failure of unpacking `archive`: "Failed to unzip package: %w, content:
// %s" with the first 128 bytes of the archive in the ASCII-quoted form, so
// the user sees what came instead of a zip archive (an error page, say).
Error UnzipFailure(const Error& cause, std::string_view archive);

}  // namespace kvln::installer

#endif  // KVLN_CMDS_INSTALLER_BODY_H_
