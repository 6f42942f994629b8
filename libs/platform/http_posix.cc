// The HTTP transport on libcurl (OpenSSL), driven through the multi interface
// so that the body is pulled by ReadRaw: the write callback takes one chunk
// and pauses the transfer until ReadRaw has handed that chunk out.
// Redirections are followed by http.cc, not by curl, so that each request of
// a chain gets the proxy its own address calls for.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/base/quote.h"
#include "libs/platform/env.h"
#include "libs/platform/http.h"
#include "libs/platform/http_internal.h"

namespace kvln::http {
namespace {

// curl's receive buffer (its largest allowed size in older versions).
constexpr long kReceiveBufferBytes = 512L * 1024;

using internal::AbortedError;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// How long one wait for the sockets lasts at most; Abort wakes it earlier.
constexpr int kPollMs = 250;

Error GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Errorf("curl_global_init: %s", curl_easy_strerror(result));
  return Error();
}

class CurlTransport final : public internal::Transport {
 public:
  explicit CurlTransport(const Options& options)
      : silence_limit(options.body_silence_limit), head_limit(options.head_wait_limit) {}
  ~CurlTransport() override { Detach(); }

  Error Setup();
  Result<internal::Head> Exchange(const std::string& address,
                                  const internal::RequestRange& range) override;
  Result<size_t> ReadRaw(uint8_t* buffer, size_t capacity) override;

 private:
  void Wake() override { curl_multi_wakeup(multi.get()); }

  // Declared in order of acquisition: destroyed the other way round.
  MultiHandle multi;
  SlistHandle headers;
  EasyHandle easy;
  bool attached = false;  // `easy` is part of `multi`
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::chrono::milliseconds silence_limit;  // how long one ReadRaw may wait
  const std::chrono::milliseconds head_limit;     // how long a sent request may wait for its answer

  // When the TLS handshake of the request's new connection began, if it did.
  std::optional<std::chrono::steady_clock::time_point> handshake_started;
  // When the request was sent, once it was.
  std::optional<std::chrono::steady_clock::time_point> request_sent;

  // The head of the current response, as the header callback sees it.
  long head_status = 0;
  bool head_done = false;
  bool gzip = false;
  std::optional<std::string> location;
  std::string etag;
  std::string last_modified;
  std::optional<internal::ContentRange> content_range;
  std::optional<std::chrono::seconds> retry_after;

  // The body: one chunk handed over by the write callback at a time.
  std::vector<uint8_t> chunk;
  size_t chunk_pos = 0;
  bool paused = false;
  // While a Read waits, its buffer: body bytes go straight there, and only
  // what does not fit is kept in `chunk`.
  uint8_t* direct = nullptr;
  size_t direct_capacity = 0;
  size_t direct_size = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  internal::BodyCount body;  // handed out by ReadRaw, against the Content-Length
  // An error that came with bytes: the bytes go out first, the error next.
  Error pending;

  void Detach() {
    if (attached) {
      curl_multi_remove_handle(multi.get(), easy.get());
      attached = false;
    }
  }

  Error Start(const std::string& address, const internal::RequestRange& range);
  Error SetRequestHeaders(const internal::RequestRange& range);
  Error Pump(bool wait);
  Error CheckTlsDeadline();
  Error CheckHeadDeadline();
  Error TransferError() const;
  Error ReadHead();

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static CURLcode OnTlsStart(CURL* easy, void* ssl_ctx, void* self);
  static int OnRequestReady(void* self, char*, char*, int, int);
};

// curl calls this once the TCP connection (or the proxy's tunnel) stands and
// the TLS handshake is about to begin.
CURLcode CurlTransport::OnTlsStart(CURL*, void*, void* self_ptr) {
  static_cast<CurlTransport*>(self_ptr)->handshake_started = std::chrono::steady_clock::now();
  return CURLE_OK;
}

// curl calls this once the connection is ready, just before it sends the
// request.
int CurlTransport::OnRequestReady(void* self_ptr, char*, char*, int, int) {
  static_cast<CurlTransport*>(self_ptr)->request_sent = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t CurlTransport::OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CurlTransport*>(self_ptr);
  const size_t total = size * count;
  std::string_view line(data, total);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim 1xx one, or the final one.
    self->head_status = 0;
    self->gzip = false;
    self->location.reset();
    self->etag.clear();
    self->last_modified.clear();
    self->content_range.reset();
    self->retry_after.reset();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      const std::optional<uint64_t> code = ParseDecimalDigits(line.substr(space + 1, 3), 3);
      if (!code) return 0;  // garbled status line: fail the transfer
      self->head_status = static_cast<long>(*code);
    }
  } else if (TrimAsciiSpace(line).empty()) {
    if (self->head_status >= 200) self->head_done = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = TrimAsciiSpace(line.substr(0, colon));
    const std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
    if (EqualsIgnoringAsciiCase(name, "content-encoding")) {
      self->gzip = EqualsIgnoringAsciiCase(value, "gzip") || EqualsIgnoringAsciiCase(value, "x-gzip");
    } else if (EqualsIgnoringAsciiCase(name, "location")) {
      self->location.emplace(value);
    } else if (EqualsIgnoringAsciiCase(name, "etag")) {
      self->etag = value;
    } else if (EqualsIgnoringAsciiCase(name, "last-modified")) {
      self->last_modified = value;
    } else if (EqualsIgnoringAsciiCase(name, "content-range")) {
      self->content_range = internal::ParseContentRange(value);
    } else if (EqualsIgnoringAsciiCase(name, "retry-after")) {
      self->retry_after = internal::ParseRetryAfter(value);
    }
  }
  return total;
}

size_t CurlTransport::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CurlTransport*>(self_ptr);
  if (self->chunk_pos < self->chunk.size()) {
    // Read has not taken the last chunk yet: curl keeps this one until resumed.
    self->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t total = size * count;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  size_t taken = 0;
  if (self->direct != nullptr) {
    taken = std::min(total, self->direct_capacity - self->direct_size);
    std::memcpy(self->direct + self->direct_size, bytes, taken);
    self->direct_size += taken;
  }
  self->chunk.assign(bytes + taken, bytes + total);
  self->chunk_pos = 0;
  return total;
}

Error CurlTransport::Setup() {
  KVLN_RETURN_IF_ERROR(GlobalInit());
  multi.reset(curl_multi_init());
  if (!multi) return Error("curl_multi_init failed");
  easy.reset(curl_easy_init());
  if (!easy) return Error("curl_easy_init failed");

  CURL* e = easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, internal::kUserAgent);
  // The gzip body is decoded by GzipDecoder, so curl must pass it on as is.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(internal::kConnectTimeoutMs));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Trusted roots: the system's, or those OpenSSL's own variables name.
  const std::string cert_file = GetEnv("SSL_CERT_FILE");
  const std::string cert_dir = GetEnv("SSL_CERT_DIR");
  if (!cert_file.empty()) {
    set(CURLOPT_CAINFO, cert_file.c_str());
    set(CURLOPT_PROXY_CAINFO, cert_file.c_str());
  }
  if (!cert_dir.empty()) {
    set(CURLOPT_CAPATH, cert_dir.c_str());
    set(CURLOPT_PROXY_CAPATH, cert_dir.c_str());
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Large reads: far fewer system calls for a package of hundreds of MB.
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &CurlTransport::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::OnTlsStart);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &CurlTransport::OnRequestReady);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  if (rc != CURLE_OK) return Errorf("curl_easy_setopt: %s", curl_easy_strerror(rc));
  return Error();
}

// The request's own headers: the encodings it accepts and the part it asks for.
Error CurlTransport::SetRequestHeaders(const internal::RequestRange& range) {
  std::vector<std::string> lines;
  if (range.asked()) {
    lines.push_back("Accept-Encoding: identity");
    lines.push_back("Range: " + range.Value());
    if (!range.if_range.empty()) lines.push_back("If-Range: " + range.if_range);
  } else {
    lines.push_back("Accept-Encoding: gzip");
  }
  SlistHandle list;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return Error("curl_slist_append failed");
    if (!list) list.reset(longer);  // later appends keep the list's head
  }
  const CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list.get());
  if (rc != CURLE_OK) return Errorf("curl_easy_setopt: %s", curl_easy_strerror(rc));
  headers = std::move(list);
  return Error();
}

// Starts the request for `address` with the proxy its scheme and host call for.
Error CurlTransport::Start(const std::string& address, const internal::RequestRange& range) {
  Detach();
  KVLN_RETURN_IF_ERROR(SetRequestHeaders(range));
  KVLN_ASSIGN_OR_RETURN(internal::UrlParts parts, internal::SplitUrl(address));
  const internal::EnvironmentProxy proxy = internal::ProxyFromEnvironment(parts, GetEnv);
  handshake_started.reset();
  request_sent.reset();
  head_status = 0;
  head_done = false;
  gzip = false;
  location.reset();
  etag.clear();
  last_modified.clear();
  content_range.reset();
  retry_after.reset();
  chunk.clear();
  chunk_pos = 0;
  paused = false;
  done = false;
  result = CURLE_OK;
  body.Start(-1);
  pending = Error();
  error_buffer[0] = '\0';

  CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
  // The choice made here stands: an empty proxy is a direct connection and an
  // empty exemption list exempts nothing, whatever curl's own reading of the
  // environment would say.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), CURLOPT_PROXY, proxy.proxy.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "");
  if (rc != CURLE_OK) return Errorf("curl_easy_setopt: %s", curl_easy_strerror(rc));
  const CURLMcode mrc = curl_multi_add_handle(multi.get(), easy.get());
  if (mrc != CURLM_OK) return Errorf("curl_multi_add_handle: %s", curl_multi_strerror(mrc));
  attached = true;
  return Error();
}

// Lets curl move the transfer on; with `wait`, first waits for the sockets
// (or an Abort) for a while.
Error CurlTransport::Pump(bool wait) {
  if (wait) {
    const CURLMcode prc = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    if (prc != CURLM_OK) return Errorf("curl_multi_poll: %s", curl_multi_strerror(prc));
  }
  int running = 0;
  const CURLMcode mrc = curl_multi_perform(multi.get(), &running);
  if (mrc != CURLM_OK) return Errorf("curl_multi_perform: %s", curl_multi_strerror(mrc));
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
      done = true;
      result = message->data.result;
    }
  }
  return Error();
}

// curl limits the whole connection phase only: the TLS handshake has a
// shorter limit of its own, from the moment it begins.
Error CurlTransport::CheckTlsDeadline() {
  if (!handshake_started || done) return Error();
  curl_off_t handshaken_us = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
  if (handshaken_us != 0) return Error();
  if (std::chrono::steady_clock::now() - *handshake_started >
      std::chrono::milliseconds(internal::kTlsHandshakeTimeoutMs)) {
    return Errorf("TLS handshake timed out after %d s", internal::kTlsHandshakeTimeoutMs / 1000);
  }
  return Error();
}

// The wait for the response's head has a limit of its own, from the moment
// the request is sent.
Error CurlTransport::CheckHeadDeadline() {
  if (!request_sent || head_done || done) return Error();
  if (std::chrono::steady_clock::now() - *request_sent >= head_limit) {
    Detach();
    return internal::HeadWaitError(head_limit);
  }
  return Error();
}

Error CurlTransport::TransferError() const {
  long connect_code = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code == 407) return internal::ProxyAuthError(407);
  std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
  // Refused, reset or closed with no answer: the server may take the next one.
  const bool no_answer = !head_done && (result == CURLE_COULDNT_CONNECT ||
                                        result == CURLE_SEND_ERROR ||
                                        result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING);
  if (no_answer) return internal::ConnectionFailure(std::move(text));
  return Error(std::move(text));
}

// Runs the request until the head of its response has arrived.
Error CurlTransport::ReadHead() {
  KVLN_RETURN_IF_ERROR(Pump(false));
  while (!head_done && !done) {
    if (aborted()) {
      Detach();
      return AbortedError();
    }
    KVLN_RETURN_IF_ERROR(CheckTlsDeadline());
    KVLN_RETURN_IF_ERROR(CheckHeadDeadline());
    KVLN_RETURN_IF_ERROR(Pump(true));
  }
  if (!head_done) return TransferError();
  return Error();
}

// The next bytes of the body as they came, at least one unless it has ended.
// curl itself stops at the declared length.
Result<size_t> CurlTransport::ReadRaw(uint8_t* buffer, size_t capacity) {
  const auto give_up_at = std::chrono::steady_clock::now() + silence_limit;
  for (;;) {
    if (aborted()) {
      Detach();
      return AbortedError();
    }
    if (chunk_pos < chunk.size()) {
      const size_t n = std::min(capacity, chunk.size() - chunk_pos);
      std::memcpy(buffer, chunk.data() + chunk_pos, n);
      chunk_pos += n;
      body.Add(n);
      return n;
    }
    if (pending) return pending;
    if (done) {
      if (result == CURLE_PARTIAL_FILE && body.declared() >= 0) {
        return body.Ended();
      }
      if (result != CURLE_OK) return TransferError();
      return size_t{0};
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      Detach();
      return internal::SilenceError(silence_limit);
    }
    // Whatever curl delivers now lands in the caller's buffer first.
    direct = buffer;
    direct_capacity = capacity;
    direct_size = 0;
    Error err;
    if (paused) {
      // Resuming hands over the chunk curl kept back, from inside this call.
      paused = false;
      const CURLcode rc = curl_easy_pause(easy.get(), CURLPAUSE_CONT);
      err = rc == CURLE_OK ? Pump(false) : Errorf("curl_easy_pause: %s", curl_easy_strerror(rc));
    } else {
      err = Pump(true);
    }
    direct = nullptr;
    body.Add(direct_size);
    if (direct_size > 0) {
      pending = std::move(err);  // returned by the next call
      return direct_size;
    }
    if (err) return err;
  }
}

// Runs the request for `address` until the head of its response has arrived.
Result<internal::Head> CurlTransport::Exchange(const std::string& address,
                                               const internal::RequestRange& range) {
  if (aborted()) return AbortedError();
  KVLN_RETURN_IF_ERROR(Start(address, range));
  KVLN_RETURN_IF_ERROR(ReadHead());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 407) return internal::ProxyAuthError(407);
  internal::Head head;
  head.status = static_cast<int>(status);
  head.location = location;
  head.gzip = gzip;
  head.etag = etag;
  head.last_modified = last_modified;
  head.content_range = content_range;
  head.retry_after = retry_after;
  curl_off_t length = -1;
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  head.length = length;
  body.Start(length);
  return head;
}

}  // namespace

namespace internal {

Result<std::unique_ptr<Transport>> NewTransport(const Options& options) {
  auto transport = std::make_unique<CurlTransport>(options);
  KVLN_RETURN_IF_ERROR(transport->Setup());
  return std::unique_ptr<Transport>(std::move(transport));
}

// `location` (absolute, or relative to `base`) as an absolute address.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  UrlHandle url(curl_url());
  if (!url) return Error("curl_url failed");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE);
  }
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) {
    return Errorf("redirected to \"%s\": %s", UrlWithoutPassword(location), curl_url_strerror(rc));
  }
  std::string resolved = text;
  curl_free(text);
  return resolved;
}

}  // namespace internal
}  // namespace kvln::http
