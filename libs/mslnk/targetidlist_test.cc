#include "libs/mslnk/targetidlist.h"

#include <gtest/gtest.h>

#include "libs/mslnk/testing/hex.h"

namespace kvln::mslnk {
namespace {

using testing::Hex;
using testing::ToHex;

std::string ItemHex(const Result<ItemID>& item) {
  if (!item.ok()) return "<" + item.error().message() + ">";
  std::vector<uint8_t> all(item->Size.begin(), item->Size.end());
  all.insert(all.end(), item->Data.begin(), item->Data.end());
  return ToHex(all);
}

TEST(LinkTargetIDListTest, SizeCountsDataLengthsNotStoredSizes) {
  LinkTargetIDList list;
  for (size_t length : {18, 26, 27}) {
    // A wrong stored size must not change the result.
    list.ItemIDList.push_back(ItemID{{0xEE, 0xEE}, std::vector<uint8_t>(length, 0xAB)});
  }
  EXPECT_EQ(ToHex(list.Size()), "4F 00");

  LinkTargetIDList one;
  one.ItemIDList.push_back(ItemID{{}, std::vector<uint8_t>(252)});
  EXPECT_EQ(ToHex(one.Size()), "00 01");

  EXPECT_EQ(ToHex(LinkTargetIDList().Size()), "02 00");
}

TEST(LinkTargetIDListTest, BytesAreTheStoredFields) {
  LinkTargetIDList list;
  EXPECT_EQ(ToHex(list.Bytes()), "00 00 00 00");
  list.IDListSize = {0x09, 0x00};
  list.ItemIDList.push_back(ItemID{{0x05, 0x00}, {0x01, 0x02, 0x03}});
  list.ItemIDList.push_back(ItemID{{0x77, 0x66}, {}});
  list.TerminalID = {0xAA, 0xBB};
  EXPECT_EQ(ToHex(list.Bytes()), "09 00 05 00 01 02 03 77 66 AA BB");
}

TEST(ItemBuildersTest, Items) {
  EXPECT_EQ(ItemHex(ItemIDCLSID(ItemIDMagic.at("MY_COMPUTER"))),
            ToHex(Hex("14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30 30 9D")));
  // A class-identifier item longer than 255 bytes takes the high byte too.
  EXPECT_EQ(ItemHex(ItemIDCLSID(std::vector<uint8_t>(300, 0))).substr(0, 8), "2F 01 1F");

  EXPECT_EQ(ItemHex(ItemIDDrive("D:\\")), ToHex(Hex("1C 00 2F 44 3A 5C 00*22")));
  EXPECT_EQ(ItemHex(ItemIDFile("a")), ToHex(Hex("11 00 32 00*9 20 00 61 00 00")));
  // A zero byte would cut the name short in every reader: no item at all.
  EXPECT_EQ(ItemHex(ItemIDDrive(std::string("C:\\\0", 4))), "<name holds a zero byte>");
  EXPECT_EQ(ItemHex(ItemIDFile(std::string("a\0b", 3))), "<name holds a zero byte>");
}

// A name outside the ANSI code page (Windows-1252 on the test systems): the
// ANSI name as ItemIDFile writes it, padded to an even offset, then the
// extension block with the name in UTF-16 and the block's offset last.
TEST(ItemBuildersTest, UnicodeFileItem) {
  struct Case {
    const char* text;
    const char* item;
  };
  const Case cases[] = {
      // "?.exe" ends on an even offset: the block follows at once, at 20.
      {"\xe4\xb8\xad.exe",
       "36 00 32 00*9 20 00 3F 2E 65 78 65 00 "
       "22 00 03 00 04 00 EF BE 00*8 14 00 00 00 2D 4E 2E 00 65 00 78 00 65 00 00 00 14 00"},
      // "a?" ends on an odd one: a zero byte, and the block at 18.
      {"a\xe4\xb8\xad",
       "2E 00 32 00*9 20 00 61 3F 00 00 "
       "1C 00 03 00 04 00 EF BE 00*8 14 00 00 00 61 00 2D 4E 00 00 12 00"},
      // A character past the Basic Multilingual Plane is a surrogate pair;
      // an invalid byte is U+FFFD.
      {"\xf0\x9f\x98\x80\xff",
       "30 00 32 00*9 20 00 3F 3F 3F 00 "
       "1E 00 03 00 04 00 EF BE 00*8 14 00 00 00 3D D8 00 DE FD FF 00 00 12 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ItemHex(ItemIDFileUnicode(c.text).value()), ToHex(Hex(c.item))) << c.text;
  }
}

TEST(ItemBuildersTest, DriveTextNeverOverrunsItsItem) {
  // 24 characters fit with their terminator; longer texts are cut to them.
  for (size_t length : {24, 25, 40}) {
    const Result<ItemID> drive = ItemIDDrive(std::string(length, 'x'));
    ASSERT_TRUE(drive.ok()) << drive.error().message();
    const ItemID& item = *drive;
    EXPECT_EQ(ToHex(item.Size), "1C 00");
    ASSERT_EQ(item.Data.size(), 26u);
    EXPECT_EQ(item.Data[0], 0x2F);
    EXPECT_EQ(std::string(item.Data.begin() + 1, item.Data.end() - 1), std::string(24, 'x'));
    EXPECT_EQ(item.Data[25], 0);
  }
}

}  // namespace
}  // namespace kvln::mslnk
