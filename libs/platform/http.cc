// Response and the redirect loop of Get, over the platform's Transport
// (http_posix.cc: libcurl; http_win32.cc: WinHTTP).
#include "libs/platform/http.h"

#include <algorithm>
#include <optional>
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
    KVLN_ASSIGN_OR_RETURN(transport_, internal::NewTransport(options));
    canceler_ = options.canceler;
    if (canceler_ != nullptr) canceler_->Attach(transport_.get());
    return Error();
  }
  void Reset() {
    if (canceler_ != nullptr && transport_) canceler_->Detach(transport_.get());
    transport_.reset();
    canceler_ = nullptr;
  }
  internal::Transport& get() const { return *transport_; }

 private:
  std::unique_ptr<internal::Transport> transport_;
  Canceler* canceler_ = nullptr;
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
  std::string address;  // the address of the final request
  int status = 0;
  int64_t content_length = -1;  // what Response reports
  std::optional<GzipDecoder> decoder;

  // What a retry needs to know of the answer that began the body, besides
  // its coding (`decoder`) and its length (`content_length`).
  std::string validator;
  uint64_t offset = 0;        // body bytes handed out since the body (re)started
  uint64_t most_reached = 0;  // the furthest `offset` before the last break
  int retries = 0;            // in a row, since the body last went further
  Error first_break;          // the first break since then
  bool restarted = false;     // the last read began the body again

  // The body's first error: a body that failed (cut short, fell silent,
  // corrupt) never reads as ended, so every later read returns it again.
  Error failed;

  Result<size_t> ReadOnce(uint8_t* buffer, size_t capacity) {
    internal::Transport& raw = transport.get();
    return decoder ? decoder->Read([&raw](uint8_t* b, size_t c) { return raw.ReadRaw(b, c); },
                                   buffer, capacity)
                   : raw.ReadRaw(buffer, capacity);
  }

  Result<size_t> ReadBody(uint8_t* buffer, size_t capacity) {
    if (failed) return failed;
    for (;;) {
      Result<size_t> got = ReadOnce(buffer, capacity);
      if (got.ok()) {
        offset += *got;
        if (offset > most_reached) {
          // Further than ever: a new break gets the retries afresh.
          retries = 0;
          first_break = Error();
        }
        return got;
      }
      if (!first_break) first_break = got.error();
      if (!MayRetry(got.error())) {
        failed = got.error();
        return failed;
      }
      most_reached = std::max(most_reached, offset);
      switch (Retry(got.error())) {
        case Retried::kGoesOn:
          continue;
        case Retried::kCanceled:
          failed = internal::AbortedError();
          return failed;
        case Retried::kRefused:
          failed = first_break;
          return failed;
        case Retried::kNoneLeft:
          failed = Errorf("%w (after %d retries)", first_break, retries);
          return failed;
      }
    }
  }

  // A break of the body that asking again may mend.
  bool MayRetry(const Error& err) const {
    if (options.resume_retries <= 0 || status != 200) return false;
    if (Is(err, internal::AbortedError())) return false;
    if (options.canceler->canceled()) return false;
    return most_reached > 0 || offset > 0;
  }

  enum class Retried {
    kGoesOn,    // an answer continues or restarts the body
    kCanceled,  // the canceler ended it
    kRefused,   // an answer that does neither
    kNoneLeft,  // every retry failed to get an answer
  };

  // Asks again, retry after retry, until an answer continues or restarts
  // the body. `cause` is the break.
  Retried Retry(Error cause) {
    while (retries < options.resume_retries) {
      ++retries;
      if (options.on_retry) options.on_retry(retries, options.resume_retries, cause);
      const auto wait = options.first_retry_wait * (1 << std::min(retries - 1, 3));
      if (!options.canceler->Sleep(wait)) return Retried::kCanceled;
      internal::RequestRange range;
      // Only bytes as stored can be asked for from an offset on.
      const bool ranged = !decoder && !validator.empty() && content_length > 0;
      if (ranged) {
        range.from = offset;
        range.if_range = validator;
      }
      if (Error err = transport.Make(options)) {
        cause = std::move(err);
        continue;
      }
      Result<Answer> answer = Follow(transport.get(), url, range);
      if (!answer.ok()) {
        if (Is(answer.error(), internal::AbortedError())) return Retried::kCanceled;
        cause = answer.error();
        continue;  // no answer: the next retry
      }
      const internal::Head& head = answer->head;
      if (ranged && head.status == 206 && !head.gzip && head.content_range &&
          head.content_range->first == offset && head.content_range->total == content_length) {
        address = answer->address;
        return Retried::kGoesOn;  // where it broke
      }
      if (head.status == 200) {
        Begin(std::move(answer).value());
        restarted = true;
        return Retried::kGoesOn;
      }
      return Retried::kRefused;
    }
    return Retried::kNoneLeft;
  }

  // Takes `answer` as the body from its first byte: the first answer, or
  // one that brings the whole body again.
  void Begin(Answer answer) {
    address = std::move(answer.address);
    validator = Validator(answer.head);
    offset = 0;
    decoder.reset();
    content_length = -1;
    if (answer.head.gzip) {
      decoder.emplace();
    } else {
      content_length = answer.head.length;
    }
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
  if (Error err = impl->transport.Make(impl->options)) return RequestError(url, err);
  KVLN_ASSIGN_OR_RETURN(Answer answer, Follow(impl->transport.get(), url, {}));
  impl->status = answer.head.status;
  impl->Begin(std::move(answer));
  return Response(std::move(impl));
}

}  // namespace kvln::http
