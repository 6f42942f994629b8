// The text of WinHTTP's error codes and the error values made of them.
#include <windows.h>
#include <winhttp.h>

#include <string>
#include <utility>

#include "libs/platform/http_win32_internal.h"
#include "libs/platform/system_error.h"
#include "libs/platform/win32_text.h"

namespace kvln::http::internal {
namespace {

// The text for a WinHTTP error code: the system's own (winhttp.dll holds the
// messages of its codes), or a short one of ours where the system has none.
std::string WinHttpErrorText(DWORD code) {
  // Looked up once, on the first call, and kept for the life of the process. GetModuleHandleW adds
  // no reference to the module, so this handle must not be passed to FreeLibrary.
  static const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  std::string text = SystemMessage(code, winhttp);
  // The system's wording wins, so the switch below is only a fallback and the text for one code
  // can differ between machines. Code that must tell failures apart has to use the error code, not
  // this text.
  if (!text.empty()) return text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "an internal error occurred in WinHTTP";
    case ERROR_WINHTTP_INVALID_URL:
      return "the address is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address has an unsupported scheme";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server response could not be parsed";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "the redirection failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the TLS connection failed (handshake or certificate check)";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "a TLS or certificate check failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the certificate was revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the certificate's revocation could not be checked";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return "no proxy configuration was detected";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return "the proxy configuration script could not be downloaded";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return "the proxy configuration script failed";
    default:
      // Catches codes outside the list, such as the general Win32 codes that WinHTTP calls can
      // also leave in GetLastError.
      return SystemErrorText(code);
  }
}

// The certificate problems that WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reported.
std::string SecureFailureText(DWORD flags) {
  // The order of this table is the order of the problems in the message, whatever the order of the
  // bits. Several flags can be set at once, so every row is tested instead of stopping at the
  // first match.
  static const struct {
    DWORD flag;
    const char* text;
  } kFlags[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "the certificate is not trusted"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate is for another name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "the certificate has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate was revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "the revocation check failed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the TLS connection failed"},
  };
  std::string text;
  for (const auto& f : kFlags) {
    // The std::string on the right is needed: without it the line would add two character
    // pointers. With the INVALID_CA and CERT_CN_INVALID bits set, the result is "the certificate
    // is not trusted; the certificate is for another name".
    if (flags & f.flag) text += (text.empty() ? "" : "; ") + std::string(f.text);
  }
  return text;
}

}  // namespace

// Builds "op: text", then adds the certificate problems in parentheses when there are flags, since
// the code alone does not say which check failed. Flags of 0 mean that no detail was reported, and
// the parentheses are left out.
Error WinHttpFailure(std::string_view op, DWORD code, DWORD secure_flags) {
  std::string text(op);
  text += ": ";
  text += WinHttpErrorText(code);
  if (secure_flags != 0) text += " (" + SecureFailureText(secure_flags) + ")";
  // Only these two codes become kConnectionFailed, the kind of failure that asking again may mend.
  // A timeout, an unresolved name or a TLS failure stays kOther, so adding a code here changes how
  // its failure is classified and not just its text.
  if (code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_CONNECTION_ERROR) {
    return ConnectionFailure(std::move(text));
  }
  return Error(std::move(text), Error(), ErrorCode::kOther);
}

// GetLastError holds the calling thread's latest code, and a later API call may overwrite it. Call
// this directly after the WinHTTP call that failed, on the same thread and before any cleanup.
Error LastWinHttpFailure(std::string_view op) { return WinHttpFailure(op, GetLastError()); }

}  // namespace kvln::http::internal
