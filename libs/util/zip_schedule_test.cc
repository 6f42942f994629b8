#include "libs/util/zip_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/base/testing/zip_builder.h"

namespace kvln::unzip {
namespace {

constexpr AheadState kUnclaimed = AheadState::kUnclaimed;
constexpr AheadState kWritersTurn = AheadState::kWritersTurn;
constexpr AheadState kDecompressing = AheadState::kDecompressing;
constexpr AheadState kReady = AheadState::kReady;
constexpr AheadState kGaveUp = AheadState::kGaveUp;

TEST(AheadStateTest, Transitions) {
  struct Case {
    AheadState from;
    AheadEvent event;
    std::optional<AheadState> to;  // nothing: the event cannot happen there
  };
  const Case cases[] = {
      {kUnclaimed, AheadEvent::kClaimedAhead, kDecompressing},
      {kUnclaimed, AheadEvent::kTurnCame, kWritersTurn},
      {kUnclaimed, AheadEvent::kFinished, std::nullopt},
      {kUnclaimed, AheadEvent::kFailed, std::nullopt},
      // Its turn came first: no worker takes it any more.
      {kWritersTurn, AheadEvent::kClaimedAhead, std::nullopt},
      {kWritersTurn, AheadEvent::kTurnCame, std::nullopt},
      {kWritersTurn, AheadEvent::kFinished, std::nullopt},
      {kWritersTurn, AheadEvent::kFailed, std::nullopt},
      // The writer comes while a worker is at it: it waits for the worker.
      {kDecompressing, AheadEvent::kClaimedAhead, std::nullopt},
      {kDecompressing, AheadEvent::kTurnCame, kDecompressing},
      {kDecompressing, AheadEvent::kFinished, kReady},
      {kDecompressing, AheadEvent::kFailed, kGaveUp},
      {kReady, AheadEvent::kClaimedAhead, std::nullopt},
      {kReady, AheadEvent::kTurnCame, kReady},
      {kReady, AheadEvent::kFinished, std::nullopt},
      {kReady, AheadEvent::kFailed, std::nullopt},
      {kGaveUp, AheadEvent::kClaimedAhead, std::nullopt},
      {kGaveUp, AheadEvent::kTurnCame, kGaveUp},
      {kGaveUp, AheadEvent::kFinished, std::nullopt},
      {kGaveUp, AheadEvent::kFailed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "from " << static_cast<int>(c.from) << " on " << static_cast<int>(c.event));
    EXPECT_EQ(NextAheadState(c.from, c.event), c.to);
  }
}

TEST(AheadStateTest, WhatHoldsTheWriterUp) {
  struct Case {
    AheadState state;
    EntryKind kind;
    bool held;
  };
  const Case cases[] = {
      {kWritersTurn, EntryKind::kBuffered, false},   // from the buffers
      {kWritersTurn, EntryKind::kMapped, true},      // decompressed by the writer itself
      {kDecompressing, EntryKind::kBuffered, true},  // waits for the worker
      {kDecompressing, EntryKind::kMapped, true},
      {kGaveUp, EntryKind::kBuffered, true},  // the writer does it again
      {kReady, EntryKind::kMapped, false},    // only moved into place
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldsWriterUp(c.state, c.kind), c.held)
        << static_cast<int>(c.state) << " " << static_cast<int>(c.kind);
  }
}

TEST(RoomRuleTest, WorkAheadLeavesRoomForEveryEntryBeforeIt) {
  testing::ZipBuilder builder;
  builder.Add({.name = "a", .content = std::string(1, 'a')});             // one block
  builder.Add({.name = "d/", .external_attributes = testing::kUnixDir});  // none
  builder.Add({.name = "b", .content = std::string(4096, 'b')});          // one block
  builder.Add({.name = "c", .content = std::string(4097, 'c')});          // two blocks
  const std::string archive = builder.Finish();
  Result<zip::Reader> reader =
      zip::Reader::Open(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::vector<EntryKind> kinds;
  for (const zip::Entry& entry : reader->entries()) kinds.push_back(KindOf(entry));

  const std::vector<uint64_t> room = RoomBefore(*reader, kinds);
  EXPECT_EQ(room, (std::vector<uint64_t>{0, 4096, 4096, 8192, 16384}));
  struct Case {
    size_t turn;
    size_t index;
    uint64_t needed;
  };
  const Case cases[] = {
      {0, 3, 16384 + kSpareRoom},  // every file up to and with c
      {2, 3, 12288 + kSpareRoom},  // b and c: a is written already
      {3, 3, 8192 + kSpareRoom},   // c alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoomNeededAhead(room, c.turn, c.index), c.needed) << c.turn << " " << c.index;
  }
}

}  // namespace
}  // namespace kvln::unzip
