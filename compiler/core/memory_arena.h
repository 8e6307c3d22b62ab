// Memory arenas: byte ranges of tile memory, the same on every tile, in which
// planners place data. The compile driver's first-fit planner searches every
// arena upwards; the free-region allocators honour the placement.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "support/debug_format.h"

namespace trelm {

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

}  // namespace trelm

template <>
struct fmt::formatter<trelm::MemoryPlacement> : trelm::DebugFormatSpec {
  auto format(trelm::MemoryPlacement placement, fmt::format_context& context) const {
    return fmt::format_to(context.out(), "{}", placement == trelm::MemoryPlacement::Low ? "Low" : "High");
  }
};

// `MemoryArena { base: 360448, limit: 524288, placement: High }`.
template <>
struct fmt::formatter<trelm::MemoryArena> : trelm::DebugFormatSpec {
  auto format(const trelm::MemoryArena& arena, fmt::format_context& context) const {
    return trelm::debug_struct(context.out(), "MemoryArena")
        .field("base", arena.base)
        .field("limit", arena.limit)
        .field("placement", arena.placement)
        .finish();
  }
};
