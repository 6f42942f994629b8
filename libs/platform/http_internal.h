// Pieces of the HTTP client that both implementations share: splitting an
// address, choosing a proxy from the environment, the error texts that must
// read the same in both builds, and the Transport that each platform
// implements under http.cc's redirect loop and Response. Private to http*.cc
// and their tests.
#ifndef KVLN_PLATFORM_HTTP_INTERNAL_H_
#define KVLN_PLATFORM_HTTP_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/platform/http.h"

namespace kvln::http::internal {

// Requests in one redirection chain: the first and nine redirections.
constexpr int kMaxRequests = 10;
// Limits on establishing a connection; the one on waiting for data is the
// caller's (Options).
constexpr int kConnectTimeoutMs = 30'000;
constexpr int kTlsHandshakeTimeoutMs = 10'000;
// The User-Agent of every request.
inline constexpr char kUserAgent[] = "kvln-installer/1";

// The parts of an http or https address that choose the route to it.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address without its brackets
  uint16_t port = 0;   // the explicit port, or the scheme's default
};

// Splits `url`. Errors: no "scheme://", a scheme other than http and https,
// an empty host, a port that is not a number from 1 to 65535.
Result<UrlParts> SplitUrl(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// True when the NO_PROXY list `no_proxy` exempts `url`: entries separated by
// commas, "*" for every host, a host name for itself and its subdomains (a
// leading "." or "*." changes nothing), an IP address, an IPv4 range in CIDR
// form; an entry with ":port" only for that port.
bool NoProxyMatches(std::string_view no_proxy, const UrlParts& url);

// The proxy settings found in the environment for one address.
struct EnvironmentProxy {
  bool configured = false;  // HTTPS_PROXY, HTTP_PROXY or NO_PROXY is set
  std::string proxy;        // the proxy to use; empty for a direct connection
};

// Reads HTTPS_PROXY (for https) or HTTP_PROXY (for http) and NO_PROXY, the
// upper-case name first, then the lower-case one; an empty value counts as
// unset. `lookup` returns a variable's value, empty when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;
EnvironmentProxy ProxyFromEnvironment(const UrlParts& url, const EnvLookup& lookup);

// `Get "<url>": <cause>`, with `cause` as the wrapped error.
Error RequestError(std::string_view url, const Error& cause);
// The cause when a proxy's 407 still stands after the credentials we have.
Error ProxyAuthError(int status);
// The cause when the tenth request of a chain is answered with a redirection.
Error TooManyRedirectsError();
// The cause when Read is called after Abort.
Error AbortedError();
// The cause when the connection closed after `received` of the `declared`
// bytes of a body.
Error ShortBodyError(uint64_t received, int64_t declared);
// The bytes of one body handed out so far, against the length its head
// declared: both transports end a body at that length and tell a whole body
// from one cut short by it.
class BodyCount {
 public:
  // Starts a body of `declared` bytes as sent; -1 when none was declared.
  void Start(int64_t declared) {
    declared_ = declared;
    received_ = 0;
  }
  void Add(size_t n) { received_ += n; }
  int64_t declared() const { return declared_; }
  // The bytes still due; UINT64_MAX without a declared length.
  uint64_t left() const {
    if (declared_ < 0) return UINT64_MAX;
    const auto declared = static_cast<uint64_t>(declared_);
    return received_ < declared ? declared - received_ : 0;
  }
  // What a read returns once the connection has ended: 0 (the end of the
  // body), or ShortBodyError when fewer bytes came than were declared.
  Result<size_t> Ended() const {
    if (declared_ >= 0 && left() > 0) return ShortBodyError(received_, declared_);
    return size_t{0};
  }

 private:
  int64_t declared_ = -1;
  uint64_t received_ = 0;
};

// `text` as the cause of a request whose connection was refused, reset or
// closed before any answer (ErrorCode::kConnectionFailed): one that asking
// again may mend, unlike an address whose name does not resolve.
Error ConnectionFailure(std::string text);

// The most a server's Retry-After is waited for: longer ones are cut to it.
constexpr std::chrono::seconds kMostRetryAfter{60};
// A Retry-After of delta-seconds ("120"), or nothing for any other value
// (the date form included: the client's own wait then stands).
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value);

// The cause when a read of the body waited `limit` for a byte in vain.
Error SilenceError(std::chrono::milliseconds limit);
// The cause when a request, once sent, waited `limit` for its response's
// head in vain.
Error HeadWaitError(std::chrono::milliseconds limit);

// The cause when the request as a whole, retries included, took `limit`.
Error WholeLimitError(std::chrono::milliseconds limit);
// The cause when a body broke again after `retries` retries and no request
// is left: `first_break` with "(after N retries: N+1 requests, the most for
// one download)".
Error MostRequestsError(const Error& first_break, int retries);

// What a 206 response says it holds: "Content-Range: bytes first-last/total".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t total = -1;  // -1 for "*" (unknown)
};

// A Content-Range value of the form above, or nothing for any other.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The head of one response, as a Transport reports it.
struct Head {
  int status = 0;
  std::optional<std::string> location;        // the Location header, as sent
  bool gzip = false;                          // Content-Encoding gzip or x-gzip
  int64_t length = -1;                        // the declared length of the bytes as
                                              // sent; -1 when there is none
  std::string etag;                           // the ETag header as sent; empty when none
  std::string last_modified;                  // the Last-Modified header; empty when none
  std::optional<ContentRange> content_range;  // a well-formed Content-Range
  std::optional<std::chrono::seconds> retry_after;  // a Retry-After of delta-seconds
};

// What a request asks for beyond a plain GET of the whole body.
struct RequestRange {
  // Asks for a part of the body: from byte `from` on ("Range: bytes=N-"),
  // up to byte `to` when set ("bytes=N-M"), or, with `suffix` > 0, its last
  // `suffix` bytes ("bytes=-N"); with "If-Range: <if_range>" when that is
  // not empty, and for the bytes as they are stored ("Accept-Encoding:
  // identity"): a part of an encoded body could not be decoded on its own.
  // Neither set: the whole body, gzip accepted.
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  uint64_t suffix = 0;
  std::string if_range;

  bool asked() const { return from.has_value() || suffix > 0; }
  // The Range header's value ("bytes=..."); only when asked().
  std::string Value() const {
    if (!from) return "bytes=-" + std::to_string(suffix);
    return "bytes=" + std::to_string(*from) + "-" + (to ? std::to_string(*to) : std::string());
  }
};

// One platform's way of making the requests of a redirection chain, one after
// the other, and of reading the body of the last. Http.cc follows the
// redirections and decodes gzip above it. Created and used by one thread;
// Abort alone may come from any other.
class Transport {
 public:
  virtual ~Transport() = default;

  // Drops the request made before (if any), sends a GET for `address` (for
  // the part `range` asks for) through the proxy its scheme and host call
  // for, and waits for the head of the response. Errors: the cause only (the
  // caller names the address); AbortedError() once Abort was called, also
  // while connecting or waiting for the head.
  virtual Result<Head> Exchange(const std::string& address, const RequestRange& range) = 0;

  // The next bytes of the body as they came, at least one unless the body has
  // ended (then 0), never past the declared length. Errors: ShortBodyError
  // when the connection closes before that length, SilenceError when nothing
  // came for the silence limit; once Abort was called, AbortedError(). Not
  // called again after an error: Response keeps the first one.
  virtual Result<size_t> ReadRaw(uint8_t* buffer, size_t capacity) = 0;

  // Any thread: bytes of the body that the ReadRaw under way has received
  // and not yet handed out (a read that completes only once full).
  virtual uint64_t InFlight() const { return 0; }

  // Makes an Exchange or ReadRaw in progress, and every later one, return
  // promptly.
  void Abort() {
    aborted_.store(true);
    Wake();
  }

 protected:
  bool aborted() const { return aborted_.load(); }
  // Wakes an Exchange or a ReadRaw that waits (called from any thread, after aborted() is set).
  virtual void Wake() = 0;

 private:
  std::atomic<bool> aborted_{false};
};

// The platform's transport, ready for Exchange, with the limits of `options`.
// Errors: the HTTP library could not be set up.
Result<std::unique_ptr<Transport>> NewTransport(const Options& options);

// `location` (absolute, or relative to `base`) as an absolute address, by
// the platform's own address rules. Errors: `redirected to "<location>": ...`.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location);

}  // namespace kvln::http::internal

#endif  // KVLN_PLATFORM_HTTP_INTERNAL_H_
