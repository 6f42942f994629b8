// Response and the redirect loop of Get, over the platform's Transport
// (http_posix.cc: libcurl; http_win32.cc: WinHTTP).
#include "libs/platform/http.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "libs/base/ascii.h"
#include "libs/base/quote.h"
#include "libs/platform/gzip_decoder.h"
#include "libs/platform/http_internal.h"

namespace kvln::http {
namespace {

using internal::RequestError;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void Canceler::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
  if (transport_ != nullptr) transport_->Abort();
  woken_.notify_all();
}

bool Canceler::canceled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

bool Canceler::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !woken_.wait_for(lock, duration, [this] { return canceled_; });
}

void Canceler::Attach(internal::Transport* transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  transport_ = transport;
  if (canceled_) transport->Abort();
}

void Canceler::Detach(internal::Transport* transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == transport) transport_ = nullptr;
}

uint64_t Canceler::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transport_ != nullptr ? transport_->InFlight() : 0;
}

namespace {

// True when `url` has the https scheme (in any letter case).
bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return EqualsIgnoringAsciiCase(url.substr(0, kScheme.size()), kScheme);
}

// A transport made with `options`, known to their canceler while it lives.
class AttachedTransport {
 public:
  AttachedTransport() = default;
  ~AttachedTransport() { Reset(); }
  AttachedTransport(const AttachedTransport&) = delete;
  AttachedTransport& operator=(const AttachedTransport&) = delete;

  Error Make(const Options& options) {
    Reset();
    KVLN_ASSIGN_OR_RETURN(std::unique_ptr<internal::Transport> made,
                          internal::NewTransport(options));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transport_ = std::move(made);
      if (stopped_) transport_->Abort();
    }
    canceler_ = options.canceler;
    if (canceler_ != nullptr) canceler_->Attach(transport_.get());
    return Error();
  }
  void Reset() {
    if (canceler_ != nullptr && transport_) canceler_->Detach(transport_.get());
    canceler_ = nullptr;
    std::unique_ptr<internal::Transport> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::move(transport_);
  }
  // The thread that makes the transports only.
  internal::Transport& get() const { return *transport_; }

  // Any thread: aborts the transport under way and every one made later.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (transport_) transport_->Abort();
  }

 private:
  std::mutex mutex_;  // guards transport_'s changes against Stop
  std::unique_ptr<internal::Transport> transport_;
  bool stopped_ = false;  // guarded by mutex_
  Canceler* canceler_ = nullptr;
};

// Stops a request's transports once its whole limit has passed, unless it
// is destroyed first (then its thread ends at once).
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(std::chrono::milliseconds limit, AttachedTransport& transport)
      : deadline_(Clock::now() + limit), thread_([this, &transport] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!woken_.wait_until(lock, deadline_, [this] { return ended_; })) {
            fired_.store(true);
            transport.Stop();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True once the limit has passed and the transports were stopped.
  bool fired() const { return fired_.load(); }
  // What is left of the limit (zero once it has passed).
  std::chrono::milliseconds left() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

 private:
  const Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;  // guarded by mutex_
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: it starts once the rest is made
};

// The final answer of a redirection chain, and the address that gave it.
struct Answer {
  std::string address;
  internal::Head head;
};

// Sends the GET for `url` and follows its redirections to the final answer.
Result<Answer> Follow(internal::Transport& transport, const std::string& url,
                      const internal::RequestRange& range) {
  std::string address = url;
  for (int request = 1;; ++request) {
    Result<internal::Head> head = transport.Exchange(address, range);
    if (!head.ok()) return RequestError(address, head.error());
    if (!IsRedirect(head->status) || !head->location) {
      return Answer{std::move(address), std::move(head).value()};
    }
    if (request == internal::kMaxRequests) {
      return RequestError(url, internal::TooManyRedirectsError());
    }
    Result<std::string> next = internal::ResolveLocation(address, *head->location);
    if (!next.ok()) return RequestError(address, next.error());
    // What began secure stays secure: a network attacker must not be able
    // to downgrade the download by a redirect.
    if (IsHttps(url) && !IsHttps(*next)) {
      return RequestError(address, Errorf("refusing the redirect to \"%s\": it leaves https",
                                          UrlWithoutPassword(*next)));
    }
    address = std::move(*next);
  }
}

// True when `answer` is one that asking again later may turn into an
// answer: the connection was refused, reset or closed before the server
// answered, or the server answered 503 (busy or down for a while). An
// address whose name does not resolve is not: it will not resolve later.
bool Unavailable(const Result<Answer>& answer) {
  if (!answer.ok()) return HasCode(answer.error(), ErrorCode::kConnectionFailed);
  return answer->head.status == 503;
}

// What a retry after `answer` (Unavailable) gives as its reason.
Error UnavailableCause(const Result<Answer>& answer) {
  if (!answer.ok()) return answer.error();
  return RequestError(answer->address, Error("the server answered 503 (service unavailable)"));
}

// The wait that the Retry-After of `answer` asks for; negative for none.
std::chrono::seconds ServerAsks(const Result<Answer>& answer) {
  if (!answer.ok()) return std::chrono::seconds(-1);
  return answer->head.retry_after.value_or(std::chrono::seconds(-1));
}

// What may stand in "If-Range": a strong ETag, else a Last-Modified date,
// as sent, when it is plain printable text; empty when there is none.
std::string Validator(const internal::Head& head) {
  const auto printable = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
  };
  const bool weak = head.etag.rfind("W/", 0) == 0;
  if (!head.etag.empty() && !weak && printable(head.etag)) return head.etag;
  if (!head.last_modified.empty() && printable(head.last_modified)) return head.last_modified;
  return "";
}

}  // namespace

struct Response::Impl {
  // Ends the request from any thread: the caller's, else one of its own
  // (Abort), since the transport changes with each retry.
  Canceler own_canceler;
  Options options;
  std::string url;  // the address first asked for
  AttachedTransport transport;
  // Set with a whole limit; destroyed before the transport it stops.
  std::optional<Watchdog> watchdog;
  int requests = 1;     // made for the body, the first included
  std::string address;  // the address of the final request
  int status = 0;
  int64_t content_length = -1;  // what Response reports
  std::optional<GzipDecoder> decoder;

  // What a retry needs to know of the answer that began the body, besides
  // its coding (`decoder`) and its length (`content_length`).
  std::string validator;
  std::string etag;  // its ETag as sent; empty when none
  // A 206 that answers the part asked for: the body is bytes `base` on of
  // a whole of `total` bytes. Else the body is the whole (`base` 0, `total`
  // its length).
  bool partial = false;
  uint64_t base = 0;
  int64_t total = -1;
  uint64_t offset = 0;  // body bytes handed out since the body (re)started
  // One past the last byte of the 206 being read: its body ends there. Unset
  // while the answer that began the body is read.
  std::optional<uint64_t> range_end;
  uint64_t most_reached = 0;  // the furthest `offset` before the last break
  int retries = 0;            // in a row, since the body last went further
  Error first_break;          // the first break since then
  bool restarted = false;     // the last read began the body again

  // The body's first error: a body that failed (cut short, fell silent,
  // corrupt) never reads as ended, so every later read returns it again.
  Error failed;
  // A 206 whose body went past its range: the server is not to be asked again.
  Error past_range;

  Result<size_t> ReadOnce(uint8_t* buffer, size_t capacity) {
    internal::Transport& raw = transport.get();
    return decoder ? decoder->Read([&raw](uint8_t* b, size_t c) { return raw.ReadRaw(b, c); },
                                   buffer, capacity)
                   : raw.ReadRaw(buffer, capacity);
  }

  // ReadOnce within the 206 being read, if any: up to its last byte, and
  // no further. Errors: a body that ends before that byte, or before the
  // whole body's length, is cut short (a break); one that goes on past it
  // is not what was asked for.
  Result<size_t> ReadInRange(uint8_t* buffer, size_t capacity) {
    if (!range_end) return ReadOnce(buffer, capacity);
    if (offset < *range_end) {
      const uint64_t left = *range_end - offset;
      KVLN_ASSIGN_OR_RETURN(
          const size_t n,
          ReadOnce(buffer, static_cast<size_t>(std::min<uint64_t>(capacity, left))));
      if (n == 0) return internal::ShortBodyError(offset, content_length);
      return n;
    }
    uint8_t past = 0;
    KVLN_ASSIGN_OR_RETURN(const size_t n, ReadOnce(&past, 1));
    if (n > 0) {
      past_range =
          Errorf("the server sent more than the range it declared (up to byte %d)", *range_end - 1);
      return past_range;
    }
    if (offset < static_cast<uint64_t>(content_length)) {
      return internal::ShortBodyError(offset, content_length);
    }
    return size_t{0};
  }

  bool Overdue() const { return watchdog && watchdog->fired(); }

  // What the first request asks for: the part the options name, if any.
  internal::RequestRange FirstRange() const {
    internal::RequestRange range;
    if (!options.range) return range;
    if (options.range->suffix > 0) {
      range.suffix = options.range->suffix;
    } else {
      range.from = options.range->first;
      range.to = options.range->last;
    }
    range.if_range = options.range->if_range;
    return range;
  }

  // The wait before retry `retry` (from 1): the first wait, twice as long
  // with each retry up to eight times it, or what the server asked for in
  // its Retry-After (`server_asks`, negative for none; at most
  // kMostRetryAfter); never past the whole limit.
  std::chrono::milliseconds RetryWait(int retry, std::chrono::seconds server_asks) const {
    std::chrono::milliseconds wait = options.first_retry_wait * (1 << std::min(retry - 1, 3));
    if (server_asks.count() >= 0) wait = std::min(server_asks, internal::kMostRetryAfter);
    if (watchdog) wait = std::min(wait, watchdog->left());
    return wait;
  }

  // The first answer to the GET. While the server is unavailable (refused
  // or dropped the connection before answering, or answered 503) it is
  // asked again as a broken body is: the same waits and count. The last 503
  // stands as the answer once no retry is left; a connection that still
  // fails then ends the GET with "(after N retries)".
  Result<Answer> FirstAnswer() {
    for (;;) {
      Result<Answer> answer = Follow(transport.get(), url, FirstRange());
      if (options.resume_retries <= 0 || !Unavailable(answer)) return answer;
      if (requests >= options.most_requests) {
        if (answer.ok()) return answer;
        return internal::MostRequestsError(answer.error(), requests - 1);
      }
      if (retries >= options.resume_retries) {
        if (answer.ok()) return answer;
        return Errorf("%w (after %d retries)", answer.error(), retries);
      }
      const std::chrono::seconds server_asks = ServerAsks(answer);
      ++retries;
      if (options.on_retry) options.on_retry(retries, options.resume_retries, UnavailableCause(answer));
      if (!options.canceler->Sleep(RetryWait(retries, server_asks)) || Overdue()) {
        return RequestError(url, internal::AbortedError());
      }
      if (Error err = transport.Make(options)) return RequestError(url, err);
      ++requests;
    }
  }

  Result<size_t> ReadBody(uint8_t* buffer, size_t capacity) {
    if (failed) return failed;
    // Whatever ended the body, a passed whole limit is what is reported.
    const auto fail = [this](Error err) {
      failed = Overdue() ? internal::WholeLimitError(options.whole_limit) : std::move(err);
      return failed;
    };
    for (;;) {
      Result<size_t> got = ReadInRange(buffer, capacity);
      if (got.ok()) {
        offset += *got;
        if (offset >= most_reached + options.retry_progress) {
          // Far enough past the furthest point: a new break gets the
          // retries afresh.
          retries = 0;
          first_break = Error();
        }
        return got;
      }
      if (!first_break) first_break = got.error();
      if (!MayRetry(got.error())) return fail(got.error());
      most_reached = std::max(most_reached, offset);
      switch (Retry(got.error())) {
        case Retried::kGoesOn:
          continue;
        case Retried::kCanceled:
          return fail(internal::AbortedError());
        case Retried::kRefused:
          return fail(first_break);
        case Retried::kNoneLeft:
          return fail(Errorf("%w (after %d retries)", first_break, retries));
        case Retried::kRequestsSpent:
          return fail(internal::MostRequestsError(first_break, requests - 1));
      }
    }
  }

  // A break of the body that asking again may mend.
  bool MayRetry(const Error& err) const {
    if (options.resume_retries <= 0 || (status != 200 && !partial)) return false;
    if (Is(err, internal::AbortedError()) || (past_range && Is(err, past_range))) return false;
    if (options.canceler->canceled() || Overdue()) return false;
    return most_reached > 0 || offset > 0;
  }

  enum class Retried {
    kGoesOn,         // an answer continues or restarts the body
    kCanceled,       // the canceler ended it
    kRefused,        // an answer that does neither
    kNoneLeft,       // every retry failed to get an answer
    kRequestsSpent,  // the body took the most requests
  };

  // Asks again, retry after retry, until an answer continues or restarts
  // the body. `cause` is the break.
  Retried Retry(Error cause) {
    std::chrono::seconds server_asks{-1};
    while (retries < options.resume_retries) {
      if (requests >= options.most_requests) return Retried::kRequestsSpent;
      ++retries;
      if (options.on_retry) options.on_retry(retries, options.resume_retries, cause);
      if (!options.canceler->Sleep(RetryWait(retries, server_asks)) || Overdue()) {
        return Retried::kCanceled;
      }
      server_asks = std::chrono::seconds(-1);
      internal::RequestRange range;
      // Only bytes as stored can be asked for from an offset on.
      const bool ranged = !decoder && !validator.empty() && content_length > 0;
      if (ranged) {
        range.from = base + offset;
        if (partial) range.to = base + static_cast<uint64_t>(content_length) - 1;
        range.if_range = validator;
      }
      if (Error err = transport.Make(options)) {
        cause = std::move(err);
        continue;
      }
      ++requests;
      Result<Answer> answer = Follow(transport.get(), url, range);
      if (!answer.ok()) {
        if (Is(answer.error(), internal::AbortedError())) return Retried::kCanceled;
        cause = answer.error();
        continue;  // no answer: the next retry
      }
      const internal::Head& head = answer->head;
      if (ranged && ContinuesTheBody(head)) {
        address = answer->address;
        range_end = head.content_range->last + 1 - base;
        return Retried::kGoesOn;  // where it broke
      }
      if (head.status == 200) {
        Begin(std::move(answer).value());
        restarted = true;
        return Retried::kGoesOn;
      }
      if (Unavailable(answer)) {
        cause = UnavailableCause(answer);
        server_asks = ServerAsks(answer);
        continue;  // busy for now: the next retry
      }
      return Retried::kRefused;
    }
    return Retried::kNoneLeft;
  }

  // True when `head` answers the ranged request for the rest of the body:
  // a 206 of the bytes as stored, from the byte reached on, of the same
  // total, not past the body's end, and (when it names one) of the same
  // ETag as the body's first answer, which is the validator sent when that
  // was one.
  bool ContinuesTheBody(const internal::Head& head) const {
    if (head.status != 206 || head.gzip || !head.content_range) return false;
    const internal::ContentRange& range = *head.content_range;
    return range.first == base + offset && range.total == total &&
           range.last - base < static_cast<uint64_t>(content_length) &&
           (head.etag.empty() || head.etag == etag);
  }

  // Takes `answer` as the body from its first byte: the first answer, or
  // one that brings the whole body again.
  void Begin(Answer answer) {
    address = std::move(answer.address);
    status = answer.head.status;
    validator = Validator(answer.head);
    etag = answer.head.etag;
    range_end.reset();
    offset = 0;
    decoder.reset();
    content_length = -1;
    partial = false;
    base = 0;
    const std::optional<internal::ContentRange>& range = answer.head.content_range;
    if (answer.head.gzip) {
      decoder.emplace();
    } else if (options.range && status == 206 && range && range->total >= 0) {
      // The part asked for: read up to its last byte, and no further.
      partial = true;
      base = range->first;
      content_length = static_cast<int64_t>(range->last - range->first + 1);
      range_end = static_cast<uint64_t>(content_length);
    } else {
      content_length = answer.head.length;
    }
    total = partial ? range->total : content_length;
  }
};

Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

int Response::status() const { return impl_ ? impl_->status : 0; }

int64_t Response::content_length() const { return impl_ ? impl_->content_length : -1; }

Result<size_t> Response::Read(uint8_t* buffer, size_t capacity) {
  if (!impl_) return Error("read from an empty response");
  if (capacity == 0) return size_t{0};
  Result<size_t> got = impl_->ReadBody(buffer, capacity);
  if (!got.ok()) {
    return RequestError(impl_->address, Errorf("reading the body: %w", got.error()));
  }
  return got;
}

std::optional<Part> Response::part() const {
  if (!impl_ || !impl_->partial) return std::nullopt;
  return Part{impl_->base, impl_->base + static_cast<uint64_t>(impl_->content_length) - 1,
              static_cast<uint64_t>(impl_->total)};
}

const std::string& Response::validator() const {
  static const std::string kNone;
  return impl_ ? impl_->validator : kNone;
}

bool Response::TakeRestart() {
  if (!impl_ || !impl_->restarted) return false;
  impl_->restarted = false;
  return true;
}

void Response::Abort() {
  if (impl_) impl_->options.canceler->Cancel();
}

Result<Response> Get(const std::string& url, const Options& options) {
  auto impl = std::make_unique<Response::Impl>();
  impl->options = options;
  if (impl->options.canceler == nullptr) impl->options.canceler = &impl->own_canceler;
  impl->url = url;
  if (options.whole_limit.count() > 0) impl->watchdog.emplace(options.whole_limit, impl->transport);
  if (Error err = impl->transport.Make(impl->options)) return RequestError(url, err);
  Result<Answer> followed = impl->FirstAnswer();
  if (!followed.ok() && impl->Overdue()) {
    return RequestError(url, internal::WholeLimitError(options.whole_limit));
  }
  KVLN_ASSIGN_OR_RETURN(Answer answer, std::move(followed));
  // An answer is progress: a break of its body gets the retries afresh.
  impl->retries = 0;
  impl->Begin(std::move(answer));
  return Response(std::move(impl));
}

}  // namespace kvln::http
