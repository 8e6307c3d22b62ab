#include "compiler/rowwise/row_shard_choice.h"

#include <algorithm>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/row_partition.h"
#include "compiler/memory/tile_choice.h"
#include "support/checked_arithmetic.h"

namespace trelm::rowwise {

namespace {

// Alignment of every simulated shard.
constexpr std::uint32_t SHARD_ALIGNMENT = 8;

// Free bytes inside the arenas over all tiles: no grid whose shards need more can fit, so absurd
// copy counts fail at once instead of after one placement per byte of memory. The arenas' union
// counts free memory once where arenas overlap.
std::uint64_t free_arena_bytes(const OccupiedIntervalsByTile& occupied, std::span<const MemoryArena> arenas) {
  const std::vector<MemoryArena> disjoint = arena_union(arenas);
  const std::uint64_t capacity = arena_bytes(disjoint);
  std::uint64_t free = 0;
  for (const OccupiedIntervals& list : occupied) {
    free = saturating_add(free, capacity - bytes_in_arenas(list, disjoint));
  }
  return free;
}

// Whether `copies` copies of a grid of `row_grid` shards fit, each copy on distinct tiles.
bool grid_fits(const OccupiedIntervalsByTile& occupied, std::uint16_t rows, std::uint16_t columns,
               std::uint16_t row_grid, std::size_t copies, std::span<const MemoryArena> arenas,
               std::uint64_t free_bytes, TileChooser& chooser) {
  const BalancedRows shards = BalancedRows::split(rows, row_grid);
  std::vector<std::uint32_t> shard_bytes;
  std::uint64_t copy_bytes = 0;
  for (std::uint16_t shard = 0; shard < row_grid; ++shard) {
    const std::uint32_t shard_rows = shards.rows(shard);
    const std::optional<std::uint32_t> elements = checked_mul<std::uint32_t>(shard_rows, columns);
    const std::optional<std::uint32_t> bytes = elements ? checked_mul<std::uint32_t>(*elements, 2) : std::nullopt;
    if (!bytes) {
      return false;
    }
    shard_bytes.push_back(*bytes);
    copy_bytes += *bytes;
  }
  if (saturating_mul<std::uint64_t>(copy_bytes, copies) > free_bytes) {
    return false;
  }

  OccupiedIntervalsByTile simulated = occupied;
  std::vector<bool> used(simulated.size());
  for (std::size_t copy = 0; copy < copies; ++copy) {
    std::fill(used.begin(), used.end(), false);
    for (const std::uint32_t bytes : shard_bytes) {
      const auto placed = chooser.place(simulated, bytes, arenas, SHARD_ALIGNMENT,
                                        [&used](std::uint16_t tile) { return !used[tile]; });
      if (!placed) {
        return false;
      }
      used[placed->tile] = true;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule, std::uint16_t rows,
                                                                        std::uint16_t columns,
                                                                        std::uint16_t maximum_rows,
                                                                        std::size_t copies,
                                                                        std::span<const MemoryArena> arenas) {
  if (rows == 0 || columns == 0 || maximum_rows == 0 || copies == 0 || arenas.empty()) {
    return std::nullopt;
  }
  // No planner could place into a schedule or arenas that these checks refuse.
  if (!check_caller_schedule(schedule) || !check_arenas(arenas)) {
    return std::nullopt;
  }
  // The copies become live after the phases appended so far and the one that produces them.
  const std::uint64_t phase = saturating_add<std::uint64_t>(schedule.phases.size(), 1);
  const MemoryArena window = arena_span(arenas);
  const OccupiedIntervalsByTile occupied =
      take_occupied_intervals(schedule, phase, LIVE_FOREVER, window.base, window.limit);
  const std::uint64_t free_bytes = free_arena_bytes(occupied, arenas);

  TileChooser chooser;
  std::uint16_t previous_grid = 0;
  for (std::uint16_t target_rows = std::min(maximum_rows, rows); target_rows >= 1; --target_rows) {
    const std::uint16_t row_grid = BalancedRows::in_blocks_of(rows, target_rows).parts;
    if (row_grid > schedule.tile_count) {
      break;  // smaller targets only give larger grids
    }
    if (row_grid == previous_grid) {
      continue;
    }
    previous_grid = row_grid;
    if (grid_fits(occupied, rows, columns, row_grid, copies, arenas, free_bytes, chooser)) {
      return BalancedRows::split(rows, row_grid).maximum_rows();
    }
  }
  return std::nullopt;
}

}  // namespace trelm::rowwise
