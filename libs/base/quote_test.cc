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
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EscapeControlBytes(text), expected);
}

}  // namespace
}  // namespace kvln
