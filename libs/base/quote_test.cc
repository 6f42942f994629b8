#include "libs/base/quote.h"

#include <gtest/gtest.h>

namespace kvln {
namespace {

TEST(AsciiQuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"PK\x03\x04", R"("PK\x03\x04")"},
      {"Hello, world ~", R"("Hello, world ~")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      {"\xc3\xa9", R"("\u00e9")"},                  // 2-byte UTF-8
      {"\xc2\x80", R"("\u0080")"},                  // C1 control
      {"\xe2\x82\xac", R"("\u20ac")"},              // 3-byte UTF-8
      {"\xef\xbb\xbf<html>", R"("\ufeff<html>")"},  // byte-order mark
      {"\xf0\x9f\x98\x80", R"("\U0001f600")"},      // 4-byte UTF-8
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xff\xfe", R"("\xff\xfe")"},                  // invalid bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"a\xe2\x82", R"("a\xe2\x82")"},                // cut off at the end
      {"\x80x", R"("\x80x")"},                        // stray continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiQuote(c.in), c.want) << "input of " << c.in.size() << " bytes";
  }
}

TEST(AsciiQuoteTest, ResultIsPrintableAscii) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (char c : AsciiQuote(all)) {
    EXPECT_GE(c, 0x20);
    EXPECT_LE(c, 0x7e);
  }
}

TEST(QuoteTest, EscapeControlBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \\ \"", "caf\xc3\xa9 \\ \""},
      // C1 controls: CSI, NEL, and the first and last of the range.
      {"a\xc2\x9b"
       "31mred",
       "a\\u009b31mred"},
      {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "\\u0080\\u0085\\u009f\xc2\xa0"},
      // Bidirectional controls: overrides, isolates and marks.
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
       "\\u202a\\u2066\\u2069\\u200f\\u061c"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},  // neighbours kept
      // Bytes outside UTF-8, which a Latin-1 terminal takes for C1 controls.
      {"a\x9b"
       "31m\xff\xc3",
       "a\\x9b31m\\xff\\xc3"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EscapeControlBytes(text), expected);
}

TEST(QuoteTest, UrlWithoutPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:s3cret@host/x", "http://user:xxxxx@host/x"},
      {"https://u:p:q@h:8443/a?b#c", "https://u:xxxxx@h:8443/a?b#c"},
      {"http://u:p@ss@host/", "http://u:xxxxx@host/"},  // the last '@' ends it
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"user:pw@proxy:3128", "user:xxxxx@proxy:3128"},
      // Nothing to hide: no password, or an '@' past the authority.
      {"http://user@host/x", "http://user@host/x"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"http://host/?q=a:b@c", "http://host/?q=a:b@c"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(UrlWithoutPassword(url), shown) << url;
}

}  // namespace
}  // namespace kvln
