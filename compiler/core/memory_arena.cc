/*
 * Arithmetic over lists of memory arenas: the one range spanning them, the bytes of a range inside
 * them, their total size, and their union as disjoint ranges. The union is built through the
 * occupied-interval normaliser, and the byte counts clip each range with clip_to_arena.
 */
#include "compiler/core/memory_arena.h"

#include <algorithm>

#include "support/debug_format.h"

namespace trelm {

MemoryArena arena_span(std::span<const MemoryArena> arenas) {
  if (arenas.empty()) {
    return MemoryArena{};
  }
  // The smallest base and the largest limit are taken separately, so they may come from different
  // arenas, and any gap between arenas lies inside the span.
  return MemoryArena::low(std::ranges::min(arenas, {}, &MemoryArena::base).base,
                          std::ranges::max(arenas, {}, &MemoryArena::limit).limit);
}

std::uint64_t bytes_in_arenas(std::uint32_t start, std::uint32_t end, std::span<const MemoryArena> arenas) {
  std::uint64_t bytes = 0;
  for (const MemoryArena& arena : arenas) {
    // Each arena is clipped on its own, so bytes where arenas overlap are counted once per arena.
    if (const std::optional<OccupiedInterval> inside = clip_to_arena(start, end, arena)) {
      bytes += inside->second - inside->first;
    }
  }
  return bytes;
}

std::uint64_t bytes_in_arenas(std::span<const OccupiedInterval> ranges, std::span<const MemoryArena> arenas) {
  std::uint64_t bytes = 0;
  for (const auto& [start, end] : ranges) {
    bytes += bytes_in_arenas(start, end, arenas);
  }
  return bytes;
}

std::uint64_t arena_bytes(std::span<const MemoryArena> arenas) {
  std::uint64_t bytes = 0;
  for (const MemoryArena& arena : arenas) {
    // Empty and inverted arenas are skipped, so the unsigned subtraction cannot wrap.
    if (arena.base < arena.limit) {
      bytes += arena.limit - arena.base;
    }
  }
  return bytes;
}

std::vector<MemoryArena> arena_union(std::span<const MemoryArena> arenas) {
  OccupiedIntervals ranges;
  for (const MemoryArena& arena : arenas) {
    if (arena.base < arena.limit) {
      ranges.emplace_back(arena.base, arena.limit);
    }
  }
  // Sorting and merging joins overlapping and touching ranges: [0, 10), [5, 20) and [20, 30)
  // become [0, 30).
  normalize_occupied_intervals(ranges);
  std::vector<MemoryArena> disjoint;
  disjoint.reserve(ranges.size());
  for (const auto& [base, limit] : ranges) {
    // Every merged range is placed low, whatever placement the input arenas had.
    disjoint.push_back(MemoryArena::low(base, limit));
  }
  return disjoint;
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::MemoryPlacement>::format(trelm::MemoryPlacement placement,
                                                                             fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", placement == trelm::MemoryPlacement::Low ? "Low" : "High");
}

fmt::format_context::iterator fmt::formatter<trelm::MemoryArena>::format(const trelm::MemoryArena& arena,
                                                                         fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "MemoryArena")
      .field("base", arena.base)
      .field("limit", arena.limit)
      .field("placement", arena.placement)
      .finish();
}
