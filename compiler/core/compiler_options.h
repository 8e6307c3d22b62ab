// The options of the whole-graph compile driver: how many tiles, where
// exchange landing buffers go and in which arenas tensors live. The driver
// checks them; its first-fit planner reads them.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "support/debug_format_spec.h"

namespace trelm {

struct CompilerOptions {
  std::uint16_t tile_count = 64;  // tiles 0 to tile_count - 1
  // The half-open part of each tile's exchange window that holds landing buffers.
  std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = EXCHANGE_WINDOW_END;
  // Where tensors live, in search order; the default leaves out the interleaved region.
  std::vector<MemoryArena> data_arenas = {
      MemoryArena::high(EXCHANGE_WINDOW_END, TRELM21_INTERLEAVED_MEMORY_BASE),
      MemoryArena::low(TRELM21_INTERLEAVED_MEMORY_LIMIT, 0xE0000),
  };

  bool operator==(const CompilerOptions&) const = default;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::CompilerOptions> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::CompilerOptions& options, fmt::format_context& context) const;
};
