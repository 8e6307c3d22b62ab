// Tile choice for new data: which tile of a schedule takes a block of bytes
// when the block may go to any of several tiles.
//
// The row-shard choice, GeLU outputs that leave a full tile, reblocking
// destinations and attention's gathered row shards place a block on the
// candidate tile whose memory, after the placement, holds the fewest occupied
// bytes inside the arenas, the lower tile among equals. Each candidate is tried
// on a copy of its occupied list, so a failed or losing attempt changes
// nothing; the copies live in two buffers that the chooser keeps between calls,
// so trying every tile of a large schedule allocates no memory once the buffers
// have grown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "compiler/core/memory_arena.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/free_region.h"
#include "support/defect.h"

namespace trelm {

// The schedule's occupancy of [base, limit) during [live_from, live_until), as one list per tile
// that the caller may change: planners take it once per call and enter every placement into it.
OccupiedIntervalsByTile take_occupied_intervals(const Schedule& schedule, std::uint64_t live_from,
                                                std::uint64_t live_until, std::uint32_t base, std::uint32_t limit);

struct TilePlacement {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  bool operator==(const TilePlacement&) const = default;
};

class TileChooser {
public:
  // Places `bytes` with `alignment` over `arenas` on the tile t < occupied.size() for which
  // `is_candidate(t)` holds and whose copied list takes the block with the smallest
  // (occupied bytes after the placement, t); that tile's list then holds the placement. None, with
  // every list unchanged, when no candidate takes the block.
  template <class IsCandidate>
  std::optional<TilePlacement> place(OccupiedIntervalsByTile& occupied, std::uint32_t bytes,
                                     std::span<const MemoryArena> arenas, std::uint32_t alignment,
                                     IsCandidate&& is_candidate) {
    std::optional<TilePlacement> best;
    std::uint64_t best_bytes = 0;
    for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
      TRELM_ASSERT(tile <= UINT16_MAX, "occupied lists for {} tiles", occupied.size());
      const auto candidate = static_cast<std::uint16_t>(tile);
      if (!is_candidate(candidate)) {
        continue;
      }
      scratch_.assign(occupied[tile].begin(), occupied[tile].end());
      const Result<std::uint32_t> address = allocate_from_occupied_arenas(scratch_, bytes, arenas, alignment);
      if (!address) {
        continue;
      }
      const std::uint64_t candidate_bytes = bytes_in_arenas(scratch_, arenas);
      // Tiles are visited in ascending order, so a strict comparison keeps the lower tile of equals.
      if (!best || candidate_bytes < best_bytes) {
        best = TilePlacement{candidate, *address};
        best_bytes = candidate_bytes;
        std::swap(scratch_, best_list_);
      }
    }
    if (best) {
      std::swap(occupied[best->tile], best_list_);
    }
    return best;
  }

private:
  OccupiedIntervals scratch_;
  OccupiedIntervals best_list_;
};

}  // namespace trelm
