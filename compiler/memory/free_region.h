// Free-region allocators: where a new block of tile memory fits beside the
// data already there.
//
// Planners that add data to a parent schedule read its memory as one
// occupied-interval list per tile and place each block with
// allocate_from_occupied_arenas, which fills a Low arena bottom-up and a High
// arena top-down and enters the block into the list, so that the next block on
// that tile avoids it. Every search is one pass over one tile's list. The
// lifetime-aware searches read an allocation list instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/occupied_intervals.h"
#include "support/debug_format.h"

namespace trelm {

// One search window of tile memory: [base, limit), a power-of-two alignment of every returned
// address, and which end is filled first.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;

  bool operator==(const MemoryConstraint&) const = default;
};

// Places `size` bytes in the first of `arenas` that holds them (each arena searched as its own
// window with its own placement and the call's alignment) and enters the block into `occupied`,
// a tile's list in any order. The list is left normalised once the arguments pass their tests.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas, std::uint32_t alignment);

// The single-window form: places `size` bytes inside the constraint's window and enters the block
// into `occupied`. A zero size or an alignment that is not a power of two is the caller's defect.
Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint);

// The address the constraint's search finds in a normalised list, or none; changes nothing. A zero
// size or an alignment that is not a power of two is the caller's defect.
std::optional<std::uint32_t> find_unoccupied_address(std::span<const OccupiedInterval> occupied, std::uint32_t size,
                                                     const MemoryConstraint& constraint);

// Enters [first, second) into the list after every range with a smaller start and normalises it.
void insert_occupied_interval(OccupiedIntervals& occupied, OccupiedInterval interval);

// A window address for `size` bytes on `tile` during [live_from, live_until) beside every
// allocation of that tile whose lifetime overlaps the request.
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                                       const MemoryConstraint& constraint);

// As find_free_region, over an ordered arena list with the arenas' own placements.
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::uint64_t live_from,
                                                 std::uint64_t live_until, std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment);

// The full-scan occupancy of tiles 0 to tile_count - 1 inside [base, limit) during
// [live_from, live_until): the reference of the allocation store's indexed query. An overlapping
// allocation on a tile at or above tile_count is a defect.
OccupiedIntervalsByTile occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                   std::uint16_t tile_count, std::uint64_t live_from,
                                                   std::uint64_t live_until, std::uint32_t base,
                                                   std::uint32_t limit);

}  // namespace trelm

// `MemoryConstraint { base: 327680, limit: 344064, alignment: 32, placement: High }`.
template <>
struct fmt::formatter<trelm::MemoryConstraint> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::MemoryConstraint& constraint,
                                       fmt::format_context& context) const;
};
