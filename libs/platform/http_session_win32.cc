// The session a WinHTTP request goes out on, and the proxy it takes: the
// environment's, else the user's own settings.
#include <windows.h>
#include <winhttp.h>

#include <string>
#include <utility>

#include "libs/base/ascii.h"
#include "libs/base/quote.h"
#include "libs/platform/env.h"
#include "libs/platform/http_win32_internal.h"
#include "libs/platform/win32_text.h"

namespace kvln::http::internal {
namespace {

struct GlobalMemoryTraits {
  static void Close(void* memory) { GlobalFree(memory); }
};
// A string that WinHTTP allocated with GlobalAlloc.
using GlobalText = win32::UniqueHandle<GlobalMemoryTraits>;

// The text `text` holds; empty when it holds none.
std::wstring TextOf(const GlobalText& text) {
  return text ? std::wstring(static_cast<const wchar_t*>(text.get())) : std::wstring();
}

// "host:port" of an http:// proxy address from the environment.
Result<std::wstring> ProxyHostPort(const std::string& proxy) {
  std::string_view rest = proxy;
  if (const size_t separator = rest.find("://"); separator != std::string_view::npos) {
    if (!EqualsIgnoringAsciiCase(rest.substr(0, separator), "http")) {
      return Errorf("proxy \"%s\": only http:// proxies are supported", UrlWithoutPassword(proxy));
    }
    rest.remove_prefix(separator + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return Errorf("proxy \"%s\": no host", UrlWithoutPassword(proxy));
  return WideFromUtf8(rest);
}

// The user's own settings, as browsers use them: automatic detection or a
// configuration script when set (and found), else the fixed proxy with its
// bypass list, else a direct connection.
ProxyChoice SystemProxy(const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return ProxyChoice{};
  const GlobalText auto_config_url(config.lpszAutoConfigUrl);
  const GlobalText fixed_proxy(config.lpszProxy);
  const GlobalText fixed_bypass(config.lpszProxyBypass);

  if (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (config.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (config.lpszAutoConfigUrl != nullptr) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    }
    options.fAutoLogonIfChallenged = TRUE;
    // Detection runs synchronously, on a session of its own.
    InternetHandle resolver(WinHttpOpen(WideFromUtf8(kUserAgent).c_str(),
                                        WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0));
    WINHTTP_PROXY_INFO info = {};
    if (resolver && WinHttpGetProxyForUrl(resolver.get(), url.c_str(), &options, &info)) {
      const GlobalText proxy(info.lpszProxy);
      const GlobalText bypass(info.lpszProxyBypass);
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        return ProxyChoice{TextOf(proxy), TextOf(bypass)};
      }
      return ProxyChoice{};
    }
    // Nothing detected: fall back to the fixed settings below.
  }
  return ProxyChoice{TextOf(fixed_proxy), TextOf(fixed_bypass)};
}

}  // namespace

Result<ProxyChoice> ChooseProxy(const UrlParts& parts, const std::wstring& url) {
  const EnvironmentProxy env = ProxyFromEnvironment(parts, GetEnv);
  if (env.configured) {
    if (env.proxy.empty()) return ProxyChoice{};
    KVLN_ASSIGN_OR_RETURN(std::wstring host_port, ProxyHostPort(env.proxy));
    return ProxyChoice{std::move(host_port), L""};
  }
  if (IsLoopbackHost(parts.host)) return ProxyChoice{};
  return SystemProxy(url);
}

Result<InternetHandle> OpenSession(const ProxyChoice& proxy) {
  InternetHandle session(WinHttpOpen(
      WideFromUtf8(kUserAgent).c_str(),
      proxy.named() ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      proxy.named() ? proxy.proxy.c_str() : WINHTTP_NO_PROXY_NAME,
      proxy.named() && !proxy.bypass.empty() ? proxy.bypass.c_str() : WINHTTP_NO_PROXY_BYPASS,
      WINHTTP_FLAG_ASYNC));
  if (!session) return LastWinHttpFailure("WinHttpOpen");
  // Connecting has its limit; the TLS handshake's is kept by Await (WinHTTP
  // under Wine applies no limit of its own to it); waiting for data has none.
  if (!WinHttpSetTimeouts(session.get(), 0, kConnectTimeoutMs, kTlsHandshakeTimeoutMs, 0)) {
    return LastWinHttpFailure("WinHttpSetTimeouts");
  }
  // TLS 1.2 and 1.3 where the system knows 1.3, else 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  return session;
}

}  // namespace kvln::http::internal
