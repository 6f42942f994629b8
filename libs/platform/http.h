// HTTP GET with the behaviour the installer relies on: http and https,
// certificate verification against the system's trusted roots, at most ten
// requests in one redirection chain, proxies from HTTPS_PROXY / HTTP_PROXY /
// NO_PROXY (each also in lower case; on Windows the user's own proxy settings
// when none is set), a request for gzip that is decoded here, a 30 s connect
// and 10 s TLS handshake limit, and limits on the wait for the response's
// head and on the silence within its body (Options). A body ends at its
// declared length: bytes the server sends beyond it are not part of it.
//
// Windows: WinHTTP. Native build: libcurl.
#ifndef KVLN_PLATFORM_HTTP_H_
#define KVLN_PLATFORM_HTTP_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/error.h"

namespace kvln::http {

namespace internal {
class Transport;
}  // namespace internal

// Lets another thread end a GET at any moment: while it connects, while it
// waits for the answer, while its body is read and while it waits to ask
// again. Outlives the responses made with it.
class Canceler {
 public:
  Canceler() = default;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;

  // Any thread: the request's current step, and every later one, fails
  // with "the transfer was aborted".
  void Cancel();
  bool canceled() const;
  // Waits `duration`; false at once when Cancel comes first.
  bool Sleep(std::chrono::milliseconds duration);

  // The transport of the request under way, which Cancel aborts (the
  // client's own; null when none).
  void Attach(internal::Transport* transport);
  void Detach(internal::Transport* transport);

  // Any thread: bytes of the body that the request under way has received
  // and its reader has not been given yet (0 when none): a progress display
  // adds them, so that it shows what came while the server pauses.
  uint64_t InFlight() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  internal::Transport* transport_ = nullptr;  // guarded by mutex_
  bool canceled_ = false;                     // guarded by mutex_
};

// A part of a body: its bytes `first` to `last` (inclusive) of a whole of
// `total` bytes.
struct Part {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};

// The part of a body a GET asks for instead of the whole.
struct RangeRequest {
  // The last `suffix` bytes when > 0 ("Range: bytes=-N"); else the bytes
  // `first` to `last` (inclusive; "bytes=A-B").
  uint64_t suffix = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  // Sent as "If-Range" when not empty: the server sends the whole body (a
  // 200) rather than the part when the body no longer has this validator.
  std::string if_range;
};

// What a caller may choose about one GET; the defaults are the installer's.
struct Options {

  // How long one Read may wait for the next byte of the body before it fails:
  // a server that stops sending without closing the connection must not hold
  // the download forever. Long enough for a slow or briefly stalled network.
  std::chrono::milliseconds body_silence_limit = std::chrono::seconds(60);
  // How long a request, once sent, may wait for the head of its response
  // before it fails: a server that never answers must not hold the run
  // forever. Long, since a proxy that scans a download may hold the answer
  // back until it has seen the whole body.
  std::chrono::milliseconds head_wait_limit = std::chrono::minutes(5);

  // When set, Cancel on it ends the request at any step.
  Canceler* canceler = nullptr;

  // How long the whole request may take, from Get to the end of its body,
  // retries included: a server that trickles must not hold the run for the
  // length of its body at that rate. 0: no limit.
  std::chrono::milliseconds whole_limit{0};

  // A body of a 200 answer that breaks after some bytes arrived (the
  // connection closes or fails before its end, or it falls silent past its
  // limit) is asked for again, at most this many times in a row: the rest of
  // it ("Range" with "If-Range": its strong ETag, else its Last-Modified),
  // or all of it again when it has no validator or came gzip-encoded. A
  // retry whose body goes at least `retry_progress` bytes past where the
  // body had come before starts the count again (one that brings the rest
  // ends the body). The same retries, waits and count hold before the
  // first answer: a connection refused, reset or closed before the server
  // answered, and a 503 (after its Retry-After of delta-seconds instead of
  // the wait, at most 60 s), are asked again; a name that does not resolve
  // is not. 0: never.
  int resume_retries = 0;
  uint64_t retry_progress = uint64_t{1} << 20;
  // The most requests one body takes, the first and every retry (the
  // redirections within one are not counted).
  int most_requests = 20;
  // The wait before the first retry; each next one waits twice as long, up
  // to eight times this.
  std::chrono::milliseconds first_retry_wait = std::chrono::seconds(1);
  // Called on the reading thread before the wait of retry `retry` (1 to
  // resume_retries), with the break, failed retry or unavailable server
  // that calls for it.
  std::function<void(int retry, int most, const Error& cause)> on_retry;

  // Asks for a part of the body when set. A 206 answer is then read as that
  // part (Response::part()), and its breaks are resumed within it as a 200's
  // are; any other answer is read as it comes.
  std::optional<RangeRequest> range;
};

// How many times the installer asks again for a body that broke.
inline constexpr int kInstallerResumeRetries = 5;

// A response whose head has arrived; its body is read chunk by chunk.
// Move-only; everything it holds is released by the destructor.
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // The status code of the final response of the redirection chain.
  int status() const;
  // The declared length (Content-Length); -1 when there is none, and for a
  // gzip body, whose decoded bytes are what Read yields.
  int64_t content_length() const;

  // Reads the next chunk of the body into `buffer`, as much as is available
  // now (at least one byte, unless the body has ended: then 0). A break is
  // retried as Options ask, within the call. Errors: the connection failed
  // or closed before the declared length, the server sent nothing for the
  // silence limit (after retries: the first break, with "(after N
  // retries)", or "(after N retries: 20 requests, the most for one
  // download)"), a 206 went on past its range, the gzip data is corrupt, the
  // whole limit passed ("the request took longer than 2 min in all"), or
  // Abort() was called.
  // Called from one thread at a time.
  Result<size_t> Read(uint8_t* buffer, size_t capacity);

  // True once after a Read whose bytes start the body again from its first
  // byte (a retry answered with the whole body): what earlier reads gave
  // is void. content_length(), status() and part() are then the new
  // answer's: a part asked for may turn into the whole body (a 200).
  bool TakeRestart();

  // For a 206 that answers Options::range with a known total: the part of
  // the whole it holds (content_length() is its length). Else nothing.
  std::optional<Part> part() const;
  // What a later request can send as "If-Range" to get this very body: the
  // answer's strong ETag, else its Last-Modified; empty when it has none.
  const std::string& validator() const;

  // Makes a Read in progress, and every later one, return an error promptly
  // (through the Options' canceler, when one was given: as its Cancel).
  // May be called from any thread, at any time while the response exists.
  void Abort();

  struct Impl;  // per platform

 private:
  friend Result<Response> Get(const std::string& url, const Options& options);
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends a GET for `url` and waits for the head of the final response.
// Errors name the method and the quoted address before the cause:
// `Get "https://host/x": <reason>` (bad address, refused connection, TLS or
// certificate failure, too many redirections, proxy authentication refused,
// the whole limit passed).
Result<Response> Get(const std::string& url, const Options& options = {});

}  // namespace kvln::http

#endif  // KVLN_PLATFORM_HTTP_H_
