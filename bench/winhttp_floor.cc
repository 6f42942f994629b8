// The floor for the Windows build's download: the least a WinHTTP client
// does to read a body into memory. One synchronous GET, then 1 MiB reads
// straight into a buffer of the declared length. No progress, no checks
// beyond the byte count.
//
//     winhttp_floor.exe http://127.0.0.1:PORT/PATH
//
// Prints "<bytes> bytes in <seconds> s" and exits 0 when the whole declared
// length arrived; 1 otherwise.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "libs/platform/win32_handle.h"

namespace {

struct InternetHandleTraits {
  static void Close(void* handle) { WinHttpCloseHandle(handle); }
};
// A WinHTTP handle: session, connection or request.
using InternetHandle = kvln::win32::UniqueHandle<InternetHandleTraits>;

int Fail(const char* what) {
  std::fprintf(stderr, "winhttp_floor: %s failed: error %lu\n", what, GetLastError());
  return 1;
}

constexpr DWORD kReadSize = 1 << 20;

int Download(const wchar_t* url) {
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url, 0, 0, &parts)) return Fail("WinHttpCrackUrl");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);

  const auto start = std::chrono::steady_clock::now();
  InternetHandle session(WinHttpOpen(L"winhttp_floor", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return Fail("WinHttpOpen");
  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return Fail("WinHttpConnect");
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request) return Fail("WinHttpOpenRequest");
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0)) {
    return Fail("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return Fail("WinHttpReceiveResponse");

  wchar_t length_text[32] = {};
  DWORD size = sizeof(length_text);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                           WINHTTP_HEADER_NAME_BY_INDEX, length_text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return Fail("WinHttpQueryHeaders Content-Length");
  }
  const unsigned long long length = std::wcstoull(length_text, nullptr, 10);
  std::vector<unsigned char> body(length + kReadSize);
  unsigned long long received = 0;
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), body.data() + received, kReadSize, &got)) {
      return Fail("WinHttpReadData");
    }
    if (got == 0) break;
    received += got;
    if (received > length) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu bytes in %.3f s\n", received, seconds);
  if (received != length) {
    std::fprintf(stderr, "winhttp_floor: %llu bytes of %llu\n", received, length);
    return 1;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: winhttp_floor URL\n");
    return 2;
  }
  return Download(argv[1]);
}
