// The HTTP transport on WinHTTP, in asynchronous mode: each call is started and
// then waited for on an event, so that Read can wait for Abort as well.
// Closing a request handle from another thread, the synchronous way to
// cancel, does not end a receive that is blocked under Wine, and it would race
// with the reading thread's use of the handle; here only the thread that
// reads ever touches the handle, and Abort merely signals an event.
//
// Redirections are followed by http.cc, not by WinHTTP, so that each request
// of a chain gets the proxy its own address calls for. The body is read in
// large pieces (see ReadRaw for the order that keeps them safe under Wine);
// each read's wait ends with Abort, or once no bytes came for the silence
// limit, which WinHTTP reports receive by receive. The declared length is
// kept here, not left to WinHTTP: under Wine, bytes that came with the head
// are handed out even past it.
#include <shlwapi.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "libs/base/ascii.h"
#include "libs/base/quote.h"
#include "libs/platform/http_internal.h"
#include "libs/platform/http_win32_internal.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_handle.h"
#include "libs/platform/win32_text.h"

namespace kvln::http {
namespace {

using internal::AbortedError;
using internal::ChooseProxy;
using internal::InternetHandle;
using internal::LastWinHttpFailure;
using internal::OpenSession;
using internal::ProxyChoice;
using internal::WinHttpFailure;

// The bounds of a large read (see ReadRaw): it grows while reads fill
// quickly and shrinks when one takes long, so that on a slow link the bytes
// still come in pieces a few times a second. What a large read has taken in
// before it is full is counted as it comes (InFlight), so that progress
// shows it while the server pauses.
constexpr DWORD kLeastLargeRead = 64 * 1024;
constexpr DWORD kMostLargeRead = 1024 * 1024;
constexpr ULONGLONG kQuickReadMs = 50;
constexpr ULONGLONG kSlowReadMs = 250;
// How far past our own limits WinHTTP's are set.
constexpr DWORD kWinHttpLimitMargin = 60'000;

// A new event object, owned; invalid when it could not be made.
win32::Handle NewEvent(bool manual_reset) {
  return win32::Handle(CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr));
}

// What WinHTTP's status callback reports for one request handle. WinHTTP may
// still call back after the reading thread gave up on an operation (Abort),
// so the state is counted: one reference for its owner, one for the handle,
// which WinHTTP's last callback (HANDLE_CLOSING) gives back. Operations write
// only into memory that lives here.
class RequestState {
 public:
  static RequestState* Create(std::shared_ptr<std::atomic<uint64_t>> received) {
    return new RequestState(std::move(received));
  }
  void AddRef() { refs_.fetch_add(1); }
  void Release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  bool valid() const { return done_.valid() && connected_.valid() && sent_.valid(); }

  // Called on WinHTTP's threads: records the end of an operation.
  void Complete(DWORD completion, DWORD error, DWORD bytes) {
    completion_ = completion;
    error_ = error;
    bytes_ = bytes;
    SetEvent(done_.get());
  }

  // Called on WinHTTP's threads: the TCP connection stands.
  void Connected() { SetEvent(connected_.get()); }
  // Called on WinHTTP's threads: the request has gone out whole.
  void Sent() { SetEvent(sent_.get()); }

  HANDLE done() const { return done_.get(); }
  HANDLE connected() const { return connected_.get(); }
  HANDLE sent() const { return sent_.get(); }
  DWORD completion() const { return completion_; }
  DWORD error() const { return error_; }
  DWORD bytes() const { return bytes_; }

  // Called on WinHTTP's threads, and on the reading thread for work WinHTTP
  // does there: bytes came from the server.
  void Received(DWORD count) {
    last_received_ms.store(GetTickCount64());
    received_->fetch_add(count);
  }

  std::atomic<DWORD> secure_flags{0};
  // When bytes last came from the server (GetTickCount64): a read that
  // WinHTTP fills from several receives is silent only when they stop.
  std::atomic<ULONGLONG> last_received_ms{0};
  uint8_t buffer[kMostLargeRead];

 private:
  explicit RequestState(std::shared_ptr<std::atomic<uint64_t>> received)
      : received_(std::move(received)),
        done_(NewEvent(false)),
        connected_(NewEvent(true)),
        sent_(NewEvent(true)) {}
  ~RequestState() = default;

  std::atomic<int> refs_{1};
  // All the bytes that came, head and body; the transport's counter, which
  // a callback after the transport is gone still finds.
  std::shared_ptr<std::atomic<uint64_t>> received_;
  win32::Handle done_;       // auto-reset: one signal per completed operation
  win32::Handle connected_;  // manual reset: a connection to the server stands
  win32::Handle sent_;       // manual reset: the request has gone out
  DWORD completion_ = 0;
  DWORD error_ = 0;
  DWORD bytes_ = 0;
};

struct StateRelease {
  void operator()(RequestState* state) const { state->Release(); }
};
using StateRef = std::unique_ptr<RequestState, StateRelease>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* state = reinterpret_cast<RequestState*>(context);
  if (state == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        state->secure_flags.store(*static_cast<DWORD*>(info));
      }
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      state->Connected();
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      state->Sent();
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (info != nullptr && length >= sizeof(DWORD) && *static_cast<DWORD*>(info) > 0) {
        state->Received(*static_cast<DWORD*>(info));
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state->Complete(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state->Complete(status, 0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->Complete(status, 0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      state->Complete(status, result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR,
                      0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      state->Release();
      break;
    default:
      break;
  }
}

std::wstring_view TrimSpace(std::wstring_view text) {
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
  return text;
}

// A response header's value, or nothing when the response has none.
std::optional<std::wstring> QueryHeader(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The response's status code, or nothing before a response head arrived.
std::optional<DWORD> QueryStatus(HINTERNET request) {
  DWORD code = 0;
  DWORD size = sizeof(code);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return code;
}

// A Content-Length value, or -1 when it is missing or not a plain number.
int64_t ParseLength(std::wstring_view text) {
  // Up to 18 digits: never past what an int64_t holds.
  const std::optional<uint64_t> value = ParseDecimalDigits(Utf8FromWide(TrimSpace(text)), 18);
  return value ? static_cast<int64_t>(*value) : -1;
}

Error SetDword(HINTERNET handle, DWORD option, DWORD value, std::string_view what) {
  if (!WinHttpSetOption(handle, option, &value, sizeof(value))) {
    return LastWinHttpFailure(std::string("WinHttpSetOption ") + std::string(what));
  }
  return Error();
}

// One request of a redirection chain, on a session of its own: WinHTTP
// under Wine takes a proxy only from WinHttpOpen, and the proxy may differ
// from one request of the chain to the next. Released in reverse order of
// acquisition: the request, the callback state, the connection, the session.
struct ChainRequest {
  InternetHandle session;
  InternetHandle connect;
  StateRef state;
  InternetHandle request;

  ChainRequest() = default;
  ChainRequest(const ChainRequest&) = delete;
  ChainRequest& operator=(const ChainRequest&) = delete;
  ~ChainRequest() { Reset(); }
  void Reset() {
    request.Reset();
    state.reset();
    connect.Reset();
    session.Reset();
  }
};

// A limit as the milliseconds a wait function takes (never INFINITE).
DWORD WaitMs(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<int64_t>(limit.count(), 0, INFINITE - 1));
}

// Waits for the operation under way on `state` to end, or for `abort`
// (WAIT_OBJECT_0 + 1), for as long as bytes keep coming: WAIT_TIMEOUT once
// none came for `silence_limit` ms. One read may take in many receives.
DWORD WaitWhileReceiving(RequestState& state, HANDLE abort, DWORD silence_limit) {
  const HANDLE events[2] = {state.done(), abort};
  // The silence is counted from the start of the wait at the earliest.
  state.last_received_ms.store(GetTickCount64());
  for (;;) {
    const ULONGLONG silent_for = GetTickCount64() - state.last_received_ms.load();
    if (silent_for >= silence_limit) return WAIT_TIMEOUT;
    const DWORD signaled =
        WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(silence_limit - silent_for));
    if (signaled != WAIT_TIMEOUT) return signaled;
  }
}

class WinHttpTransport final : public internal::Transport {
 public:
  explicit WinHttpTransport(const Options& options)
      : silence_limit(WaitMs(options.body_silence_limit)),
        head_limit(WaitMs(options.head_wait_limit)) {}

  Error Setup();
  Result<internal::Head> Exchange(const std::string& address,
                                  const internal::RequestRange& range) override;
  Result<size_t> ReadRaw(uint8_t* buffer, size_t capacity) override;
  uint64_t InFlight() const override;

 private:
  void Wake() override { SetEvent(abort_event.get()); }

  // Declared in order of acquisition: destroyed the other way round.
  win32::Handle abort_event = NewEvent(true);
  ChainRequest hop;
  const DWORD silence_limit;  // ms that one read of the body may wait
  const DWORD head_limit;     // ms that a sent request may wait for its answer
  // When the request went out (GetTickCount64); 0 before it did.
  ULONGLONG sent_ms = 0;

  bool secure = false;
  internal::BodyCount body;  // against the declared length of the bytes as sent
  bool ended = false;
  // WinHTTP holds none of the body's bytes that it received: the last read
  // took all that it reported available.
  bool took_all_available = false;
  DWORD large_read = kLeastLargeRead;  // the size of the next large read
  // What every request of this transport received (RequestState::Received),
  // and for the read under way, that count when it began and its size (0
  // while none is): what it took in before it completes is the difference.
  std::shared_ptr<std::atomic<uint64_t>> received = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> received_before_read{0};
  std::atomic<DWORD> reading{0};

  Error Open(const std::string& address, const internal::RequestRange& range,
             bool* through_proxy);
  Error SendAndReceive(bool through_proxy, int* status);
  // What ends the wait for an operation besides its completion: the
  // handshake limit counted from the connection to the server, the limit on
  // the wait for the response's head, or Abort and the body's silence limit.
  enum class Limit { kHandshake, kHead, kSilence };
  Error Await(std::string_view op, Limit limit);
  // What is left of the wait for the answer, counted from the send.
  DWORD HeadWaitLeft() const;
  Result<size_t> EndOfBody();
  Result<size_t> ReadLarge(uint8_t* buffer, uint64_t most);
  Result<size_t> ReadInto(uint8_t* buffer, DWORD wanted);
};

Error WinHttpTransport::Setup() {
  if (!abort_event) return SystemError("CreateEvent", "", LastSystemError());
  return Error();
}

// Opens the request for `address`, with the proxy its scheme and host call for.
Error WinHttpTransport::Open(const std::string& address, const internal::RequestRange& range,
                             bool* through_proxy) {
  hop.Reset();
  KVLN_ASSIGN_OR_RETURN(internal::UrlParts parts, internal::SplitUrl(address));
  const std::wstring wide_url = WideFromUtf8(address);
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &components)) {
    return LastWinHttpFailure("WinHttpCrackUrl");
  }
  const std::wstring host(components.lpszHostName, components.dwHostNameLength);
  std::wstring path(components.lpszUrlPath, components.dwUrlPathLength);
  path.append(components.lpszExtraInfo, components.dwExtraInfoLength);
  path = path.substr(0, path.find(L'#'));
  if (path.empty() || path.front() != L'/') path.insert(0, L"/");

  KVLN_ASSIGN_OR_RETURN(ProxyChoice proxy, ChooseProxy(parts, wide_url));
  *through_proxy = proxy.named();
  secure = parts.scheme == "https";

  KVLN_ASSIGN_OR_RETURN(hop.session, OpenSession(proxy));
  hop.connect = InternetHandle(WinHttpConnect(hop.session.get(), host.c_str(), parts.port, 0));
  if (!hop.connect) return LastWinHttpFailure("WinHttpConnect");
  hop.state.reset(RequestState::Create(received));
  if (!hop.state->valid()) return SystemError("CreateEvent", "", LastSystemError());
  hop.request = InternetHandle(WinHttpOpenRequest(
      hop.connect.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, parts.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!hop.request) return LastWinHttpFailure("WinHttpOpenRequest");
  HINTERNET request = hop.request.get();

  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(hop.state.get());
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    return LastWinHttpFailure("WinHttpSetOption context");
  }
  // The handle's reference, which HANDLE_CLOSING gives back.
  hop.state->AddRef();
  if (WinHttpSetStatusCallback(
          request, OnStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
              WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_HANDLES |
              WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    hop.state->Release();
    return LastWinHttpFailure("WinHttpSetStatusCallback");
  }

  // Redirections are ours to follow; cookies are not kept (as with curl).
  // Nor is the connection: WinHTTP under Wine pools it across sessions even
  // when bytes past the body's declared length wait on it, and reads them as
  // the head of the next response.
  KVLN_RETURN_IF_ERROR(
      SetDword(request, WINHTTP_OPTION_DISABLE_FEATURE,
               WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE,
               "disable redirects"));
  if (proxy.named()) {
    // A proxy that asks for authentication gets the user's logon credentials.
    KVLN_RETURN_IF_ERROR(SetDword(request, WINHTTP_OPTION_AUTOLOGON_POLICY,
                                  WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW, "autologon policy"));
  }
  // Await keeps our limits on the wait for the answer and for the body.
  // WinHTTP's own are set past both (not to "none", which not every WinHTTP
  // reads alike), so that ours always end the wait first, with their own
  // message.
  const auto past_ours = static_cast<DWORD>(std::min<uint64_t>(
      uint64_t{std::max(head_limit, silence_limit)} + kWinHttpLimitMargin, INFINITE - 1));
  KVLN_RETURN_IF_ERROR(
      SetDword(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, past_ours, "receive timeout"));
  KVLN_RETURN_IF_ERROR(
      SetDword(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, past_ours, "response timeout"));
  // The gzip body is decoded by GzipDecoder; WinHTTP passes it on as is.
  std::wstring headers = L"Accept-Encoding: gzip\r\n";
  if (range.asked()) {
    headers = L"Accept-Encoding: identity\r\nRange: " + WideFromUtf8(range.Value()) + L"\r\n";
    if (!range.if_range.empty()) headers += L"If-Range: " + WideFromUtf8(range.if_range) + L"\r\n";
  }
  if (!WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return LastWinHttpFailure("WinHttpAddRequestHeaders");
  }
  return Error();
}

// Waits for the operation just started on the request. When the wait ends
// early (Abort, or a handshake over its limit), the request handle is closed,
// which cancels the operation where WinHTTP can; the callback state outlives
// whatever WinHTTP still does with it.
Error WinHttpTransport::Await(std::string_view op, Limit limit) {
  RequestState& state = *hop.state;
  DWORD signaled;
  if (limit == Limit::kHandshake) {
    // From the connection on, the TLS handshake (and the sending of the
    // request) has a limit of its own. WinHTTP under Wine does not report the
    // connection: there the connect and handshake limits together bound it.
    // Once the request has gone out, what is left is the wait for the
    // answer: WinHTTP under Wine completes the send only with the answer's
    // head.
    constexpr DWORD kSent = WAIT_OBJECT_0 + 3;
    const HANDLE events[4] = {state.done(), abort_event.get(), state.connected(), state.sent()};
    signaled = WaitForMultipleObjects(
        4, events, FALSE, internal::kConnectTimeoutMs + internal::kTlsHandshakeTimeoutMs);
    if (signaled == WAIT_OBJECT_0 + 2) {
      const HANDLE connected[3] = {state.done(), abort_event.get(), state.sent()};
      signaled = WaitForMultipleObjects(3, connected, FALSE, internal::kTlsHandshakeTimeoutMs);
      if (signaled == WAIT_OBJECT_0 + 2) signaled = kSent;
    }
    if (signaled == kSent) {
      sent_ms = GetTickCount64();
      signaled = WaitForMultipleObjects(2, events, FALSE, HeadWaitLeft());
      if (signaled == WAIT_TIMEOUT) {
        hop.request.Reset();
        return internal::HeadWaitError(std::chrono::milliseconds(head_limit));
      }
    }
    if (sent_ms == 0) sent_ms = GetTickCount64();
    if (signaled == WAIT_OBJECT_0 + 1) {
      hop.request.Reset();
      return AbortedError();
    }
    if (signaled == WAIT_TIMEOUT) {
      hop.request.Reset();
      return Errorf("%s: %s timed out", op, secure ? "the TLS handshake" : "sending the request");
    }
  } else if (limit == Limit::kHead) {
    const HANDLE events[2] = {state.done(), abort_event.get()};
    signaled = WaitForMultipleObjects(2, events, FALSE, HeadWaitLeft());
    if (signaled == WAIT_OBJECT_0 + 1) {
      hop.request.Reset();
      return AbortedError();
    }
    if (signaled == WAIT_TIMEOUT) {
      hop.request.Reset();
      return internal::HeadWaitError(std::chrono::milliseconds(head_limit));
    }
  } else {
    signaled = WaitWhileReceiving(state, abort_event.get(), silence_limit);
    if (signaled == WAIT_OBJECT_0 + 1) {
      hop.request.Reset();
      return AbortedError();
    }
    if (signaled == WAIT_TIMEOUT) {
      hop.request.Reset();
      return internal::SilenceError(std::chrono::milliseconds(silence_limit));
    }
  }
  if (signaled != WAIT_OBJECT_0)
    return SystemError("WaitForMultipleObjects", "", LastSystemError());
  if (state.completion() == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
    return WinHttpFailure(op, state.error(), state.secure_flags.load());
  }
  return Error();
}

DWORD WinHttpTransport::HeadWaitLeft() const {
  const ULONGLONG waited = sent_ms == 0 ? 0 : GetTickCount64() - sent_ms;
  return waited >= head_limit ? 0 : static_cast<DWORD>(head_limit - waited);
}

// Sends the request and waits for the head of its response; a proxy's 407 is
// answered once with the user's logon credentials.
Error WinHttpTransport::SendAndReceive(bool through_proxy, int* status) {
  HINTERNET request = hop.request.get();
  const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(hop.state.get());
  for (bool credentials_sent = false;; credentials_sent = true) {
    ResetEvent(hop.state->connected());
    ResetEvent(hop.state->sent());
    sent_ms = 0;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, context)) {
      return LastWinHttpFailure("WinHttpSendRequest");
    }
    KVLN_RETURN_IF_ERROR(Await("WinHttpSendRequest", Limit::kHandshake));
    if (!WinHttpReceiveResponse(request, nullptr)) {
      return LastWinHttpFailure("WinHttpReceiveResponse");
    }
    KVLN_RETURN_IF_ERROR(Await("WinHttpReceiveResponse", Limit::kHead));

    const std::optional<DWORD> code = QueryStatus(request);
    if (!code) return LastWinHttpFailure("WinHttpQueryHeaders status");
    *status = static_cast<int>(*code);
    if (*code != HTTP_STATUS_PROXY_AUTH_REQ) return Error();
    if (!through_proxy || credentials_sent) return internal::ProxyAuthError(*status);
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
      return internal::ProxyAuthError(*status);
    }
    const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                         : (supported & WINHTTP_AUTH_SCHEME_NTLM)    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                     : 0;
    // Without a name and password only the logon schemes can answer.
    if (scheme == 0 || !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr,
                                              nullptr, nullptr)) {
      return internal::ProxyAuthError(*status);
    }
  }
}

Result<size_t> WinHttpTransport::EndOfBody() {
  ended = true;
  return body.Ended();
}

// The next bytes of the body as they came, at least one unless it has ended.
Result<size_t> WinHttpTransport::ReadRaw(uint8_t* buffer, size_t capacity) {
  if (aborted()) {
    hop.request.Reset();
    return AbortedError();
  }
  if (ended) return size_t{0};
  if (!hop.request) return AbortedError();
  // What the server sends past the declared length is not part of the body:
  // every read below is cut at what is left of it.
  const uint64_t left = body.left();
  if (left == 0) return EndOfBody();
  // Under Wine, a read that finds bytes already waiting in WinHTTP runs on
  // this thread and goes on receiving until it is full, blocked where
  // neither Abort nor the silence limit can end it; a read that finds none
  // goes to WinHTTP's threads and is awaited here. So what waits is taken
  // first, exactly as much as WinHTTP reports, and only then a large piece
  // is asked for. A body without a declared length may be chunked, where
  // WinHTTP keeps the next chunk's bytes back from its report: it is read
  // as reported only.
  if (took_all_available && body.declared() >= 0) {
    return ReadLarge(buffer, std::min<uint64_t>(capacity, left));
  }
  if (!WinHttpQueryDataAvailable(hop.request.get(), nullptr)) {
    return LastWinHttpFailure("WinHttpQueryDataAvailable");
  }
  KVLN_RETURN_IF_ERROR(Await("WinHttpQueryDataAvailable", Limit::kSilence));
  const DWORD available = hop.state->bytes();
  if (available == 0) return EndOfBody();
  const DWORD wanted = static_cast<DWORD>(std::min<uint64_t>(
      {uint64_t{available}, uint64_t{capacity}, uint64_t{kMostLargeRead}, left}));
  took_all_available = wanted == available;
  return ReadInto(buffer, wanted);
}

// Reads up to the large read's size (at most `most` bytes), which WinHTTP
// may fill from many receives, and sizes the next one by how long this took.
Result<size_t> WinHttpTransport::ReadLarge(uint8_t* buffer, uint64_t most) {
  took_all_available = false;
  const DWORD wanted = static_cast<DWORD>(std::min<uint64_t>(large_read, most));
  const ULONGLONG started = GetTickCount64();
  KVLN_ASSIGN_OR_RETURN(const size_t got, ReadInto(buffer, wanted));
  const ULONGLONG took = GetTickCount64() - started;
  if (got == wanted && took < kQuickReadMs) large_read = std::min(large_read * 2, kMostLargeRead);
  if (took > kSlowReadMs) large_read = std::max(large_read / 2, kLeastLargeRead);
  return got;
}

// One WinHttpReadData of `wanted` bytes, at most kMostLargeRead, copied to
// `buffer` once it completed. WinHTTP writes into the state's buffer, which
// outlives a read given up on.
Result<size_t> WinHttpTransport::ReadInto(uint8_t* buffer, DWORD wanted) {
  // Under Wine the read may go on receiving on this thread, inside the call.
  received_before_read.store(received->load());
  reading.store(wanted);
  const bool started = WinHttpReadData(hop.request.get(), hop.state->buffer, wanted, nullptr);
  Error waited = started ? Await("WinHttpReadData", Limit::kSilence)
                         : LastWinHttpFailure("WinHttpReadData");
  reading.store(0);
  KVLN_RETURN_IF_ERROR(std::move(waited));
  const DWORD got = std::min(hop.state->bytes(), wanted);
  if (got == 0) return EndOfBody();
  std::memcpy(buffer, hop.state->buffer, got);
  body.Add(got);
  return static_cast<size_t>(got);
}

uint64_t WinHttpTransport::InFlight() const {
  const DWORD size = reading.load();
  if (size == 0) return 0;
  // In this order: the count only grows, so it is never below the start.
  const uint64_t before = received_before_read.load();
  const uint64_t now = received->load();
  return std::min<uint64_t>(now - std::min(now, before), size);
}

// Opens the request for `address`, sends it and reads the head of its response.
Result<internal::Head> WinHttpTransport::Exchange(const std::string& address,
                                                  const internal::RequestRange& range) {
  if (aborted()) return AbortedError();
  bool through_proxy = false;
  KVLN_RETURN_IF_ERROR(Open(address, range, &through_proxy));
  internal::Head head;
  KVLN_RETURN_IF_ERROR(SendAndReceive(through_proxy, &head.status));
  HINTERNET handle = hop.request.get();
  if (std::optional<std::wstring> location = QueryHeader(handle, WINHTTP_QUERY_LOCATION)) {
    head.location = Utf8FromWide(*location);
  }
  const std::optional<std::wstring> length = QueryHeader(handle, WINHTTP_QUERY_CONTENT_LENGTH);
  const bool chunked = QueryHeader(handle, WINHTTP_QUERY_TRANSFER_ENCODING).has_value();
  body.Start(length && !chunked ? ParseLength(*length) : -1);
  head.length = body.declared();
  const std::optional<std::wstring> encoding = QueryHeader(handle, WINHTTP_QUERY_CONTENT_ENCODING);
  const std::string coding = encoding ? Utf8FromWide(TrimSpace(*encoding)) : std::string();
  head.gzip = EqualsIgnoringAsciiCase(coding, "gzip") || EqualsIgnoringAsciiCase(coding, "x-gzip");
  if (std::optional<std::wstring> etag = QueryHeader(handle, WINHTTP_QUERY_ETAG)) {
    head.etag = Utf8FromWide(TrimSpace(*etag));
  }
  if (std::optional<std::wstring> modified = QueryHeader(handle, WINHTTP_QUERY_LAST_MODIFIED)) {
    head.last_modified = Utf8FromWide(TrimSpace(*modified));
  }
  if (std::optional<std::wstring> range_text = QueryHeader(handle, WINHTTP_QUERY_CONTENT_RANGE)) {
    head.content_range = internal::ParseContentRange(Utf8FromWide(*range_text));
  }
  if (std::optional<std::wstring> retry_after = QueryHeader(handle, WINHTTP_QUERY_RETRY_AFTER)) {
    head.retry_after = internal::ParseRetryAfter(Utf8FromWide(*retry_after));
  }
  return head;
}

}  // namespace

namespace internal {

Result<std::unique_ptr<Transport>> NewTransport(const Options& options) {
  auto transport = std::make_unique<WinHttpTransport>(options);
  KVLN_RETURN_IF_ERROR(transport->Setup());
  return std::unique_ptr<Transport>(std::move(transport));
}

// `location` (absolute, or relative to `base`) as an absolute address.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location_utf8) {
  const std::wstring wide_base = WideFromUtf8(base);
  const std::wstring location = WideFromUtf8(location_utf8);
  std::wstring combined(2048, L'\0');
  DWORD size = static_cast<DWORD>(combined.size());
  HRESULT hr = UrlCombineW(wide_base.c_str(), location.c_str(), combined.data(), &size, 0);
  if (hr == E_POINTER) {
    combined.assign(size + 1, L'\0');
    size = static_cast<DWORD>(combined.size());
    hr = UrlCombineW(wide_base.c_str(), location.c_str(), combined.data(), &size, 0);
  }
  if (FAILED(hr)) {
    return Errorf("redirected to \"%s\": %s", UrlWithoutPassword(Utf8FromWide(location)),
                  SystemErrorText(static_cast<uint32_t>(hr)));
  }
  combined.resize(size);
  return Utf8FromWide(combined);
}

}  // namespace internal
}  // namespace kvln::http
