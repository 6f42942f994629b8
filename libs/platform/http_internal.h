// Pieces of the HTTP client that both implementations share: splitting an
// address, choosing a proxy from the environment, and the error texts that
// must read the same in both builds. Private to http_*.cc and their tests.
#ifndef KVLN_PLATFORM_HTTP_INTERNAL_H_
#define KVLN_PLATFORM_HTTP_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace kvln::http::internal {

// Requests in one redirection chain: the first and nine redirections.
constexpr int kMaxRequests = 10;
// Limits on establishing a connection; none on waiting for data.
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

}  // namespace kvln::http::internal

#endif  // KVLN_PLATFORM_HTTP_INTERNAL_H_
