// What the WinHTTP transport shares between its units: the handle owner, the
// error values of WinHTTP's codes, and the session that takes a request's
// proxy. For the transport only.
#ifndef KVLN_PLATFORM_HTTP_WIN32_INTERNAL_H_
#define KVLN_PLATFORM_HTTP_WIN32_INTERNAL_H_

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/platform/http_internal.h"
#include "libs/platform/win32_handle.h"

namespace kvln::http::internal {

struct InternetHandleTraits {
  static void Close(void* handle) { WinHttpCloseHandle(handle); }
};
// A WinHTTP handle: session, connection or request.
using InternetHandle = win32::UniqueHandle<InternetHandleTraits>;

// "<op>: <reason>" for a failed WinHTTP call, with the certificate problems
// `secure_flags` reports. A connection refused, reset or ended is marked as
// one that asking again may mend.
Error WinHttpFailure(std::string_view op, DWORD code, DWORD secure_flags = 0);

// WinHttpFailure for the calling thread's last error.
Error LastWinHttpFailure(std::string_view op);

// The proxy for one request: none (direct), or a WinHTTP proxy list with its
// bypass list.
struct ProxyChoice {
  std::wstring proxy;
  std::wstring bypass;
  bool named() const { return !proxy.empty(); }
};

// The environment's proxy variables when any is set; otherwise, for an
// address other than the machine itself, the user's proxy settings. An error
// for a proxy variable that is not an http:// address with a host.
Result<ProxyChoice> ChooseProxy(const UrlParts& parts, const std::wstring& url);

// An asynchronous session that connects through `proxy` (or directly), with
// the connection and handshake limits set.
Result<InternetHandle> OpenSession(const ProxyChoice& proxy);

}  // namespace kvln::http::internal

#endif  // KVLN_PLATFORM_HTTP_WIN32_INTERNAL_H_
