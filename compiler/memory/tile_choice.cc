#include "compiler/memory/tile_choice.h"

#include <algorithm>

#include "support/defect.h"

namespace trelm {

MemoryArena data_window(std::span<const MemoryArena> arenas) {
  TRELM_ASSERT(!arenas.empty(), "data window of no arena");
  return MemoryArena::low(std::ranges::min(arenas, {}, &MemoryArena::base).base,
                          std::ranges::max(arenas, {}, &MemoryArena::limit).limit);
}

OccupiedIntervalsByTile take_occupied_intervals(const Schedule& schedule, std::uint64_t live_from,
                                                std::uint64_t live_until, std::uint32_t base, std::uint32_t limit) {
  const auto answer = schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, live_from, live_until,
                                                                      base, limit);
  OccupiedIntervalsByTile occupied(schedule.tile_count);
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    occupied[tile].assign(answer[tile].begin(), answer[tile].end());
  }
  return occupied;
}

std::uint64_t occupied_bytes_in_arenas(std::span<const OccupiedInterval> occupied,
                                       std::span<const MemoryArena> arenas) {
  std::uint64_t total = 0;
  for (const auto& [start, end] : occupied) {
    for (const MemoryArena& arena : arenas) {
      const std::uint32_t overlap_start = std::max(start, arena.base);
      const std::uint32_t overlap_end = std::min(end, arena.limit);
      if (overlap_start < overlap_end) {
        total += overlap_end - overlap_start;
      }
    }
  }
  return total;
}

}  // namespace trelm
