// Staging in the exchange window and bump placement: the window-end and data-limit boundaries, exact
// fits, the line between an exhausted window and an overflowing address, and per-tile cursors.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/memory_map.h"
#include "compiler/memory/bump_placer.h"
#include "compiler/memory/staging_window.h"
#include "support/defect.h"
#include "tests/memory_test_support.h"

namespace trelm {
namespace {

using testing::memory_message;
using Refusal = StagingWindow::Refusal;

constexpr std::uint32_t BASE = EXCHANGE_WINDOW_BASE;  // 0x50000
constexpr std::uint32_t END = EXCHANGE_WINDOW_END;    // 0x58000

// Each case stages its pieces, then probes one tile. A refused probe leaves that tile's cursor
// where it was.
TEST(StagingWindowTest, StagesUpToTheWindowEndAndRefusesBeyondIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> staged;  // (tile, bytes) staged before the probe
    std::uint16_t tile;
    std::uint32_t bytes;
    std::optional<std::uint32_t> address;  // none: refused
    std::optional<Refusal> refusal;
    std::uint32_t cursor_after;
  };
  const std::vector<Case> cases = {
      {"a whole window ends exactly at the end", {}, 0, 0x8000, BASE, {}, END},
      {"one byte more than the window", {}, 0, 0x8001, {}, Refusal::Exhausted, BASE},
      {"the next piece starts aligned", {{0, 0x11}}, 0, 0x20, BASE + 0x20, {}, BASE + 0x40},
      {"an aligned end exactly at the end", {{0, 0x11}}, 0, 0x7FE0, BASE + 0x20, {}, END},
      {"an unaligned end rounded up to the end", {{0, 0x11}}, 0, 0x7FD1, BASE + 0x20, {}, END},
      {"an unaligned end one byte past the end", {{0, 0x11}}, 0, 0x7FE1, {}, Refusal::Exhausted, BASE + 0x20},
      {"a full window takes no further byte", {{0, 0x8000}}, 0, 1, {}, Refusal::Exhausted, END},
      {"other tiles keep their own cursors", {{3, 0x8000}, {1, 0x40}}, 2, 0x8000, BASE, {}, END},
      {"an end that rounds up within 32 bits is exhausted", {}, 0, 0xFFFFFFE0 - BASE, {}, Refusal::Exhausted,
       BASE},
      {"an end that rounds up past 32 bits overflows", {}, 0, 0xFFFFFFE1 - BASE, {}, Refusal::AddressOverflow,
       BASE},
      {"a sum past 32 bits overflows", {{0, 0x20}}, 0, 0xFFFFFFFF, {}, Refusal::AddressOverflow, BASE + 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagingWindow window;
    for (const auto& [tile, bytes] : c.staged) {
      ASSERT_TRUE(window.reserve(tile, bytes).has_value());
    }
    // fits must agree with what reserve then does.
    EXPECT_EQ(window.fits(c.tile, c.bytes), c.address.has_value());
    if (c.staged.empty()) {
      // holds judges a size against an empty window, so it is checked only when nothing was
      // staged.
      EXPECT_EQ(StagingWindow::holds(c.bytes), c.address.has_value());
    }
    const auto reserved = window.reserve(c.tile, c.bytes);
    if (c.address) {
      ASSERT_TRUE(reserved.has_value());
      EXPECT_EQ(*reserved, *c.address);
    } else {
      ASSERT_FALSE(reserved.has_value());
      EXPECT_EQ(reserved.error(), *c.refusal);
    }
    EXPECT_EQ(window.cursor(c.tile), c.cursor_after);
    // remaining is END minus the cursor, for example 0 after an exact fill.
    EXPECT_EQ(window.remaining(c.tile), END - c.cursor_after);
  }
}

// reserve_fitting returns the address of a piece that fits. Tile 7 is full after 0x8000 bytes, so
// one more byte throws.
TEST(StagingWindowTest, ReservingAPieceThatDoesNotFitIsADefect) {
  StagingWindow window;
  EXPECT_EQ(window.reserve_fitting(7, 0x8000), BASE);
  EXPECT_THROW((void)window.reserve_fitting(7, 1), Defect);
}

TEST(BumpPlacerTest, PlacesUpwardAndReportsTheFirstExhaustedTile) {
  struct Placement {
    std::uint16_t tile;
    std::uint32_t bytes;
    std::uint32_t alignment;
    std::optional<std::uint32_t> address;  // none: the placement leaves 32 bits
  };
  struct Case {
    const char* name;
    std::uint16_t tile_count;
    std::uint32_t base;
    std::vector<Placement> placements;
    std::uint32_t limit;
    std::string limit_message;
  };
  // In the lowest-tile case, the cursors end at 0x1200, 0x1101 and 0x1100 for tiles 2, 1 and 0.
  // Against limit 0x1100, tiles 1 and 2 both exceed it, and tile 1, the lowest, is named. In the
  // aligned case, 3 bytes leave 0x1003, alignment 8 moves the next piece to 0x1008, and the final
  // byte ends at 0x1011, equal to the limit.
  const std::vector<Case> cases = {
      {"an arena filled exactly", 1, 0x1000, {{0, 0x800, 1, 0x1000}, {0, 0x800, 1, 0x1800}}, 0x2000, "ok"},
      {"one byte past the limit",
       1,
       0x1000,
       {{0, 0x800, 1, 0x1000}, {0, 0x800, 1, 0x1800}},
       0x1FFF,
       "blocks exhausts tile 0: 0x2000 exceeds 0x1fff"},
      {"the lowest exhausted tile is named",
       3,
       0x1000,
       {{2, 0x200, 1, 0x1000}, {1, 0x101, 1, 0x1000}, {0, 0x100, 1, 0x1000}},
       0x1100,
       "blocks exhausts tile 1: 0x1101 exceeds 0x1100"},
      {"aligned placements skip to the boundary",
       1,
       0x1000,
       {{0, 3, 8, 0x1000}, {0, 8, 8, 0x1008}, {0, 1, 1, 0x1010}},
       0x1011,
       "ok"},
      {"the last byte of 32 bits, then overflow",
       1,
       0xFFFFFFF0,
       {{0, 0xF, 1, 0xFFFFFFF0}, {0, 1, 1, {}}, {0, 0, 8, {}}},
       0xFFFFFFFF,
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every tile's cursor starts at base. In the last case 0xF bytes end at 0xFFFFFFFF; one more
    // byte would end at 2^32, and zero bytes aligned to 8 round past 32 bits, so both yield none.
    BumpPlacer placer(c.tile_count, c.base);
    for (const Placement& placement : c.placements) {
      const std::uint32_t before = placer.cursor(placement.tile);
      EXPECT_EQ(placer.place(placement.tile, placement.bytes, placement.alignment), placement.address);
      if (!placement.address) {
        // A refused placement leaves the cursor unchanged.
        EXPECT_EQ(placer.cursor(placement.tile), before);
      }
    }
    // memory_message gives "ok" when check_limit finds no tile past the limit.
    EXPECT_EQ(memory_message(placer.check_limit(c.limit, "blocks")), c.limit_message);
  }
  // Tile 2 is out of range for two tiles, so place throws Defect. This call uses the default
  // alignment.
  BumpPlacer placer(2, 0x1000);
  EXPECT_THROW((void)placer.place(2, 1), Defect);
}

}  // namespace
}  // namespace trelm
