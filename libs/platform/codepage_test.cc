#include "libs/platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace kvln {
namespace {

constexpr uint32_t kAnsi = 0;  // CP_ACP

// The ANSI code page of the test systems is Windows-1252 (Wine's for an
// English or C locale, and the native stand-in).
std::string Convert(std::u16string_view text) {
  auto size =
      WideCharToMultiByte(kAnsi, 0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0);
  EXPECT_TRUE(size.ok()) << size.error().message();
  if (!size.ok()) return "<error>";
  std::string out(static_cast<size_t>(*size), '\0');
  auto written = WideCharToMultiByte(kAnsi, 0, text.data(), static_cast<int32_t>(text.size()),
                                     out.data(), *size);
  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written.ok() ? *written : -1, *size);
  return out;
}

TEST(WideCharToMultiByteTest, AnsiCodePage) {
  EXPECT_EQ(Convert(std::u16string(u"Tools\\app.exe\0", 14)), std::string("Tools\\app.exe\0", 14));
  EXPECT_EQ(Convert(u"caf\u00e9 \u20ac\u2122"), "caf\xe9 \x80\x99");
  // Characters the code page lacks do not stop the conversion; a character
  // outside the Basic Multilingual Plane is two units, two "?".
  EXPECT_EQ(Convert(u"a\u4e2d\U0001F600b"), "a???b");
}

TEST(WideCharToMultiByteTest, WholeTextUpToTheTerminator) {
  auto size = WideCharToMultiByte(kAnsi, 0, u"abc", -1, nullptr, 0);
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 4);
}

TEST(WideCharToMultiByteTest, Failures) {
  char out[2];
  auto small = WideCharToMultiByte(kAnsi, 0, u"abc", 3, out, 2);
  EXPECT_FALSE(small.ok());
  EXPECT_NE(small.error().message().find("WideCharToMultiByte"), std::string::npos)
      << small.error().message();

  auto empty = WideCharToMultiByte(kAnsi, 0, u"abc", 0, nullptr, 0);
  EXPECT_FALSE(empty.ok());
  EXPECT_TRUE(HasCode(empty.error(), ErrorCode::kInvalidArgument)) << empty.error().message();
}

TEST(FitsCodePageTest, OnlyCharactersWithAByteOfTheirOwn) {
  struct Case {
    std::u16string_view text;
    bool fits;
  };
  const Case cases[] = {
      {u"", true},
      {u"C:\\Users\\Zo\u00eb\\app.exe", true},
      {u"what? \u20ac\u2122", true},  // a question mark of the text's own
      {u"\u0141ukasz", false},        // best fit would write "L"
      {u"a\u4e2d", false},
      {u"\U0001F600", false},
      {std::u16string_view(u"a\0b", 3), true},
  };
  for (const Case& c : cases) {
    auto fits = FitsCodePage(kAnsi, c.text);
    ASSERT_TRUE(fits.ok()) << fits.error().message();
    EXPECT_EQ(*fits, c.fits) << c.text.size();
  }
}

TEST(ErrnoErrTest, SharedValuesAndSystemErrors) {
  EXPECT_TRUE(errnoErr(0).SameAs(errERROR_EINVAL()));
  EXPECT_TRUE(errnoErr(errnoERROR_IO_PENDING).SameAs(errERROR_IO_PENDING()));
  const Error other = errnoErr(5);
  EXPECT_FALSE(other.ok());
  EXPECT_FALSE(other.SameAs(errERROR_EINVAL()));
  EXPECT_EQ(other.message().rfind("WideCharToMultiByte: ", 0), 0u) << other.message();
}

}  // namespace
}  // namespace kvln
