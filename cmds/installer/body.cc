#include "cmds/installer/body.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cmds/installer/run.h"
#include "cmds/installer/transfer_figures.h"
#include "libs/base/quote.h"

namespace kvln::installer {
namespace {

// How many bytes of an archive that does not unpack the message shows.
constexpr size_t kExcerptBytes = 128;
// The least room offered to one read.
constexpr size_t kReadRoom = size_t{256} << 10;

// The most one read is offered, so that only what is about to be written
// needs to be backed by memory.
constexpr size_t kMostPerRead = size_t{8} << 20;

// The failure of a body or file beyond its ceiling; `what` says how that
// was seen ("it is larger", "the server declares N bytes").
using TooLargeError = std::function<Error(std::string_view what, uint64_t ceiling)>;

Error TooLarge(std::string_view what, uint64_t ceiling) {
  return Errorf("the package does not fit in memory: %s, more than the %s this installer holds",
                what, SizeFigure(ceiling));
}

// Room for the next read, never taking the buffer past `ceiling` bytes of
// content (one byte more is room to see that the content went on).
Result<uint8_t*> NextRoom(ByteBuffer& buffer, uint64_t ceiling, const TooLargeError& too_large,
                          size_t* room_size) {
  const uint64_t most = ceiling + 1;
  if (buffer.size() >= most) return too_large("it is larger", ceiling);
  if (buffer.capacity() == buffer.size()) {
    uint64_t wanted =
        std::max<uint64_t>(uint64_t{buffer.capacity()} * 2, buffer.size() + kReadRoom);
    if (wanted > most) wanted = most;
    if (Error err = buffer.Reserve(static_cast<size_t>(wanted))) {
      return Errorf("the package does not fit in memory: %w", err);
    }
  }
  *room_size = std::min(buffer.capacity() - buffer.size(), kMostPerRead);
  Result<uint8_t*> room = buffer.Room(*room_size);
  if (!room.ok()) return Errorf("the package does not fit in memory: %w", room.error());
  return room;
}

// Reserves room for a length known up front (one byte more, so that the read
// that finds the end needs no growth), refusing one beyond the ceiling.
Error ReserveKnownLength(ByteBuffer& buffer, uint64_t length, std::string_view what,
                         uint64_t ceiling, const TooLargeError& too_large) {
  if (length > ceiling)
    return too_large(std::string(what) + " " + std::to_string(length) + " bytes", ceiling);
  (void)buffer.Reserve(static_cast<size_t>(length + 1));  // on failure: grow as needed
  return Error();
}

Error ReadWhole(http::Response& response, ByteBuffer& out, const BodyCallbacks& callbacks,
                uint64_t ceiling, const TooLargeError& too_large) {
  const auto reserve_declared = [&] {
    const int64_t declared = response.content_length();
    if (declared <= 0) return Error();
    return ReserveKnownLength(out, static_cast<uint64_t>(declared), "the server declares", ceiling,
                              too_large);
  };
  KVLN_RETURN_IF_ERROR(reserve_declared());
  for (;;) {
    size_t room_size = 0;
    KVLN_ASSIGN_OR_RETURN(uint8_t * room, NextRoom(out, ceiling, too_large, &room_size));
    KVLN_ASSIGN_OR_RETURN(const size_t n, response.Read(room, room_size));
    const bool restarted = response.TakeRestart();
    if (restarted) {
      // The bytes just read are the body's first: they move to the front
      // (within the room there is, so nothing moves the buffer under them).
      out.Clear();
      KVLN_ASSIGN_OR_RETURN(uint8_t * front, out.Room(std::max<size_t>(n, 1)));
      std::memmove(front, room, n);
      if (callbacks.restart) KVLN_RETURN_IF_ERROR(callbacks.restart());
    }
    if (n == 0) return Error();
    out.Commit(n);
    if (restarted) KVLN_RETURN_IF_ERROR(reserve_declared());
    if (callbacks.chunk) KVLN_RETURN_IF_ERROR(callbacks.chunk(n));
  }
}

}  // namespace

Result<DownloadDialog*> DownloadDialog::Open(Run& run, std::string_view text) {
  Result<std::unique_ptr<dialog::ProgressDialog>> opened = run.env.toolkit->OpenProgress(title, -1);
  if (!opened.ok()) return Errorf("Failed to show progress dialog: %w", opened.error());
  run.dialogs.push_back(std::move(opened).value());
  dialog::ProgressDialog* dialog = run.dialogs.back().get();
  if (Error err = dialog->SetText(text)) return Errorf("Failed to set dialog text: %w", err);
  // The cancel hook reaches the canceler, which the requests kept after it
  // in the scope use: the dialog's hook is cleared before either goes.
  http::Canceler* canceler = run.scope.Keep(std::make_unique<http::Canceler>()).get();
  DownloadDialog* shown = run.scope.Keep(std::make_unique<DownloadDialog>(dialog, canceler)).get();
  shown->Connecting();
  return shown;
}

void DownloadDialog::SetNote(std::string note) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_.note = std::move(note);
}

void DownloadDialog::Connecting() {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_.Say("Connecting...");
}

DownloadDialog::DownloadDialog(dialog::ProgressDialog* dialog, http::Canceler* canceler)
    : dialog_(dialog),
      canceler_(canceler),
      sink_(newProgress(dialog)),
      ticker_([this] { Tick(); }) {
  dialog_->SetCancelHook([canceler] { canceler->Cancel(); });
}

DownloadDialog::~DownloadDialog() {
  StopTicker();
  dialog_->SetCancelHook(nullptr);
}

void DownloadDialog::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!woken_.wait_for(lock, progress::kInterval, [this] { return stopping_; })) {
    // What a throttled write left unshown, bar or figures, and what a read
    // under way took in, at the bar's pace; an ended dialog answers with its
    // end, which the run learns by itself. What arrives only grows until
    // the next write counts it: the read hands out all it took in.
    const int64_t in_flight = static_cast<int64_t>(canceler_->InFlight());
    sink_.arriving = std::max(sink_.arriving, in_flight);
    const bool due =
        !sink_.shown || std::chrono::steady_clock::now() - *sink_.shown >= progress::kInterval;
    const int64_t came = sink_.Came();
    if (due && (came != sink_.shown_value || came != sink_.detailed_value)) {
      static_cast<void>(sink_.Show());
    }
  }
}

void DownloadDialog::StopTicker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

http::Options DownloadDialog::Options(const Run& run) {
  http::Options options = ResumingDownload(run, canceler_);
  options.on_retry = [this, log_retry = options.on_retry](int retry, int most, const Error& cause) {
    log_retry(retry, most, cause);
    std::lock_guard<std::mutex> lock(mutex_);
    sink_.Reconnecting(retry, most);
  };
  return options;
}

Error DownloadDialog::Begin(int64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_.Begin(length);
}

Error DownloadDialog::Write(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_.Write(n);
}

Error DownloadDialog::Show() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_.Show();
}

Error DownloadDialog::Close() {
  StopTicker();
  return dialog_->Close();
}

Error DownloadDialog::CanceledOr(Error err) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Error ended = dialog_->SetValue(sink_.n); Is(ended, CanceledError())) return ended;
  return err;
}

Result<BodyCallbacks> DownloadDialog::Count(const http::Response& response) {
  KVLN_RETURN_IF_ERROR(Begin(response.content_length()));
  const auto note_sink_failure = [this](Error err) {
    sink_failed_ = !err.ok();
    return err;
  };
  BodyCallbacks callbacks;
  callbacks.chunk = [this, note_sink_failure](size_t n) { return note_sink_failure(Write(n)); };
  callbacks.restart = [this, note_sink_failure, &response] {
    return note_sink_failure(Begin(response.content_length()));
  };
  return callbacks;
}

Error DownloadDialog::ReadFailure(Error err) {
  if (!sink_failed_) {
    if (Error ended = Show()) return ended;
  }
  return err;
}

http::Options ResumingDownload(const Run& run, http::Canceler* canceler) {
  http::Options options;
  options.canceler = canceler;
  options.resume_retries = http::kInstallerResumeRetries;
  RunLog* log = run.env.log;
  options.on_retry = [log](int retry, int most, const Error& cause) {
    log->Note("asking again (" + std::to_string(retry) + " of " + std::to_string(most) +
              ") after: " + cause.message());
  };
  return options;
}

uint64_t BodyCeiling() {
  constexpr uint64_t kMost = uint64_t{4} << 30;
  const uint64_t half_memory = ByteBuffer::PhysicalMemory() / 2;
  uint64_t ceiling = half_memory == 0 ? kMost : std::min(kMost, half_memory);
  return std::min<uint64_t>(ceiling, SIZE_MAX - 1);
}

Error ReadWholeBody(http::Response& response, ByteBuffer& out, const BodyCallbacks& callbacks,
                    uint64_t ceiling) {
  return ReadWhole(response, out, callbacks, ceiling, TooLarge);
}

Error ReadErrorPage(http::Response& response, ByteBuffer& out, const BodyCallbacks& callbacks,
                    uint64_t most) {
  const int status = response.status();
  return ReadWhole(response, out, callbacks, most, [status](std::string_view, uint64_t ceiling) {
    return Errorf("the server answered %d with a page larger than %s", status,
                  SizeFigure(ceiling));
  });
}

Error ReadBodyExcerpt(http::Response& response, BodyExcerpt& out,
                      const std::function<Error(size_t)>& on_chunk, size_t keep,
                      uint64_t count_most) {
  const int64_t declared = response.content_length();
  out = BodyExcerpt();
  char buffer[16 << 10];
  bool ended = false;
  for (;;) {
    // With a declared length, nothing past the head needs reading.
    const bool head_whole = out.head.size() >= keep;
    if (head_whole && (declared >= 0 || out.length >= count_most)) break;
    size_t wanted = sizeof buffer;
    if (!head_whole) wanted = std::min(wanted, keep - out.head.size());
    KVLN_ASSIGN_OR_RETURN(const size_t n,
                          response.Read(reinterpret_cast<uint8_t*>(buffer), wanted));
    if (n == 0) {
      ended = true;
      break;
    }
    if (!head_whole) out.head.append(buffer, n);
    out.length += n;
    if (on_chunk) KVLN_RETURN_IF_ERROR(on_chunk(n));
  }
  if (declared >= 0) {
    out.length = std::max<uint64_t>(out.length, static_cast<uint64_t>(declared));
  } else {
    out.length_capped = !ended;
  }
  return Error();
}

std::string BodyExcerpt::Shown() const {
  if (!length_capped && length <= head.size()) return head;
  // A character whose last bytes fell past the head is left out.
  size_t end = head.size();
  size_t lead = end;
  while (lead > 0 && end - lead < 4 && (static_cast<uint8_t>(head[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0) {
    const auto first = static_cast<uint8_t>(head[lead - 1]);
    const size_t needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < needed) end = lead - 1;
  }
  return head.substr(0, end) + "... (" + (length_capped ? "more than " : "") +
         std::to_string(length) + " bytes)";
}

Error ReadWholeFile(fs::File& file, const std::string& path, ByteBuffer& out, uint64_t ceiling) {
  if (Result<fs::FileInfo> info = fs::Stat(path); info.ok() && info->size > 0) {
    KVLN_RETURN_IF_ERROR(ReserveKnownLength(out, info->size, "the file has", ceiling, TooLarge));
  }
  for (;;) {
    size_t room_size = 0;
    KVLN_ASSIGN_OR_RETURN(uint8_t * room, NextRoom(out, ceiling, TooLarge, &room_size));
    KVLN_ASSIGN_OR_RETURN(const size_t n, file.Read(room, room_size));
    if (n == 0) return Error();
    out.Commit(n);
  }
}

Error LargerThanReadError(std::string_view what, uint64_t most) {
  return Errorf("%s is larger than %s, the most this installer reads", what, SizeFigure(most));
}

Error UnzipFailure(const Error& cause, std::string_view archive) {
  return Errorf("Failed to unzip package: %w, content: %s", cause,
                AsciiQuote(archive.substr(0, kExcerptBytes)));
}

}  // namespace kvln::installer
