// Staging in the exchange window: the window-end boundary for aligned and unaligned ends, the line
// between an exhausted window and an overflowing address, and per-tile cursors.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/memory_map.h"
#include "compiler/memory/staging_window.h"
#include "support/defect.h"

namespace trelm {
namespace {

using Refusal = StagingWindow::Refusal;

constexpr std::uint32_t BASE = EXCHANGE_WINDOW_BASE;  // 0x50000
constexpr std::uint32_t END = EXCHANGE_WINDOW_END;    // 0x58000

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
    EXPECT_EQ(window.fits(c.tile, c.bytes), c.address.has_value());
    if (c.staged.empty()) {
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
    EXPECT_EQ(window.remaining(c.tile), END - c.cursor_after);
  }
}

TEST(StagingWindowTest, ReservingAPieceThatDoesNotFitIsADefect) {
  StagingWindow window;
  EXPECT_EQ(window.reserve_fitting(7, 0x8000), BASE);
  EXPECT_THROW((void)window.reserve_fitting(7, 1), Defect);
}

}  // namespace
}  // namespace trelm
