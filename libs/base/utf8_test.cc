#include "libs/base/utf8.h"

#include <gtest/gtest.h>

namespace kvln {
namespace {

TEST(Utf16FromUtf8Test, Table) {
  struct Case {
    std::string in;
    std::u16string want;
  };
  const Case cases[] = {
      {"", u""},
      {"D:\\Tools\\app.exe", u"D:\\Tools\\app.exe"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},                            // a pair of units
      {"\xed\xa0\x80x", std::u16string(1, char16_t{0xD800}) + u"x"},  // lone surrogate
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong: per byte
      {"\xe2\x82", u"\uFFFD\uFFFD"},                      // cut off at the end
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16FromUtf8(c.in), c.want) << c.in;
  }
}

TEST(DecodeUtf8Test, SurrogatesOnlyWhenAccepted) {
  uint32_t c = 0;
  EXPECT_EQ(DecodeUtf8("\xed\xbf\xbf", &c), 0u);
  EXPECT_EQ(DecodeUtf8("\xed\xbf\xbf", &c, Surrogates::kAccept), 3u);
  EXPECT_EQ(c, 0xDFFFu);
}

TEST(Utf8Test, InvalidBytesBecomeOneReplacementEach) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},                            // cut off
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace kvln
