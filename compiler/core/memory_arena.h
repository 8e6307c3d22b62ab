// Memory arenas: byte ranges of tile memory, the same on every tile, in which
// planners place data. The compile driver's first-fit planner searches every
// arena upwards; the free-region allocators honour the placement. Beside them,
// the arithmetic planners share over arena lists: their span, the union, and
// the bytes of a range that lie inside.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/occupied_intervals.h"
#include "support/checked_arithmetic.h"
#include "support/debug_format_spec.h"
#include "support/defect.h"

namespace trelm {

// `value` rounded up to a multiple of `alignment` (any non-zero alignment). A
// zero alignment or a result beyond 32 bits is the caller's defect: round
// caller-supplied sizes with checked_align_up instead.
inline std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  TRELM_ASSERT(alignment != 0, "align_u32 of {} to alignment 0", value);
  const std::optional<std::uint32_t> aligned = checked_align_up(value, alignment);
  TRELM_ASSERT(aligned.has_value(), "align_u32 of {} to {} does not fit 32 bits", value, alignment);
  return *aligned;
}

// Which end of an arena the free-region allocators fill first.
enum class MemoryPlacement : std::uint8_t { Low, High };

// The half-open byte range [base, limit) of tile memory.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  MemoryPlacement placement = MemoryPlacement::Low;

  static constexpr MemoryArena low(std::uint32_t base, std::uint32_t limit) {
    return MemoryArena{base, limit, MemoryPlacement::Low};
  }
  static constexpr MemoryArena high(std::uint32_t base, std::uint32_t limit) {
    return MemoryArena{base, limit, MemoryPlacement::High};
  }
  constexpr MemoryArena with_placement(MemoryPlacement new_placement) const {
    return MemoryArena{base, limit, new_placement};
  }

  bool operator==(const MemoryArena&) const = default;
};

// [smallest base, largest limit) of the arenas, placed low: the one byte range that holds every
// placement into them. The empty range [0, 0) for no arena.
MemoryArena arena_span(std::span<const MemoryArena> arenas);

// The part of [start, end) inside the arena; none when the two do not meet. Inline: the allocation
// index clips every range of an occupancy answer with it.
inline std::optional<OccupiedInterval> clip_to_arena(std::uint32_t start, std::uint32_t end,
                                                     const MemoryArena& arena) {
  const std::uint32_t low = std::max(start, arena.base);
  const std::uint32_t high = std::min(end, arena.limit);
  if (low >= high) {
    return std::nullopt;
  }
  return OccupiedInterval{low, high};
}

// The bytes of [start, end) inside the arenas, counted once for every arena the range meets:
// once in all when the arenas are disjoint (see arena_union).
std::uint64_t bytes_in_arenas(std::uint32_t start, std::uint32_t end, std::span<const MemoryArena> arenas);
// The same, summed over the ranges of a list.
std::uint64_t bytes_in_arenas(std::span<const OccupiedInterval> ranges, std::span<const MemoryArena> arenas);

// The bytes of the arenas, each counted whole; an empty or inverted arena counts none.
std::uint64_t arena_bytes(std::span<const MemoryArena> arenas);

// The bytes the arenas cover as sorted, disjoint ranges placed low, so that overlapping arenas count
// once; empty arenas drop out and touching ones join.
std::vector<MemoryArena> arena_union(std::span<const MemoryArena> arenas);

}  // namespace trelm

template <>
struct fmt::formatter<trelm::MemoryPlacement> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::MemoryPlacement placement, fmt::format_context& context) const;
};

// `MemoryArena { base: 360448, limit: 524288, placement: High }`.
template <>
struct fmt::formatter<trelm::MemoryArena> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::MemoryArena& arena, fmt::format_context& context) const;
};
