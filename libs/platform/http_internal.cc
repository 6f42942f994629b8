/*
 * Takes apart the text that steers a request (addresses, proxy variables, Content-Range and
 * Retry-After values) and words the errors that both platform builds share. An address goes
 * through SplitUrl first; its lower-case host, port and scheme then decide in ProxyFromEnvironment
 * which proxy applies and whether a NO_PROXY entry cancels it. Header values that do not have the
 * expected form give nothing instead of an error, so the caller can carry on without them. The
 * functions keep no state between calls apart from one constant error value.
 */
#include "libs/platform/http_internal.h"

#include <algorithm>
#include <optional>
#include <string>

#include "libs/base/ascii.h"
#include "libs/base/quote.h"

namespace kvln::http::internal {
namespace {

// A decimal number of 1 to 5 digits, or nothing.
std::optional<uint32_t> ParseSmallNumber(std::string_view text) {
  // Five digits give at most 99999, which fits the cast below. The limits of an octet, a prefix
  // length or a port are left to the callers.
  const std::optional<uint64_t> value = ParseDecimalDigits(text, 5);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// A dotted-quad IPv4 address as a number, or nothing.
std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last octet takes all the text that remains, so trailing characters make its number fail
    // to parse: "1.2.3.4.5" leaves "4.5" and is refused.
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
    const std::optional<uint32_t> value = ParseSmallNumber(text.substr(0, dot));
    if (!value || *value > 255) return std::nullopt;
    address = (address << 8) | *value;
    // The last octet has no dot after it, so dot + 1 would reach past the end; remove_prefix must
    // not be given more than the view holds.
    text.remove_prefix(std::min(text.size(), dot + 1));
    if (part < 3 && text.empty()) return std::nullopt;
  }
  return address;
}

bool IsIpLiteral(std::string_view host) {
  // A colon can only mean IPv6 here, because UrlParts keeps the port apart from the host.
  return ParseIpv4(host).has_value() || host.find(':') != std::string_view::npos;
}

// One NO_PROXY entry against a host and port.
bool EntryMatches(std::string_view entry, const UrlParts& url) {
  // The entry must arrive trimmed and in lower case, as NoProxyMatches passes it, because the
  // comparisons with url.host below are exact.
  std::string_view host = entry;
  std::optional<uint32_t> port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':' || !(port = ParseSmallNumber(after.substr(1)))) return false;
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon separates a port. An entry with more, such as "::1", is a bare IPv6
    // address and keeps them all as its host.
    const size_t colon = host.find(':');
    if (!(port = ParseSmallNumber(host.substr(colon + 1)))) return false;
    host = host.substr(0, colon);
  }
  if (port && *port != url.port) return false;

  if (const size_t slash = host.find('/'); slash != std::string_view::npos) {
    const std::optional<uint32_t> network = ParseIpv4(host.substr(0, slash));
    const std::optional<uint32_t> bits = ParseSmallNumber(host.substr(slash + 1));
    const std::optional<uint32_t> address = ParseIpv4(url.host);
    // A range matches only a host written as an IPv4 address; a host name is not resolved to find
    // out whether it lies inside.
    if (!network || !bits || *bits > 32 || !address) return false;
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    return (*network & mask) == (*address & mask);
  }

  if (host.substr(0, 2) == "*.") {
    host.remove_prefix(2);
  } else if (host.substr(0, 1) == ".") {
    host.remove_prefix(1);
  }
  // Entries such as ".", "*." or ":8080" leave no name and match nothing.
  if (host.empty()) return false;
  if (host == url.host) return true;
  // Subdomains of a name; never a suffix of an address.
  return !IsIpLiteral(url.host) && url.host.size() > host.size() &&
         url.host.compare(url.host.size() - host.size(), host.size(), host) == 0 &&
         url.host[url.host.size() - host.size() - 1] == '.';
}

}  // namespace

Result<UrlParts> SplitUrl(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return Error("not an absolute http or https address");
  }
  UrlParts parts;
  parts.scheme = AsciiLowered(url.substr(0, separator));
  if (parts.scheme == "http") {
    parts.port = 80;
  } else if (parts.scheme == "https") {
    parts.port = 443;
  } else {
    return Errorf("unsupported scheme \"%s\"", parts.scheme);
  }
  std::string_view authority = url.substr(separator + 3);
  // The authority is cut out before the search for "@" and ":", so that those characters in a path
  // or query are not mistaken for user information or a port. Without a delimiter, find_first_of
  // gives npos and the whole rest is kept.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("unclosed \"[\" in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("unexpected \"%s\" after the host", after);
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("no host in the address");
  if (!port.empty()) {
    const std::optional<uint32_t> number = ParseSmallNumber(port);
    if (!number || *number == 0 || *number > 65535) return Errorf("invalid port \"%s\"", port);
    parts.port = static_cast<uint16_t>(*number);
  }
  parts.host = AsciiLowered(host);
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  const std::optional<uint32_t> address = ParseIpv4(host);
  return address && (*address >> 24) == 127;
}

bool NoProxyMatches(std::string_view no_proxy, const UrlParts& url) {
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    const std::string entry = AsciiLowered(TrimAsciiSpace(no_proxy.substr(0, comma)));
    // The last entry has no comma, so the list is emptied instead; npos + 1 would wrap to 0 and
    // the loop would never end.
    no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && EntryMatches(entry, url)) return true;
  }
  return false;
}

EnvironmentProxy ProxyFromEnvironment(const UrlParts& url, const EnvLookup& lookup) {
  auto either = [&](const char* upper, const char* lower) {
    // The copy is needed because the trimmed view points into the string lookup returned, which is
    // gone after this statement.
    std::string value(TrimAsciiSpace(lookup(upper)));
    return value.empty() ? std::string(TrimAsciiSpace(lookup(lower))) : value;
  };
  const std::string https_proxy = either("HTTPS_PROXY", "https_proxy");
  const std::string http_proxy = either("HTTP_PROXY", "http_proxy");
  const std::string no_proxy = either("NO_PROXY", "no_proxy");
  EnvironmentProxy result;
  // NO_PROXY alone also counts as configured. The result then has an empty proxy, which a caller
  // can tell apart from an environment that says nothing.
  result.configured = !https_proxy.empty() || !http_proxy.empty() || !no_proxy.empty();
  // The two proxies do not stand in for each other: an https address with only HTTP_PROXY set gets
  // a direct connection.
  result.proxy = url.scheme == "https" ? https_proxy : http_proxy;
  if (!result.proxy.empty() && NoProxyMatches(no_proxy, url)) result.proxy.clear();
  return result;
}

Error RequestError(std::string_view url, const Error& cause) {
  return Errorf("Get \"%s\": %w", UrlWithoutPassword(url), cause);
}

Error ProxyAuthError(int status) {
  return Errorf("the proxy refused authentication (status %d)", status);
}

Error TooManyRedirectsError() {
  return Errorf("too many redirections: the %d requests allowed in one chain were all redirected",
                kMaxRequests);
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = TrimAsciiSpace(value);
  if (!EqualsIgnoringAsciiCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  // Up to 18 digits: never past what an int64_t holds.
  const auto number = [](std::string_view text) { return ParseDecimalDigits(text, 18); };
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const std::optional<uint64_t> first = number(value.substr(0, dash));
  const std::optional<uint64_t> last = number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, -1};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    const std::optional<uint64_t> n = number(total);
    // `last` is a zero-based position, so the total must be greater: "bytes 0-99/100" is accepted,
    // "bytes 0-99/99" is not.
    if (!n || *n <= *last) return std::nullopt;
    range.total = static_cast<int64_t>(*n);
  }
  return range;
}

Error ConnectionFailure(std::string text) {
  return Error(std::move(text), Error(), ErrorCode::kConnectionFailed);
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value) {
  // Nine digits at most keep the value far inside the range of seconds. It is not cut to
  // kMostRetryAfter here, so a caller can receive more than that.
  const std::optional<uint64_t> seconds = ParseDecimalDigits(TrimAsciiSpace(value), 9);
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(*seconds));
}

Error AbortedError() {
  static const Error kAborted("the transfer was aborted");
  return kAborted;
}

Error ShortBodyError(uint64_t received, int64_t declared) {
  return Errorf("the connection closed after %d of %d bytes", received, declared);
}

namespace {

// `limit` in whole seconds where it is some, else in milliseconds: "60 s".
std::string SecondsText(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// `limit` in whole minutes where it is some, else as SecondsText: "5 min".
std::string MinutesText(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  // 300000 ms gives "5 min", while 90000 ms is no whole number of minutes and gives "90 s". The
  // test for ms > 0 makes a zero limit read "0 s".
  if (ms > 0 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  return SecondsText(limit);
}

}  // namespace

Error SilenceError(std::chrono::milliseconds limit) {
  return Errorf("the server sent nothing for %s", SecondsText(limit));
}

Error HeadWaitError(std::chrono::milliseconds limit) {
  return Errorf("the server sent no answer for %s", MinutesText(limit));
}

Error WholeLimitError(std::chrono::milliseconds limit) {
  return Errorf("the request took longer than %s in all", MinutesText(limit));
}

Error MostRequestsError(const Error& first_break, int retries) {
  // The first request is no retry, hence the + 1: 19 retries are reported as 20 requests. The
  // first break stays the wrapped cause.
  return Errorf("%w (after %d retries: %d requests, the most for one download)", first_break,
                retries, retries + 1);
}

}  // namespace kvln::http::internal
