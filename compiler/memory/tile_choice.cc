/*
 * Takes a schedule's occupancy of one address range and lifetime as separate per-tile lists that a
 * planner can then change.
 */
#include "compiler/memory/tile_choice.h"

namespace trelm {

OccupiedIntervalsByTile take_occupied_intervals(const Schedule& schedule, std::uint64_t live_from,
                                                std::uint64_t live_until, std::uint32_t base, std::uint32_t limit) {
  return schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, live_from, live_until, base, limit)
      .lists();
}

}  // namespace trelm
