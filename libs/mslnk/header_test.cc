/*
 * Pins the exact bytes a header produces, comparing them as hex text so that a mismatch shows
 * which byte differs. Names set in the two maps reach the record only through Update; the tests
 * therefore fill the maps, call it, then read Data or Bytes.
 */
#include "libs/mslnk/header.h"

#include <gtest/gtest.h>

#include "libs/mslnk/testing/hex.h"

namespace kvln::mslnk {
namespace {

using testing::Hex;
using testing::ToHex;

// The pattern adds up to the full record: 20 bytes of size and class ID, 40 zeros, the show
// command at offset 60, 12 zeros, 76 in all.
TEST(HeaderTest, DefaultHeaderBytes) {
  header h = Header();
  h.Update();
  EXPECT_EQ(ToHex(h.Bytes()),
            ToHex(Hex("4C000000 01140200 00000000 C0000000 00000046 00*40 01000000 00*12")));
}

TEST(HeaderTest, UpdatePacksFlagsByTablePosition) {
  struct Case {
    std::map<std::string, bool> link_flags;
    std::map<std::string, bool> attributes;
    std::string want_flags;
    std::string want_attributes;
  };
  // KeepLocalIDListForUNCTarget is at position 26, so it sets bit 2 of the fourth byte, 04.
  const Case cases[] = {
      {{{"HasLinkTargetIDList", true}, {"ForceNoLinkInfo", true}},
       {{"FILE_ATTRIBUTE_NORMAL", true}},
       "01 01 00 00",
       "80 00 00 00"},
      {{{"KeepLocalIDListForUNCTarget", true}},
       {{"FILE_ATTRIBUTE_ENCRYPTED", true}},
       "00 00 00 04",
       "00 40 00 00"},
      {{{"IsUnicode", true}, {"AllowLinkToLink", true}, {"UnaliasOnSave", true}},
       {{"FILE_ATTRIBUTE_READONLY", true}, {"FILE_ATTRIBUTE_TEMPORARY", true}},
       "80 00 80 01",
       "01 01 00 00"},
      // False, misspelt and wrongly cased names set nothing.
      {{{"HasLinkTargetIDList", false}, {"hasname", true}, {"HasNames", true}, {"", true}},
       {{"file_attribute_normal", true}, {"FILE_ATTRIBUTE_HIDDEN", false}},
       "00 00 00 00",
       "00 00 00 00"},
  };
  for (const Case& c : cases) {
    header h = Header();
    h.LinkFlags = c.link_flags;
    h.FileAttributes = c.attributes;
    h.Update();
    EXPECT_EQ(ToHex(h.Data.LinkFlags), c.want_flags) << c.want_flags;
    EXPECT_EQ(ToHex(h.Data.FileAttributes), c.want_attributes) << c.want_attributes;
  }
}

// The 27 link flags extend into the fourth byte, so all four are cleared; the 15 attributes end in
// the second, so the last two keep FF.
TEST(HeaderTest, UpdateRebuildsOnlyTheBytesTheTablesReach) {
  header h = Header();
  h.Data.LinkFlags = {0xFF, 0xFF, 0xFF, 0xFF};
  h.Data.FileAttributes = {0xFF, 0xFF, 0xFF, 0xFF};
  h.Update();
  EXPECT_EQ(ToHex(h.Data.LinkFlags), "00 00 00 00");
  EXPECT_EQ(ToHex(h.Data.FileAttributes), "00 00 FF FF");
}

TEST(HeaderTest, ShowCommandTable) {
  EXPECT_EQ(ToHex(ShowCommand.at("SW_SHOWMAXIMIZED")), "03 00 00 00");
  EXPECT_EQ(ToHex(ShowCommand.at("SW_SHOWMINNOACTIVE")), "07 00 00 00");
  EXPECT_EQ(ShowCommand.find("sw_shownormal"), nullptr);
}

}  // namespace
}  // namespace kvln::mslnk
