#include "compiler/core/memory_arena.h"

#include "support/debug_format.h"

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
