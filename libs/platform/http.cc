// Response and the redirect loop of Get, over the platform's Transport
// (http_posix.cc: libcurl; http_win32.cc: WinHTTP).
#include "libs/platform/http.h"

#include <optional>
#include <utility>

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

struct Response::Impl {
  std::unique_ptr<internal::Transport> transport;
  std::string url;  // the address of the final request
  int status = 0;
  int64_t content_length = -1;  // what Response reports
  std::optional<GzipDecoder> decoder;
  // The body's first error: a body that failed (cut short, fell silent,
  // corrupt) never reads as ended, so every later read returns it again.
  Error failed;

  Result<size_t> ReadBody(uint8_t* buffer, size_t capacity) {
    if (failed) return failed;
    Result<size_t> got =
        decoder ? decoder->Read([this](uint8_t* b, size_t c) { return transport->ReadRaw(b, c); },
                                buffer, capacity)
                : transport->ReadRaw(buffer, capacity);
    if (!got.ok()) failed = got.error();
    return got;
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
    return RequestError(impl_->url, Errorf("reading the body: %w", got.error()));
  }
  return got;
}

void Response::Abort() {
  if (impl_) impl_->transport->Abort();
}

namespace {

// True when `url` has the https scheme (in any letter case).
bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<Response> Get(const std::string& url, const Options& options) {
  auto impl = std::make_unique<Response::Impl>();
  Result<std::unique_ptr<internal::Transport>> transport = internal::NewTransport(options);
  if (!transport.ok()) return RequestError(url, transport.error());
  impl->transport = std::move(*transport);
  std::string address = url;
  for (int request = 1;; ++request) {
    Result<internal::Head> head = impl->transport->Exchange(address);
    if (!head.ok()) return RequestError(address, head.error());
    if (!IsRedirect(head->status) || !head->location) {
      impl->url = address;
      impl->status = head->status;
      if (head->gzip) {
        impl->decoder.emplace();
      } else {
        impl->content_length = head->length;
      }
      return Response(std::move(impl));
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

}  // namespace kvln::http
