// Self-checks of address-window partitioning.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compiler/memory/address_window.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "placement::tests"

namespace trelm::placement::tests {

// Aligned to 16, 65 bytes end at 0x1050, past the 64-byte window ending at 0x1040. The first sweep
// places nothing, so the error must name tile 1.
TRELM_SELF_CHECK(oversized_indivisible_operation_is_rejected) {
  const std::vector<WindowRequirement> requirements = {{1, {65}}};
  const Result<WindowPasses> passes = partition_address_window(requirements, 2, 0x1000, 0x1040, 16);
  CHECK(!passes.has_value(), "a 65-byte operation was placed in a 64-byte window");
  const std::string text = fmt::format("{}", passes.error());
  CHECK(text.find("tile 1") != std::string::npos, "the error does not name the tile: {}", text);
}

// The window is 0x60 bytes. On tile 0, {40, 24} ends at 0x1050 and 64 more would reach 0x1090, so
// position 1 is deferred. On tile 1, 96 fills the window exactly and {} fits, giving passes {0, 2,
// 3} then {1}.
TRELM_SELF_CHECK(window_partitioning_is_per_tile_and_preserves_every_operation) {
  const std::vector<WindowRequirement> requirements = {{0, {40, 24}}, {0, {64}}, {1, {96}}, {1, {}}};
  const WindowPasses passes = UNWRAP(partition_address_window(requirements, 2, 0x1000, 0x1060, 16));
  CHECK_EQ(passes.size(), 2u);
  std::vector<std::size_t> placed;
  for (const std::vector<std::size_t>& pass : passes) {
    placed.insert(placed.end(), pass.begin(), pass.end());
  }
  // Passes interleave positions, so they are sorted before comparing.
  std::ranges::sort(placed);
  CHECK_EQ(placed, (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace trelm::placement::tests
