#include "libs/base/ascii.h"

#include <gtest/gtest.h>

namespace kvln {
namespace {

// Only A-Z change: the bytes next to them, and those of UTF-8 letters whose
// lower case is elsewhere ("Ä", the Kelvin sign), stay as they are.
TEST(AsciiTest, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(AsciiLowered("@AZ[`az{ HTTPS://Host:80/"), "@az[`az{ https://host:80/");
  EXPECT_EQ(AsciiLowered("\xC3\x84 \xE2\x84\xAA \xFF"), "\xC3\x84 \xE2\x84\xAA \xFF");
  EXPECT_EQ(AsciiLowered(""), "");
}

TEST(AsciiTest, EqualsIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"UTF-8", "utf-8", true},
      {"C:\\Users\\Ann", "c:\\users\\ANN", true},
      {"", "", true},
      {"utf-8", "utf-8 ", false},  // lengths differ
      {"utf-8", "utf_8", false},
      {"@", "`", false},  // 0x40 and 0x60 are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // "Ä" and "ä": not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, TrimAsciiSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  gzip\r\n", "gzip"},
      {"\ta b\t", "a b"},                          // inner space stays
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(TrimAsciiSpace(c.text), c.trimmed) << "[" << c.text << "]";
}

TEST(AsciiTest, ParseDecimalDigits) {
  struct Case {
    std::string_view text;
    size_t most_digits;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 1, 0},
      {"007", 3, 7},  // leading zeros count as digits
      {"65535", 5, 65535},
      {"100000", 5, std::nullopt},  // one digit too many
      {"", 5, std::nullopt},
      {"+1", 5, std::nullopt},
      {"-1", 5, std::nullopt},
      {" 1", 5, std::nullopt},  // no trimming
      {"1 ", 5, std::nullopt},
      {"1a", 5, std::nullopt},
      {"\xD9\xA1", 5, std::nullopt},  // a digit outside ASCII
      {"9999999999999999999", 19, 9999999999999999999u},
      {"18446744073709551615", 20, std::nullopt},  // never past 19 digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimalDigits(c.text, c.most_digits), c.value)
        << "[" << c.text << "] up to " << c.most_digits;
  }
}

}  // namespace
}  // namespace kvln
