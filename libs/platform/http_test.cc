// Runs against the loopback server of libs/platform/testing/test_server.py,
// started by cmake/with-test-server, which exports its addresses as KVLN_TEST_*.
#include "libs/platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/platform/http_internal.h"
#include "libs/platform/testing/scoped_env.h"
#include "libs/platform/testing/temp_dir.h"
#include "libs/platform/testing/trusted_ca.h"

namespace kvln::http {
namespace {

using internal::EnvironmentProxy;
using internal::UrlParts;
using testing::ScopedEnv;

// "127.0.0.1:PORT" of one of the test server's listeners (KVLN_TEST_HTTP...).
std::string ServerAddress(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << variable << " is not set: run the test through cmake/with-test-server";
    return "127.0.0.1:1";
  }
  return value;
}

std::string HttpUrl(const std::string& path) {
  return "http://" + ServerAddress("KVLN_TEST_HTTP") + path;
}

// The port of a listener, from its "127.0.0.1:PORT".
std::string PortOf(const char* variable) {
  const std::string address = ServerAddress(variable);
  return address.substr(address.rfind(':') + 1);
}

// An address of the server for requests that go through the test proxy. The
// proxy listens on 127.0.0.1 too, and WinHTTP under Wine sends a proxy whose
// host name equals the server's a direct request instead of the absolute
// form; so proxied requests name the server "localhost", which only the
// proxy resolves.
std::string ProxiedUrl(const std::string& scheme, const char* variable, const std::string& path) {
  return scheme + "://localhost:" + PortOf(variable) + path;
}

// The address of the server's listener whose certificate the test CA signs.
// Wine matches the certificate against the address's host by DNS name only,
// never by IP address, so under Wine the server is named "localhost".
std::string TrustedHttpsBase() {
  if (testing::RunningUnderWine()) return "https://localhost:" + PortOf("KVLN_TEST_HTTPS");
  return "https://" + ServerAddress("KVLN_TEST_HTTPS");
}

const std::string kFixedBody = "hello from the test server\n";

// The text /gzip serves, decoded.
std::string GzipRouteText() {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "line " + std::to_string(i) + " of a text that compresses well\n";
  }
  return text;
}

// Byte `i` of the /large route's body.
uint8_t LargeByte(uint64_t i) { return static_cast<uint8_t>((i * 7 + (i >> 16)) & 0xFF); }

struct Body {
  std::string data;
  int reads = 0;
};

// Reads the whole body through a buffer of `chunk` bytes.
Result<Body> ReadAll(Response& response, size_t chunk) {
  Body body;
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    KVLN_ASSIGN_OR_RETURN(size_t n, response.Read(buffer.data(), buffer.size()));
    if (n == 0) return body;
    if (n > chunk) return Errorf("Read returned %d bytes into a buffer of %d", n, chunk);
    body.data.append(reinterpret_cast<const char*>(buffer.data()), n);
    ++body.reads;
  }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from no proxy and the system's trusted roots.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
  }

  // GET `url` and its whole body, read in chunks of `chunk` bytes.
  static Result<std::pair<int, std::string>> Fetch(const std::string& url, size_t chunk = 4096) {
    KVLN_ASSIGN_OR_RETURN(Response response, Get(url));
    KVLN_ASSIGN_OR_RETURN(Body body, ReadAll(response, chunk));
    return std::make_pair(response.status(), std::move(body.data));
  }

  // How many requests the test proxies have handled so far (asked directly).
  int ProxyCount() {
    ScopedEnv direct;
    for (const char* name : {"HTTP_PROXY", "http_proxy"}) direct.Unset(name);
    Result<std::pair<int, std::string>> got = Fetch(HttpUrl("/proxy-count"));
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? std::atoi(got->second.c_str()) : -1;
  }

  ScopedEnv env_;
};

TEST_F(HttpTest, BodiesWithAndWithoutDeclaredLength) {
  struct Case {
    const char* path;
    int64_t content_length;
    size_t chunk;
  } cases[] = {
      {"/fixed", static_cast<int64_t>(kFixedBody.size()), 4096},
      {"/fixed", static_cast<int64_t>(kFixedBody.size()), 1},
      {"/chunked", -1, 4096},
      {"/chunked", -1, 3},
      {"/close", -1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " read by " + std::to_string(c.chunk));
    Result<Response> response = Get(HttpUrl(c.path));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), c.content_length);
    Result<Body> body = ReadAll(*response, c.chunk);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(body->data, kFixedBody);
    // After the end, Read keeps saying so.
    uint8_t byte;
    Result<size_t> again = response->Read(&byte, 1);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, 0u);
  }
}

TEST_F(HttpTest, AsksForGzipAndDecodesIt) {
  Result<std::pair<int, std::string>> head = Fetch(HttpUrl("/headers"));
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_TRUE(Contains(head->second, "Accept-Encoding: gzip")) << head->second;

  Result<Response> response = Get(HttpUrl("/gzip"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->content_length(), -1) << "the compressed length is not the body's";
  Result<Body> body = ReadAll(*response, 1000);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->data, GzipRouteText());
}

TEST_F(HttpTest, CorruptGzipFailsTheRead) {
  const std::string url = HttpUrl("/gzip-corrupt");
  Result<Response> response = Get(url);
  ASSERT_TRUE(response.ok()) << response.error().message();
  Result<Body> body = ReadAll(*response, 4096);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(StartsWith(body.error().message(), "Get \"" + url + "\": "))
      << body.error().message();
  EXPECT_TRUE(Contains(body.error().message(), "gzip")) << body.error().message();
}

TEST_F(HttpTest, BodyCutShortOfItsLengthFailsTheRead) {
  const std::string url = HttpUrl("/truncated");
  Result<Response> response = Get(url);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->content_length(), 1000);
  Result<Body> body = ReadAll(*response, 4096);
  ASSERT_FALSE(body.ok()) << "10 of 1000 bytes passed for the whole body";
  EXPECT_TRUE(StartsWith(body.error().message(), "Get \"" + url + "\": "))
      << body.error().message();
}

TEST_F(HttpTest, ErrorStatusKeepsItsBody) {
  Result<std::pair<int, std::string>> got = Fetch(HttpUrl("/status/404"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->first, 404);
  EXPECT_TRUE(Contains(got->second, "<h1>404</h1>")) << got->second;
}

TEST_F(HttpTest, FollowsUpToNineRedirections) {
  Result<std::pair<int, std::string>> nine = Fetch(HttpUrl("/redirect/9"));
  ASSERT_TRUE(nine.ok()) << nine.error().message();
  EXPECT_EQ(nine->first, 200);
  EXPECT_EQ(nine->second, "redirected\n");

  const std::string ten = HttpUrl("/redirect/10");
  Result<Response> refused = Get(ten);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(StartsWith(refused.error().message(), "Get \"" + ten + "\": "))
      << refused.error().message();
  EXPECT_TRUE(Contains(refused.error().message(), "redirection")) << refused.error().message();
}

TEST_F(HttpTest, RedirectionKindsAndTargets) {
  const std::string fixed = HttpUrl("/fixed");
  struct Case {
    const char* status;
    std::string location;
  } cases[] = {
      {"301", fixed},
      {"302", fixed},
      {"303", fixed},
      {"307", fixed},
      {"308", fixed},
      {"302", "/fixed"},  // absolute path
      {"302", "fixed"},   // relative to /redirect-to
      {"302", "//" + ServerAddress("KVLN_TEST_HTTP") + "/fixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " to " + c.location);
    Result<std::pair<int, std::string>> got =
        Fetch(HttpUrl("/redirect-to?status=" + std::string(c.status) + "&url=" + c.location));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->first, 200);
    EXPECT_EQ(got->second, kFixedBody);
  }
}

TEST_F(HttpTest, FailuresBeforeAResponseNameTheAddress) {
  const char* addresses[] = {
      "http://127.0.0.1:1/refused",  // nothing listens on port 1
      "ftp://127.0.0.1/file",
      "127.0.0.1/no-scheme",
      "http:///no-host",
  };
  for (const char* url : addresses) {
    Result<Response> response = Get(url);
    ASSERT_FALSE(response.ok()) << url;
    const std::string prefix = "Get \"" + std::string(url) + "\": ";
    EXPECT_TRUE(StartsWith(response.error().message(), prefix)) << response.error().message();
    EXPECT_GT(response.error().message().size(), prefix.size()) << "no reason given";
    // The system's reason is trimmed as every other: no line break, space or
    // full stop at the end.
    EXPECT_EQ(std::string(".\r\n ").find(response.error().message().back()), std::string::npos)
        << response.error().message();
  }
}

// A password in an address never reaches a message.
TEST_F(HttpTest, FailuresHideTheAddressPassword) {
  const std::string url = "http://user:s3cret@127.0.0.1:1/refused";
  Result<Response> response = Get(url);
  ASSERT_FALSE(response.ok());
  const std::string& text = response.error().message();
  EXPECT_TRUE(StartsWith(text, "Get \"http://user:xxxxx@127.0.0.1:1/refused\": ")) << text;
  EXPECT_FALSE(Contains(text, "s3cret")) << text;
}

TEST_F(HttpTest, HttpsWithTheTestCaTrusted) {
  const std::string url = TrustedHttpsBase() + "/gzip";
  // Not where Wine reads the roots once a process (see ScopedTrustedCa).
  if (!testing::RunningUnderWine()) {
    Result<Response> untrusted = Get(url);
    ASSERT_FALSE(untrusted.ok()) << "the test CA is not among the system's roots";
  }

  testing::ScopedTrustedCa ca(ServerAddress("KVLN_TEST_CA"));
  if (!ca.failure().empty()) GTEST_SKIP() << ca.failure();
  Result<std::pair<int, std::string>> got = Fetch(url);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->first, 200);
  EXPECT_EQ(got->second, GzipRouteText());
}

// A download that began over https never goes on over plain http.
TEST_F(HttpTest, RedirectFromHttpsToHttpIsRefused) {
  testing::ScopedTrustedCa ca(ServerAddress("KVLN_TEST_CA"));
  if (!ca.failure().empty()) GTEST_SKIP() << ca.failure();
  const std::string https = TrustedHttpsBase();
  const std::string plain = HttpUrl("/fixed");
  const std::string start = https + "/redirect-to?url=" + plain;
  Result<Response> refused = Get(start);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Get \"" + start + "\": refusing the redirect to \"" + plain + "\": it leaves https");
  // Nor is a password in the refused address shown.
  const std::string with_password = "http://u:s3cret@" + ServerAddress("KVLN_TEST_HTTP") + "/fixed";
  Result<Response> hidden = Get(https + "/redirect-to?url=" + with_password);
  ASSERT_FALSE(hidden.ok());
  EXPECT_TRUE(Contains(hidden.error().message(),
                       "\"http://u:xxxxx@" + ServerAddress("KVLN_TEST_HTTP") + "/fixed\""))
      << hidden.error().message();
  // Staying on https is fine, and a plain address given as such stays allowed.
  Result<std::pair<int, std::string>> secure = Fetch(https + "/redirect-to?url=/fixed");
  ASSERT_TRUE(secure.ok()) << secure.error().message();
  EXPECT_EQ(secure->first, 200);
  EXPECT_TRUE(Fetch(HttpUrl("/redirect-to?url=/fixed")).ok());
}

TEST_F(HttpTest, UntrustedCertificateIsRefused) {
  const std::string url = "https://" + ServerAddress("KVLN_TEST_HTTPS_UNTRUSTED") + "/fixed";
  for (bool with_test_ca : {false, true}) {
    ScopedEnv env;
    if (with_test_ca) env.Set("SSL_CERT_FILE", ServerAddress("KVLN_TEST_CA"));
    Result<Response> response = Get(url);
    ASSERT_FALSE(response.ok()) << "with_test_ca=" << with_test_ca;
    EXPECT_TRUE(StartsWith(response.error().message(), "Get \"" + url + "\": "))
        << response.error().message();
    EXPECT_TRUE(Contains(response.error().message(), "certificate")) << response.error().message();
  }
}

TEST_F(HttpTest, TlsHandshakeHasATimeLimit) {
  // The server takes the connection and never answers: only the handshake
  // limit (10 s) ends the wait, well before the connect limit (30 s) would.
  // WinHTTP under Wine does not report when the connection stands, so there
  // the two limits together (40 s) bound the handshake.
  const auto limit = std::chrono::seconds(kvln::testing::RunningUnderWine() ? 45 : 25);
  const std::string url = "https://" + ServerAddress("KVLN_TEST_TLS_STALL") + "/x";
  const auto started = std::chrono::steady_clock::now();
  Result<Response> response = Get(url);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(StartsWith(response.error().message(), "Get \"" + url + "\": "))
      << response.error().message();
  EXPECT_TRUE(Contains(response.error().message(), "timed out")) << response.error().message();
  EXPECT_LT(took, limit);
}

// A request that is sent and never answered fails once the wait for the head
// has passed its limit, with a message that says so.
// Under Wine too, where WinHTTP completes the send only with the answer:
// neither the send's limit nor WinHTTP's own ends the wait first.
TEST_F(HttpTest, UnansweredRequestFailsAfterTheHeadWaitLimit) {
  const std::string url = "http://" + ServerAddress("KVLN_TEST_TLS_STALL") + "/x";
  Options options;
  options.head_wait_limit = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  Result<Response> response = Get(url, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            "Get \"" + url + "\": the server sent no answer for 1500 ms");
  EXPECT_GE(took, options.head_wait_limit);
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(HttpTest, ProxyFromTheEnvironment) {
  const std::string proxy = "http://" + ServerAddress("KVLN_TEST_PROXY");
  const std::string via_proxy = ProxiedUrl("http", "KVLN_TEST_HTTP", "/fixed");
  const std::string direct = HttpUrl("/fixed");
  struct Case {
    const char* variable;
    const char* no_proxy;
    std::string url;
    bool proxied;
  } cases[] = {
      {"HTTP_PROXY", nullptr, via_proxy, true},
      {"http_proxy", nullptr, via_proxy, true},
      {"HTTP_PROXY", "example.com", via_proxy, true},
      {"HTTP_PROXY", "127.0.0.1", direct, false},
      {"HTTP_PROXY", "example.com, 127.0.0.0/8", direct, false},
      {"HTTPS_PROXY", nullptr, direct, false},  // for https addresses only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " with NO_PROXY=" + (c.no_proxy ? c.no_proxy : "-") +
                 " for " + c.url);
    const int before = ProxyCount();
    {
      ScopedEnv env;
      env.Set(c.variable, proxy);
      if (c.no_proxy) env.Set("NO_PROXY", c.no_proxy);
      Result<std::pair<int, std::string>> got = Fetch(c.url);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->second, kFixedBody);
    }
    EXPECT_EQ(ProxyCount() - before, c.proxied ? 1 : 0);
  }
}

TEST_F(HttpTest, HttpsThroughTheProxyTunnels) {
  const int before = ProxyCount();
  env_.Set("HTTPS_PROXY", "http://" + ServerAddress("KVLN_TEST_PROXY"));
#ifdef _WIN32
  // The tunnel is made, then the certificate, which Windows does not trust, is refused.
  EXPECT_FALSE(Get(ProxiedUrl("https", "KVLN_TEST_HTTPS_UNTRUSTED", "/fixed")).ok());
#else
  env_.Set("SSL_CERT_FILE", ServerAddress("KVLN_TEST_CA"));
  Result<std::pair<int, std::string>> got = Fetch(ProxiedUrl("https", "KVLN_TEST_HTTPS", "/fixed"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->second, kFixedBody);
#endif
  env_.Unset("HTTPS_PROXY");
  EXPECT_EQ(ProxyCount() - before, 1);
}

TEST_F(HttpTest, ProxyThatRefusesAuthentication) {
  const std::string proxy = "http://" + ServerAddress("KVLN_TEST_PROXY_AUTH");
  env_.Set("HTTP_PROXY", proxy);
  env_.Set("HTTPS_PROXY", proxy);
  std::vector<std::string> urls = {ProxiedUrl("http", "KVLN_TEST_HTTP", "/fixed")};
  // WinHTTP under Wine ignores a refused CONNECT, goes on to the TLS handshake
  // through the proxy's reply and fails that; Windows reports the 407.
  if (!kvln::testing::RunningUnderWine())
    urls.push_back(ProxiedUrl("https", "KVLN_TEST_HTTPS", "/fixed"));
  for (const std::string& url : urls) {
    Result<Response> response = Get(url);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_TRUE(StartsWith(response.error().message(), "Get \"" + url + "\": "))
        << response.error().message();
    EXPECT_TRUE(Contains(response.error().message(), "proxy refused authentication"))
        << response.error().message();
  }
}

TEST_F(HttpTest, AbortEndsAStalledRead) {
  Result<Response> response = Get(HttpUrl("/stall"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  std::string start;
  uint8_t buffer[64];
  while (start.size() < 5) {
    Result<size_t> n = response->Read(buffer, sizeof(buffer));
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GT(*n, 0u);
    start.append(reinterpret_cast<const char*>(buffer), *n);
  }
  EXPECT_EQ(start, "stall");

  using Clock = std::chrono::steady_clock;
  Clock::time_point aborted_at;
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    aborted_at = Clock::now();
    response->Abort();
  });
  Result<size_t> blocked = response->Read(buffer, sizeof(buffer));
  const Clock::time_point returned_at = Clock::now();
  aborter.join();
  ASSERT_FALSE(blocked.ok()) << "the server sends nothing more: only Abort ends this Read";
  EXPECT_TRUE(Contains(blocked.error().message(), "aborted")) << blocked.error().message();
  EXPECT_LT(returned_at - aborted_at, std::chrono::seconds(1));
  // Every later Read fails at once.
  EXPECT_FALSE(response->Read(buffer, sizeof(buffer)).ok());
}

TEST_F(HttpTest, AbortBeforeReading) {
  Result<Response> response = Get(HttpUrl("/large?size=1000000"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  response->Abort();
  uint8_t buffer[16];
  EXPECT_FALSE(response->Read(buffer, sizeof(buffer)).ok());

  Response empty;
  empty.Abort();
  EXPECT_FALSE(empty.Read(buffer, sizeof(buffer)).ok());
}

TEST_F(HttpTest, LargeBodyInChunks) {
  constexpr size_t kSize = 4 * 1024 * 1024 + 123;
  struct Case {
    const char* extra;
    int64_t content_length;
    size_t chunk;
  } cases[] = {
      {"", static_cast<int64_t>(kSize), 64 * 1024},
      {"", static_cast<int64_t>(kSize), 1000},
      {"&chunked=1", -1, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + " read by " + std::to_string(c.chunk));
    Result<Response> response = Get(HttpUrl("/large?size=" + std::to_string(kSize) + c.extra));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->content_length(), c.content_length);
    Result<Body> body = ReadAll(*response, c.chunk);
    ASSERT_TRUE(body.ok()) << body.error().message();
    ASSERT_EQ(body->data.size(), kSize);
    EXPECT_GE(static_cast<size_t>(body->reads), kSize / c.chunk);
    size_t first_bad = kSize;
    for (size_t i = 0; i < kSize; ++i) {
      if (static_cast<uint8_t>(body->data[i]) != LargeByte(i)) {
        first_bad = i;
        break;
      }
    }
    EXPECT_EQ(first_bad, kSize) << "bytes differ from offset " << first_bad;
  }
}

// A server may send fewer bytes than it declares, or more, and then close the
// connection or keep it open. The body never takes in what lies past the
// declared length, a short one fails the read, and a silent one fails it
// once the silence limit has passed; the next request is not disturbed.
// Large reads, which WinHTTP fills from many receives, end the same way.
TEST_F(HttpTest, BodyThatDisagreesWithItsLength) {
  const Options options{std::chrono::seconds(1)};
  struct Case {
    int declared;
    int sent;
    const char* then;
    const char* error;  // what the read fails with; nullptr: the body ends
    size_t read_size = 4096;
    // What the read that the silence ends may have taken in and lost: the
    // Windows build's large reads hand out nothing before they complete.
    size_t may_lose = 0;
  } cases[] = {
      {1000, 10, "close", "the connection closed after 10 of 1000 bytes"},
      {1000, 10, "hold", "the server sent nothing for 1 s"},
      {100000, 300000, "close", nullptr},
      {100000, 300000, "hold", nullptr},
      // All of it comes in the same packets as the head.
      {10, 1000, "close", nullptr},
      {10, 1000, "hold", nullptr},
      {3 << 20, 2 << 20, "close", "the connection closed after 2097152 of 3145728 bytes", 8 << 20},
      {3 << 20, 2 << 20, "hold", "the server sent nothing for 1 s", 8 << 20, 1 << 20},
  };
  for (const Case& c : cases) {
    const std::string url = HttpUrl("/mismatch?declared=" + std::to_string(c.declared) +
                                    "&sent=" + std::to_string(c.sent) + "&then=" + c.then);
    SCOPED_TRACE(url);
    Result<Response> response = Get(url, options);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->content_length(), c.declared);
    std::string data;
    std::vector<uint8_t> buffer(c.read_size);
    Result<size_t> n = size_t{0};
    while ((n = response->Read(buffer.data(), buffer.size())).ok() && *n > 0) {
      data.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    const size_t expected_size = static_cast<size_t>(std::min(c.declared, c.sent));
    if (c.may_lose == 0) {
      ASSERT_EQ(data.size(), expected_size);
    } else {
      ASSERT_LE(data.size(), expected_size);
      ASSERT_GE(data.size() + c.may_lose, expected_size);
    }
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(static_cast<uint8_t>(data[i]), LargeByte(i)) << "at offset " << i;
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(n.ok()) << n.error().message();
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().message(), "Get \"" + url + "\": reading the body: " + c.error);
      // A later Read does not wait again: it returns the same error at once.
      const auto again_started = std::chrono::steady_clock::now();
      Result<size_t> again = response->Read(buffer.data(), buffer.size());
      EXPECT_LT(std::chrono::steady_clock::now() - again_started, options.body_silence_limit / 2);
      ASSERT_FALSE(again.ok());
      EXPECT_TRUE(Contains(again.error().message(), c.error)) << again.error().message();
    }
    Result<std::pair<int, std::string>> next = Fetch(HttpUrl("/fixed"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->second, kFixedBody);
  }
}

// The silence limit is on the wait for each next byte, not on the whole body:
// a body that keeps coming, if slowly, takes longer than the limit and ends well.
TEST_F(HttpTest, SlowButSteadyBodyOutlastsTheSilenceLimit) {
  constexpr int kSize = 100 * 1024;  // 100 pieces, 20 ms apart
  const auto started = std::chrono::steady_clock::now();
  Result<Response> response =
      Get(HttpUrl("/trickle?declared=" + std::to_string(kSize)), Options{std::chrono::seconds(1)});
  ASSERT_TRUE(response.ok()) << response.error().message();
  Result<Body> body = ReadAll(*response, 64 * 1024);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->data, std::string(kSize, 't'));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
      << "the body came faster than the limit: the case proves nothing";
}

// The /resumable route's body: the /large bytes, shifted by its version.
std::string ResumableBody(size_t size, int version) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(LargeByte(i) + (version - 1));
  return body;
}

// Reads the whole body, starting again where a read says the body restarted.
struct ResumedBody {
  std::string data;
  int restarts = 0;
};
Result<ResumedBody> ReadResuming(Response& response) {
  ResumedBody body;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    KVLN_ASSIGN_OR_RETURN(size_t n, response.Read(buffer.data(), buffer.size()));
    if (response.TakeRestart()) {
      body.data.clear();
      ++body.restarts;
    }
    if (n == 0) return body;
    body.data.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

// The requests the /resumable route logged under `key`.
std::vector<std::string> ResumeLog(const std::string& key) {
  Result<Response> response = Get(HttpUrl("/resume-log?key=" + key));
  EXPECT_TRUE(response.ok()) << response.error().message();
  std::vector<std::string> lines;
  if (!response.ok()) return lines;
  Result<Body> body = ReadAll(*response, 4096);
  EXPECT_TRUE(body.ok());
  if (!body.ok()) return lines;
  std::string text = body->data;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A body that breaks is asked for again: the rest when the first answer has
// a validator, all of it again otherwise; two versions are never joined.
TEST_F(HttpTest, BrokenBodyIsAskedForAgain) {
  constexpr size_t kSize = 300'000;
  const std::string modified = "Wed, 01 Jan 2025 00:00:00 GMT";
  struct Case {
    const char* name;
    std::string query;
    int final_version;  // of the body that comes whole; 0: the download fails
    int restarts;
    std::vector<std::string> requests;
    std::string error = "";  // after the address, when the download fails
  };
  const std::string broke = "the connection closed after 150000 of 300000 bytes";
  const std::vector<Case> cases = {
      // Each answer brings 40,000 more bytes: eight in all, more than five
      // retries, since each goes far enough past the one before.
      {"etag",
       "cut=40000",
       1,
       0,
       {"range=- if-range=- status=200", "range=bytes=40000- if-range=\"v1\" status=206",
        "range=bytes=80000- if-range=\"v1\" status=206",
        "range=bytes=120000- if-range=\"v1\" status=206",
        "range=bytes=160000- if-range=\"v1\" status=206",
        "range=bytes=200000- if-range=\"v1\" status=206",
        "range=bytes=240000- if-range=\"v1\" status=206",
        "range=bytes=280000- if-range=\"v1\" status=206"}},
      {"last-modified",
       "cut=150000&validator=modified",
       1,
       0,
       {"range=- if-range=- status=200",
        "range=bytes=150000- if-range=" + modified + " status=206"}},
      {"held in silence",
       "cut=150000&hold=1&cuts=1",
       1,
       0,
       {"range=- if-range=- status=200", "range=bytes=150000- if-range=\"v1\" status=206"}},
      {"no validator",
       "cut=150000&cuts=2&validator=none",
       1,
       2,
       {"range=- if-range=- status=200", "range=- if-range=- status=200",
        "range=- if-range=- status=200"}},
      {"another version each time",
       "cut=150000&cuts=2&etag_changes=1",
       3,
       2,
       {"range=- if-range=- status=200", "range=bytes=150000- if-range=\"v1\" status=200",
        "range=bytes=150000- if-range=\"v2\" status=200"}},
      {"gzip-encoded",
       "cut=1000&cuts=1&gzip=1",
       1,
       1,
       {"range=- if-range=- status=200", "range=- if-range=- status=200"}},
      // The same first bytes each time: no retry goes further, so they run out.
      {"range ignored",
       "cut=150000&ignore_range=1",
       0,
       5,
       {"range=- if-range=- status=200", "range=bytes=150000- if-range=\"v1\" status=200",
        "range=bytes=150000- if-range=\"v1\" status=200",
        "range=bytes=150000- if-range=\"v1\" status=200",
        "range=bytes=150000- if-range=\"v1\" status=200",
        "range=bytes=150000- if-range=\"v1\" status=200"},
       broke + " (after 5 retries)"},
      // A 206 is read to the last byte of its range: one that ends before it
      // is a break, asked for again from there.
      {"206 ending before its last byte",
       "cut=150000&cuts=1&partial=short&partials=2",
       1,
       0,
       {"range=- if-range=- status=200", "range=bytes=150000- if-range=\"v1\" status=206",
        "range=bytes=225000- if-range=\"v1\" status=206"}},
      // ... and one that goes on past it is not what was asked for.
      {"206 going on past its last byte",
       "cut=150000&cuts=1&partial=long",
       0,
       0,
       {"range=- if-range=- status=200", "range=bytes=150000- if-range=\"v1\" status=206"},
       "the server sent more than the range it declared (up to byte 299999)"},
      // A 206 of another ETag than the one asked for joins no bytes.
      {"206 of another ETag",
       "cut=150000&cuts=1&partial=etag",
       0,
       0,
       {"range=- if-range=- status=200", "range=bytes=150000- if-range=\"v1\" status=206"},
       broke},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("resume-") + c.name;
    std::replace(key.begin(), key.end(), ' ', '-');
    const std::string url =
        HttpUrl("/resumable?size=" + std::to_string(kSize) + "&" + c.query + "&key=" + key);
    Options options;
    options.resume_retries = 5;
    // What one break of the /resumable body brings counts as progress.
    options.retry_progress = 40'000;
    options.first_retry_wait = std::chrono::milliseconds(10);
    options.body_silence_limit = std::chrono::milliseconds(700);
    std::vector<std::pair<int, int>> retries;
    options.on_retry = [&](int retry, int most, const Error&) {
      retries.emplace_back(retry, most);
    };
    Result<Response> response = Get(url, options);
    ASSERT_TRUE(response.ok()) << response.error().message();
    Result<ResumedBody> body = ReadResuming(*response);
    EXPECT_EQ(ResumeLog(key), c.requests);
    if (c.final_version == 0) {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().message(), "Get \"" + url + "\": reading the body: " + c.error);
      ASSERT_EQ(retries.size(), c.requests.size() - 1);
      EXPECT_EQ(retries.back().second, 5);
    } else {
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_TRUE(body->data == ResumableBody(kSize, c.final_version))
          << "a body of " << body->data.size() << " bytes, not version " << c.final_version;
      EXPECT_EQ(body->restarts, c.restarts);
    }
  }
}

// A GET for a part of a body: a 206 is read as that part, with the whole's
// size and validator; a server that ignores the part, or whose body changed
// since the validator sent, answers the whole body; a break within the part
// is resumed within it.
TEST_F(HttpTest, PartOfABody) {
  constexpr size_t kSize = 300'000;
  const std::string modified = "Wed, 01 Jan 2025 00:00:00 GMT";
  struct Case {
    const char* name;
    std::string query;
    RangeRequest range;
    std::optional<Part> part;  // nothing: the whole body came (a 200)
    int version;               // of the bytes that came
    std::string validator;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"the tail", "", {1000, 0, 0, ""}, Part{kSize - 1000, kSize - 1, kSize}, 1, "\"v1\"",
       {"range=bytes=-1000 if-range=- status=206"}},
      {"bytes from to, the ETag still holding", "", {0, 5000, 9999, "\"v1\""},
       Part{5000, 9999, kSize}, 1, "\"v1\"",
       {"range=bytes=5000-9999 if-range=\"v1\" status=206"}},
      {"the date still holding", "validator=modified", {0, 5000, 9999, modified},
       Part{5000, 9999, kSize}, 1, modified,
       {"range=bytes=5000-9999 if-range=" + modified + " status=206"}},
      {"the body changed", "", {0, 5000, 9999, "\"v0\""}, std::nullopt, 1, "\"v1\"",
       {"range=bytes=5000-9999 if-range=\"v0\" status=200"}},
      {"ranges ignored", "ignore_range=1", {0, 5000, 9999, "\"v1\""}, std::nullopt, 1,
       "\"v1\"", {"range=bytes=5000-9999 if-range=\"v1\" status=200"}},
      {"a break within the part", "cut=3000&cuts=1", {0, 5000, 59999, "\"v1\""},
       Part{5000, 59999, kSize}, 1, "\"v1\"",
       {"range=bytes=5000-59999 if-range=\"v1\" status=206",
        "range=bytes=8000-59999 if-range=\"v1\" status=206"}},
      {"a break, then the body changed", "cut=3000&cuts=1&etag_changes=1",
       {0, 5000, 59999, ""}, std::nullopt, 2, "\"v2\"",
       {"range=bytes=5000-59999 if-range=- status=206",
        "range=bytes=8000-59999 if-range=\"v1\" status=200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("part-") + c.name;
    std::replace(key.begin(), key.end(), ' ', '-');
    Options options;
    options.resume_retries = 5;
    options.first_retry_wait = std::chrono::milliseconds(10);
    options.range = c.range;
    Result<Response> response = Get(
        HttpUrl("/resumable?size=" + std::to_string(kSize) + "&key=" + key + "&" + c.query),
        options);
    ASSERT_TRUE(response.ok()) << response.error().message();
    Result<ResumedBody> body = ReadResuming(*response);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(ResumeLog(key), c.requests);
    const std::string whole = ResumableBody(kSize, c.version);
    const std::optional<Part> part = response->part();
    ASSERT_EQ(part.has_value(), c.part.has_value());
    if (part) {
      EXPECT_EQ(part->first, c.part->first);
      EXPECT_EQ(part->last, c.part->last);
      EXPECT_EQ(part->total, c.part->total);
      EXPECT_EQ(response->status(), 206);
      EXPECT_TRUE(body->data == whole.substr(part->first, part->last - part->first + 1));
    } else {
      EXPECT_EQ(response->status(), 200);
      EXPECT_TRUE(body->data == whole) << "a body of " << body->data.size() << " bytes";
    }
    EXPECT_EQ(response->validator(), c.validator);
  }
}

// A request ends within its bounds however the server answers: its whole
// time, the progress a retry must make for the count to start again, and
// the requests one body may take (the limits shortened here).
TEST_F(HttpTest, BoundsOfARequest) {
  using Clock = std::chrono::steady_clock;
  const std::string stalled = "http://" + ServerAddress("KVLN_TEST_TLS_STALL") + "/x";
  const std::string closed = "the connection closed after ";
  const struct {
    const char* label;
    std::string url;
    std::chrono::milliseconds whole_limit;
    uint64_t retry_progress;
    int most_requests;
    std::string error;  // after `Get "<url>": `
    size_t requests;    // logged by /resumable; 0: not that route
  } cases[] = {
      {"a trickle past the whole limit", HttpUrl("/trickle?declared=1000000"),
       std::chrono::milliseconds(1000), 1 << 20, 20,
       "reading the body: the request took longer than 1 s in all", 0},
      {"no answer within the whole limit", stalled, std::chrono::milliseconds(1000), 1 << 20, 20,
       "the request took longer than 1 s in all", 0},
      // Each answer brings one byte: no retry gets far enough to count as
      // progress, so the retries run out.
      {"one byte per 206", HttpUrl("/resumable?size=300000&cut=1&key=bound-one-byte"),
       std::chrono::milliseconds(0), 1 << 20, 20,
       "reading the body: " + closed + "1 of 300000 bytes (after 5 retries)", 6},
      // Each answer brings progress enough, so the requests run out.
      {"requests spent", HttpUrl("/resumable?size=300000&cut=1000&key=bound-requests"),
       std::chrono::milliseconds(0), 1, 6,
       "reading the body: " + closed +
           "1000 of 295000 bytes (after 5 retries: 6 requests, the most for one download)",
       6},
  };
  for (const auto& c : cases) {
    Options options;
    options.resume_retries = 5;
    options.first_retry_wait = std::chrono::milliseconds(10);
    options.whole_limit = c.whole_limit;
    options.retry_progress = c.retry_progress;
    options.most_requests = c.most_requests;
    const Clock::time_point started = Clock::now();
    Error err;
    if (Result<Response> response = Get(c.url, options); !response.ok()) {
      err = response.error();
    } else {
      Result<Body> body = ReadAll(*response, 4096);
      err = body.ok() ? Error("the body came whole") : body.error();
    }
    EXPECT_EQ(err.message(), "Get \"" + c.url + "\": " + c.error) << c.label;
    if (c.whole_limit.count() > 0) {
      // Well before what the server would take (20 s; forever).
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.label;
    }
    if (c.requests > 0) {
      const std::string key = c.url.substr(c.url.find("key=") + 4);
      EXPECT_EQ(ResumeLog(key).size(), c.requests) << c.label;
    }
  }
}

// Before any answer, a server that is unavailable for now is asked again
// with the body's retries: a refused connection, a 503 (after the wait its
// Retry-After asks for). A name that does not resolve fails at once, and a
// server that stays unavailable ends the GET once the retries are spent.
TEST_F(HttpTest, UnavailableServerIsAskedAgainBeforeAnyAnswer) {
  using Clock = std::chrono::steady_clock;
  // A label longer than 63 characters: refused by the resolver itself,
  // before any query leaves the machine.
  const std::string unknown = "http://" + std::string(64, 'a') + ".invalid/x";
  // Listening from 2 s on: the first case asks at once.
  Result<std::pair<int, std::string>> later = Fetch(HttpUrl("/listen-later?delay=2"));
  ASSERT_TRUE(later.ok()) << later.error().message();
  const std::string refused = "http://127.0.0.1:1/x";  // nothing listens on port 1
  const struct {
    const char* label;
    std::string url;
    std::chrono::milliseconds first_wait;
    int status;        // of the answer; 0: the GET fails
    std::string error;  // what the failure ends with
    int retries;
    std::chrono::milliseconds least, most;  // the time it takes
  } cases[] = {
      {"refused until it listens after 2 s",
       "http://127.0.0.1:" + later->second + "/fixed", std::chrono::seconds(1), 200, "", 2,
       std::chrono::milliseconds(1500), std::chrono::seconds(10)},
      {"503 with Retry-After: 1, then 200",
       HttpUrl("/unavailable?key=after-one&times=1&retry_after=1"), std::chrono::seconds(5), 200,
       "", 1, std::chrono::seconds(1), std::chrono::milliseconds(4500)},
      {"503 every time", HttpUrl("/unavailable?key=always&times=100"),
       std::chrono::milliseconds(10), 503, "", 5, std::chrono::milliseconds(0),
       std::chrono::seconds(10)},
      {"refused every time", refused, std::chrono::milliseconds(10), 0, " (after 5 retries)", 5,
       std::chrono::milliseconds(0), std::chrono::seconds(10)},
      {"a name that does not resolve", unknown, std::chrono::seconds(5), 0, "", 0,
       std::chrono::milliseconds(0), std::chrono::seconds(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Options options;
    options.resume_retries = 5;
    options.first_retry_wait = c.first_wait;
    std::vector<std::string> causes;
    options.on_retry = [&](int, int, const Error& cause) { causes.push_back(cause.message()); };
    const Clock::time_point started = Clock::now();
    Result<Response> response = Get(c.url, options);
    const auto took = Clock::now() - started;
    if (c.status == 0) {
      ASSERT_FALSE(response.ok());
      const std::string& message = response.error().message();
      EXPECT_TRUE(StartsWith(message, "Get \"" + c.url + "\": ")) << message;
      EXPECT_TRUE(message.size() >= c.error.size() &&
                  message.substr(message.size() - c.error.size()) == c.error)
          << message;
    } else {
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ(response->status(), c.status);
      Result<Body> body = ReadAll(*response, 4096);
      ASSERT_TRUE(body.ok()) << body.error().message();
      if (c.status == 200) {
        EXPECT_EQ(body->data, kFixedBody);
      }
    }
    EXPECT_EQ(static_cast<int>(causes.size()), c.retries);
    if (!causes.empty()) {
      EXPECT_TRUE(StartsWith(causes[0], "Get \"")) << causes[0];
    }
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
  }
  EXPECT_EQ(ResumeLog("after-one"), (std::vector<std::string>{"status=503", "status=200"}));
  EXPECT_EQ(ResumeLog("always").size(), 6u);
}

// Without retries asked for, a break ends the read with its own error.
TEST_F(HttpTest, BreakWithoutRetriesEndsTheRead) {
  const std::string url = HttpUrl("/resumable?size=300000&cut=1000&key=no-retries");
  Result<Response> response = Get(url);
  ASSERT_TRUE(response.ok()) << response.error().message();
  Result<Body> body = ReadAll(*response, 4096);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(
      body.error().message(),
      "Get \"" + url + "\": reading the body: the connection closed after 1000 of 300000 bytes");
  EXPECT_EQ(ResumeLog("no-retries").size(), 1u);
}

// A cancel ends the request at any step: the wait for its answer, and the
// wait before a retry.
TEST_F(HttpTest, CancelEndsTheWaitForAnAnswerAndForARetry) {
  using Clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("waiting for the answer");
    Canceler canceler;
    Options options;
    options.canceler = &canceler;
    std::thread canceling([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      canceler.Cancel();
    });
    const Clock::time_point started = Clock::now();
    Result<Response> response =
        Get("http://" + ServerAddress("KVLN_TEST_TLS_STALL") + "/x", options);
    const auto took = Clock::now() - started;
    canceling.join();
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(Contains(response.error().message(), "aborted")) << response.error().message();
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  {
    SCOPED_TRACE("waiting to ask again");
    Canceler canceler;
    Options options;
    options.canceler = &canceler;
    options.resume_retries = 5;
    options.first_retry_wait = std::chrono::seconds(30);
    options.on_retry = [&](int, int, const Error&) { canceler.Cancel(); };
    Result<Response> response = Get(HttpUrl("/resumable?size=300000&cut=1000&key=cancel"), options);
    ASSERT_TRUE(response.ok()) << response.error().message();
    const Clock::time_point started = Clock::now();
    Result<Body> body = ReadAll(*response, 4096);
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(Contains(body.error().message(), "aborted")) << body.error().message();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  }
}

TEST(HttpInternalTest, WaitLimitsInTheirMessages) {
  using std::chrono::milliseconds;
  EXPECT_EQ(internal::HeadWaitError(std::chrono::minutes(5)).message(),
            "the server sent no answer for 5 min");
  EXPECT_EQ(internal::HeadWaitError(milliseconds(90'000)).message(),
            "the server sent no answer for 90 s");
  EXPECT_EQ(internal::SilenceError(std::chrono::seconds(60)).message(),
            "the server sent nothing for 60 s");
  EXPECT_EQ(internal::SilenceError(milliseconds(250)).message(),
            "the server sent nothing for 250 ms");
  EXPECT_EQ(internal::WholeLimitError(std::chrono::minutes(2)).message(),
            "the request took longer than 2 min in all");
}

TEST(HttpInternalTest, SplitUrl) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: an error is expected
    const char* host;
    uint16_t port;
  } cases[] = {
      {"http://Example.COM/x", "http", "example.com", 80},
      {"HTTPS://example.com", "https", "example.com", 443},
      {"https://user:pw@example.com:8443/a?b#c", "https", "example.com", 8443},
      {"http://example.com:/x", "http", "example.com", 80},
      {"http://[::1]:8080/", "http", "::1", 8080},
      {"http://127.0.0.1?q=1", "http", "127.0.0.1", 80},
      {"ftp://example.com/", nullptr, nullptr, 0},
      {"example.com/x", nullptr, nullptr, 0},
      {"http://:80/", nullptr, nullptr, 0},
      {"http://example.com:0/", nullptr, nullptr, 0},
      {"http://example.com:65536/", nullptr, nullptr, 0},
      {"http://example.com:8x/", nullptr, nullptr, 0},
      {"http://[::1/", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    Result<UrlParts> parts = internal::SplitUrl(c.url);
    if (c.scheme == nullptr) {
      EXPECT_FALSE(parts.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(parts.ok()) << c.url << ": " << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
}

TEST(HttpInternalTest, NoProxyMatches) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool matches;
  } cases[] = {
      {"*", "http://anything.example/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://www.Example.com/", true},
      {"example.com", "http://badexample.com/", false},
      {".example.com", "http://example.com/", true},
      {"*.example.com", "http://a.b.example.com/", true},
      {"other.org, example.com ", "http://example.com/", true},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://11.1.2.3/", false},
      {"0.0.0.0/0", "http://192.0.2.1/", true},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"0.0.1", "http://127.0.0.1/", false},  // no suffix matching of addresses
      {"127.0.0.1", "http://127.0.0.1:5000/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"::1", "http://[::1]/", true},
      {"", "http://example.com/", false},
      {" , ,", "http://example.com/", false},
  };
  for (const Case& c : cases) {
    Result<UrlParts> parts = internal::SplitUrl(c.url);
    ASSERT_TRUE(parts.ok()) << c.url;
    EXPECT_EQ(internal::NoProxyMatches(c.no_proxy, *parts), c.matches)
        << "NO_PROXY=\"" << c.no_proxy << "\" for " << c.url;
  }
}

TEST(HttpInternalTest, ProxyFromEnvironmentPrefersUpperCaseAndMatchesTheScheme) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    bool configured;
    const char* proxy;
  } cases[] = {
      {{}, "https://example.com/", false, ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://example.com/",
       true,
       "http://upper:1"},
      {{{"https_proxy", "http://lower:1"}}, "https://example.com/", true, "http://lower:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}},
       "https://example.com/",
       true,
       "http://lower:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/", true, ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://example.com/", true, "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
       "http://example.com/",
       true,
       ""},
      {{{"NO_PROXY", "*"}}, "http://example.com/", true, ""},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> std::string {
      for (const auto& [key, value] : c.env) {
        if (std::string(key) == name) return value;
      }
      return "";
    };
    Result<UrlParts> parts = internal::SplitUrl(c.url);
    ASSERT_TRUE(parts.ok());
    const EnvironmentProxy proxy = internal::ProxyFromEnvironment(*parts, lookup);
    EXPECT_EQ(proxy.configured, c.configured) << c.url;
    EXPECT_EQ(proxy.proxy, c.proxy) << c.url;
  }
}

}  // namespace
}  // namespace kvln::http
