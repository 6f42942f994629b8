#include "libs/platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kvln {
namespace {

TEST(ByteBufferTest, GrowsAndKeepsContent) {
  ByteBuffer buffer;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 977), 'x');
    ASSERT_TRUE(buffer.Append(piece).ok());
    expected += piece;
  }
  EXPECT_TRUE(buffer.view() == expected);
  EXPECT_GE(buffer.capacity(), buffer.size());
}

TEST(ByteBufferTest, RoomThenCommitAppendsInPlace) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(10).ok());
  Result<uint8_t*> room = buffer.Room(4);
  ASSERT_TRUE(room.ok());
  std::memcpy(*room, "abcd", 4);
  buffer.Commit(3);
  EXPECT_EQ(buffer.view(), "abc");
  ByteBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.view(), "abc");
  EXPECT_EQ(buffer.size(), 0u);
}

// A large block is touched ahead on another thread while it fills: the
// content must come out exactly as written, also after the block has grown
// (and moved) while that thread was still at work.
TEST(ByteBufferTest, LargeBlockFillsAndGrowsIntact) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(size_t{96} << 20).ok());
  std::string piece(size_t{1} << 20, '\0');
  const size_t pieces = 130;  // past the reservation: grows on the way
  for (size_t i = 0; i < pieces; ++i) {
    for (size_t j = 0; j < piece.size(); j += 4096) piece[j] = static_cast<char>(i + j / 4096);
    ASSERT_TRUE(buffer.Append(piece).ok()) << i;
  }
  ASSERT_EQ(buffer.size(), pieces * piece.size());
  for (size_t i = 0; i < pieces; ++i) {
    for (size_t j = 0; j < piece.size(); j += 4096) {
      ASSERT_EQ(buffer.data()[i * piece.size() + j], static_cast<uint8_t>(i + j / 4096)) << i;
      ASSERT_EQ(buffer.data()[i * piece.size() + j + 1], 0) << i;
    }
  }
}

TEST(ByteBufferTest, ImpossibleReservationIsAnError) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Append("kept").ok());
  Error err = buffer.Reserve(SIZE_MAX / 2);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("out of memory"), std::string::npos) << err.message();
  EXPECT_EQ(buffer.view(), "kept");
  EXPECT_FALSE(buffer.Room(SIZE_MAX - 2).ok());
}

}  // namespace
}  // namespace kvln
