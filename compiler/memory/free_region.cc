#include "compiler/memory/free_region.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {

namespace {

// The lowest aligned address at or above `cursor` whose block ends at or below `top`. A cursor that
// cannot be rounded up within 32 bits has no candidate: it must not wrap to a low address.
std::optional<std::uint32_t> aligned_fit_above(std::uint32_t cursor, std::uint32_t size, std::uint32_t alignment,
                                               std::uint32_t top) {
  const std::optional<std::uint32_t> candidate = checked_align_up(cursor, alignment);
  if (!candidate) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> end = checked_add(*candidate, size);
  if (!end || *end > top) {
    return std::nullopt;
  }
  return candidate;
}

// The highest aligned address whose block ends at or below `cursor` and starts at or above `bottom`.
std::optional<std::uint32_t> aligned_fit_below(std::uint32_t cursor, std::uint32_t size, std::uint32_t alignment,
                                               std::uint32_t bottom) {
  if (size > cursor) {
    return std::nullopt;
  }
  const std::uint32_t candidate = (cursor - size) & ~(alignment - 1);
  if (candidate < bottom) {
    return std::nullopt;
  }
  return candidate;
}

// The lowest aligned address in the lowest gap of the window that holds the block. The cursor sits
// at the base or at the end of the busy range below it; only the candidate is rounded.
std::optional<std::uint32_t> search_bottom_up(std::span<const OccupiedInterval> occupied, std::uint32_t size,
                                              const MemoryConstraint& window) {
  std::uint32_t cursor = window.base;
  for (const OccupiedInterval& interval : occupied) {
    if (interval.first >= window.limit) {
      break;  // sorted by start: nothing further lies inside the window
    }
    const std::optional<OccupiedInterval> busy =
        clip_to_arena(interval.first, interval.second, MemoryArena::low(window.base, window.limit));
    if (!busy) {
      continue;
    }
    if (cursor < busy->first) {
      if (const auto address = aligned_fit_above(cursor, size, window.alignment, busy->first)) {
        return address;
      }
    }
    cursor = std::max(cursor, busy->second);
  }
  return aligned_fit_above(cursor, size, window.alignment, window.limit);
}

// The highest aligned address in the highest gap of the window that holds the block; relies on the
// list being sorted and merged, so that walking it backwards meets the busy ranges from the top down.
std::optional<std::uint32_t> search_top_down(std::span<const OccupiedInterval> occupied, std::uint32_t size,
                                             const MemoryConstraint& window) {
  std::uint32_t cursor = window.limit;
  for (auto interval = occupied.rbegin(); interval != occupied.rend(); ++interval) {
    const std::optional<OccupiedInterval> busy =
        clip_to_arena(interval->first, interval->second, MemoryArena::low(window.base, window.limit));
    if (!busy) {
      continue;
    }
    if (busy->second < cursor) {
      if (const auto address = aligned_fit_below(cursor, size, window.alignment, busy->second)) {
        return address;
      }
    }
    cursor = std::min(cursor, busy->first);
  }
  return aligned_fit_below(cursor, size, window.alignment, window.base);
}

std::optional<std::uint32_t> search(std::span<const OccupiedInterval> occupied, std::uint32_t size,
                                    const MemoryConstraint& window) {
  return window.placement == MemoryPlacement::Low ? search_bottom_up(occupied, size, window)
                                                  : search_top_down(occupied, size, window);
}

// Whether the allocation's lifetime meets the request span [live_from, live_until), as the allocation
// store's query decides it: an empty or inverted request span meets nothing; an allocation ending where
// the request starts does not count, so dead storage is reused.
bool live_during(const Allocation& allocation, std::uint64_t live_from, std::uint64_t live_until) {
  return live_from < live_until && allocation.live_from < live_until && live_from < allocation.live_until;
}

// The normalised occupancy inside [base, limit) of the allocations on `tile` live during the request span.
OccupiedIntervals occupied_on_tile(std::span<const Allocation> allocations, std::uint16_t tile,
                                   std::uint64_t live_from, std::uint64_t live_until, std::uint32_t base,
                                   std::uint32_t limit) {
  const MemoryArena window = MemoryArena::low(base, limit);
  OccupiedIntervals occupied;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile || !live_during(allocation, live_from, live_until)) {
      continue;
    }
    if (const auto busy = clip_to_arena(allocation.address, allocation.saturating_end(), window)) {
      occupied.push_back(*busy);
    }
  }
  normalize_occupied_intervals(occupied);
  return occupied;
}

}  // namespace

std::optional<std::uint32_t> find_unoccupied_address(std::span<const OccupiedInterval> occupied, std::uint32_t size,
                                                     const MemoryConstraint& constraint) {
  TRELM_ASSERT(size != 0, "free-region search for 0 bytes");
  TRELM_ASSERT(std::has_single_bit(constraint.alignment), "free-region search with alignment {}, not a power of two",
               constraint.alignment);
  return search(occupied, size, constraint);
}

void insert_occupied_interval(OccupiedIntervals& occupied, OccupiedInterval interval) {
  const auto position = std::find_if(occupied.begin(), occupied.end(), [&interval](const OccupiedInterval& other) {
    return other.first >= interval.first;
  });
  occupied.insert(position, interval);
  normalize_occupied_intervals(occupied);
}

Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  TRELM_ASSERT(size != 0, "occupied-list allocation of 0 bytes");
  TRELM_ASSERT(std::has_single_bit(constraint.alignment),
               "occupied-list allocation with alignment {}, not a power of two", constraint.alignment);
  normalize_occupied_intervals(occupied);
  const std::optional<std::uint32_t> address = search(occupied, size, constraint);
  if (!address) {
    return memory_error("no {}-byte region in SRAM arena", size);
  }
  // The search only returns blocks that end at or below the window's limit.
  insert_occupied_interval(occupied, {*address, *address + size});
  return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas, std::uint32_t alignment) {
  const bool valid = size != 0 && !arenas.empty() && std::has_single_bit(alignment) &&
                     std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; });
  if (!valid) {
    return memory_error("invalid SRAM arena allocation");
  }
  normalize_occupied_intervals(occupied);
  for (const MemoryArena& arena : arenas) {
    const std::optional<std::uint32_t> address =
        search(occupied, size, MemoryConstraint{arena.base, arena.limit, alignment, arena.placement});
    if (!address) {
      continue;
    }
    const std::optional<std::uint32_t> end = checked_add(*address, size);
    if (!end) {
      return memory_error("SRAM arena allocation overflow");
    }
    insert_occupied_interval(occupied, {*address, *end});
    return *address;
  }
  return memory_error("no arena can hold a {}-byte SRAM allocation", size);
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                                       const MemoryConstraint& constraint) {
  const bool valid = size != 0 && live_from < live_until && std::has_single_bit(constraint.alignment) &&
                     constraint.base < constraint.limit && size <= constraint.limit - constraint.base;
  if (!valid) {
    return memory_error("invalid allocation constraint");
  }
  const OccupiedIntervals occupied =
      occupied_on_tile(allocations, tile, live_from, live_until, constraint.base, constraint.limit);
  if (const std::optional<std::uint32_t> address = search(occupied, size, constraint)) {
    return *address;
  }

  // The gaps of the window, for the report only.
  std::uint64_t free_bytes = 0;
  std::uint64_t largest_gap = 0;
  std::uint32_t cursor = constraint.base;
  const auto count_gap = [&](std::uint32_t gap_start, std::uint32_t gap_end) {
    if (gap_start < gap_end) {
      free_bytes += gap_end - gap_start;
      largest_gap = std::max<std::uint64_t>(largest_gap, gap_end - gap_start);
    }
  };
  for (const OccupiedInterval& busy : occupied) {
    count_gap(cursor, busy.first);
    cursor = std::max(cursor, busy.second);
  }
  count_gap(cursor, constraint.limit);
  const std::uint64_t window_bytes = constraint.limit - constraint.base;
  const std::uint64_t live_bytes = window_bytes > free_bytes ? window_bytes - free_bytes : 0;
  return memory_error("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap", size,
                      tile, constraint.base, constraint.limit, live_bytes, largest_gap);
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::uint64_t live_from,
                                                 std::uint64_t live_until, std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment) {
  if (arenas.empty()) {
    return memory_error("allocation requires an SRAM arena");
  }
  const MemoryArena span = arena_span(arenas);
  OccupiedIntervals occupied = occupied_on_tile(allocations, tile, live_from, live_until, span.base, span.limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment);
}

OccupiedIntervalsByTile occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                   std::uint16_t tile_count, std::uint64_t live_from,
                                                   std::uint64_t live_until, std::uint32_t base,
                                                   std::uint32_t limit) {
  const MemoryArena window = MemoryArena::low(base, limit);
  OccupiedIntervalsByTile occupied(tile_count);
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (!live_during(allocation, live_from, live_until)) {
      continue;
    }
    TRELM_ASSERT(allocation.tile < tile_count,
                 "allocation {} lies on tile {}, outside the {} tiles of an occupancy query", position,
                 allocation.tile, tile_count);
    if (const auto busy = clip_to_arena(allocation.address, allocation.saturating_end(), window)) {
      occupied[allocation.tile].push_back(*busy);
    }
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::MemoryConstraint>::format(
    const trelm::MemoryConstraint& constraint, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "MemoryConstraint")
      .field("base", constraint.base)
      .field("limit", constraint.limit)
      .field("alignment", constraint.alignment)
      .field("placement", constraint.placement)
      .finish();
}
