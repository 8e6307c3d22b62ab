// Self-checks of the allocation store's occupancy query and the lowering index's live-home resolution.
#include <cstdint>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_index.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {

TRELM_SELF_CHECK(appended_resident_occupancy_excludes_dead_transients) {
  // The schedule has one phase. On tile 2 a transient lives only over phase 0, [0, 1), and a
  // resident lives forever; the remaining tiles are empty.
  Schedule schedule{
      .layouts = {},
      .phases = {Phase::exchange_phase()},
      .allocations = AllocationStore(std::vector<Allocation>{
          // A transient that dies at phase 1.
          {TensorId{1}, 2, 0xB0000, 0x1000, 0, 1, AllocationKind::home()},
          // A resident.
          {TensorId{2}, 2, 0xC0000, 0x1000, 0, LIVE_FOREVER, AllocationKind::home()},
      }),
      .tile_count = 4,
      .peak_sram = {},
  };
  const OccupancyByTile occupied = schedule.allocations.occupied_intervals_by_tile(
      4, schedule.phases.size(), LIVE_FOREVER, 0xA0000, 0xE8000);
  // One interval list is expected for each of the four tiles, the empty ones included.
  CHECK_EQ(occupied.size(), 4u);
  const OccupiedIntervals tile_two(occupied[2].begin(), occupied[2].end());
  bool resident_occupied = false;
  for (const auto& [start, end] : tile_two) {
    // An interval may be merged with neighbours, so the resident counts as occupied when an
    // interval contains all of [0xC0000, 0xC1000), not only when it matches exactly.
    resident_occupied = resident_occupied || (start <= 0xC0000 && end >= 0xC1000);
    // Each interval must lie wholly before or wholly after the transient's bytes [0xB0000,
    // 0xB1000).
    CHECK(end <= 0xB0000 || start >= 0xB1000, "the dead transient's bytes are still occupied: {:?}",
          debug(tile_two));
  }
  CHECK(resident_occupied, "the resident is not occupied: {:?}", debug(tile_two));
}

TRELM_SELF_CHECK(phase_address_resolution_rejects_ambiguous_live_homes) {
  // Both homes of tensor 0 on tile 0 are live over phase 0 at different addresses, so no single
  // address is correct.
  const std::vector<Allocation> allocations = {
      {TensorId{0}, 0, 0x60000, 4, 0, 1, AllocationKind::home()},
      {TensorId{0}, 0, 0x68000, 4, 0, 1, AllocationKind::home()},
  };
  const AllocationIndex index(allocations);
  const Result<std::uint32_t> address = index.home_address_at(TensorId{0}, 0, 0);
  // `value_or(0)` serves only to fill the message when resolution wrongly succeeds.
  CHECK(!address.has_value(), "two live homes at different addresses resolved to 0x{:x}", address.value_or(0));
}

}  // namespace trelm::tests
