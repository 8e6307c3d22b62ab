// Placement mirrored into a second occupied-interval list of the same tile.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/memory_arena.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/memory/mirrored_placement.h"
#include "support/defect.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;

// allocate_mirrored finds room using only the placing list's intervals and then records the block
// in both lists. Adjacent intervals merge, as [0x1000, 0x1040) plus 0x20 giving [0x1000, 0x1060)
// shows.
TEST(MirroredPlacement, ThePlacingListDecidesAndBothSeeTheBlock) {
  struct Case {
    const char* name;
    OccupiedIntervals list;
    OccupiedIntervals mirror;
    std::uint32_t size;
    MemoryArena arena;
    std::optional<std::uint32_t> address;  // none: the allocator's error
    OccupiedIntervals list_after;
    OccupiedIntervals mirror_after;
  };
  // Both arenas cover [0x1000, 0x1100). The high arena places top-down: a 0x20 block lands at
  // 0x1100 - 0x20 = 0x10E0.
  const MemoryArena low = MemoryArena::low(0x1000, 0x1100);
  const MemoryArena high = MemoryArena::high(0x1000, 0x1100);
  const Case cases[] = {
      {"beside the list's data", {{0x1000, 0x1040}}, {}, 0x20, low, 0x1040, {{0x1000, 0x1060}}, {{0x1040, 0x1060}}},
      {"the mirror's data does not block", {}, {{0x1000, 0x1100}}, 0x20, low, 0x1000, {{0x1000, 0x1020}},
       {{0x1000, 0x1100}}},
      {"top down in a high arena", {}, {{0x1000, 0x1010}}, 0x20, high, 0x10E0, {{0x10E0, 0x1100}},
       {{0x1000, 0x1010}, {0x10E0, 0x1100}}},
      {"an arena filled exactly", {{0x1000, 0x10E0}}, {}, 0x20, low, 0x10E0, {{0x1000, 0x1100}},
       {{0x10E0, 0x1100}}},
      {"no room leaves the mirror as it was", {{0x1000, 0x10F0}}, {{0x1000, 0x1010}}, 0x20, low, std::nullopt,
       {{0x1000, 0x10F0}}, {{0x1000, 0x1010}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OccupiedIntervals list = c.list;
    OccupiedIntervals mirror = c.mirror;
    // The arena is passed as a one-element span, with an alignment of 32.
    const Result<std::uint32_t> address = allocate_mirrored(list, mirror, c.size, {&c.arena, 1}, 32);
    if (c.address) {
      ASSERT_TRUE(address.has_value()) << error_text(address.error());
      EXPECT_EQ(*address, *c.address);
    } else {
      // On failure neither list is touched: the mirror keeps its earlier interval.
      EXPECT_FALSE(address.has_value());
    }
    EXPECT_EQ(list, c.list_after);
    EXPECT_EQ(mirror, c.mirror_after);
  }

  OccupiedIntervals one;
  const MemoryArena arena = MemoryArena::low(0x1000, 0x1100);
  // Passing one list as both the list and the mirror throws a Defect rather than returning an
  // error.
  EXPECT_THROW(static_cast<void>(allocate_mirrored(one, one, 0x20, {&arena, 1}, 32)), Defect);
}

}  // namespace
}  // namespace trelm
