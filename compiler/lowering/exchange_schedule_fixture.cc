/*
 * Builds a single-exchange-phase schedule from a transfer list and invents the allocations that
 * phase needs, so tests can lower hand-written transfers.
 */
#include "compiler/lowering/exchange_schedule_fixture.h"

#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

namespace trelm::tests {

Schedule exchange_schedule(std::vector<Transfer> transfers) {
  // (tensor, tile, is a staging buffer) of every allocation made so far.
  std::set<std::tuple<TensorId, std::uint16_t, bool>> made;
  std::vector<Allocation> allocations;
  for (const Transfer& transfer : transfers) {
    // emplace reports true only for a new key, so each location gets one allocation; the bool
    // keeps a tile's Home and its staging buffer apart.
    if (made.emplace(transfer.tensor, transfer.source_tile, false).second) {
      allocations.push_back(
          Allocation{transfer.tensor, transfer.source_tile, 0x62000, transfer.bytes, 0, 1, AllocationKind::home()});
    }
    // A transfer carrying its own landing address needs no staging buffer.
    if (!transfer.staging_address && made.emplace(transfer.tensor, transfer.destination_tile, true).second) {
      allocations.push_back(Allocation{transfer.tensor, transfer.destination_tile, 0x52000, transfer.bytes, 0, 1,
                                       AllocationKind::exchange_staging(0)});
    }
  }
  Schedule schedule;
  schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  schedule.allocations = AllocationStore(std::move(allocations));
  schedule.tile_count = 16;
  return schedule;
}

}  // namespace trelm::tests
