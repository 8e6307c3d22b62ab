// The whole-graph compile driver: a tensor graph in, a schedule out. It is the
// only producer of layouts; its memory plan is the first-fit planner's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/graph.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "support/debug_format.h"

namespace trelm {

struct CompilerOptions {
  std::uint16_t tile_count = 64;  // tiles 0 to tile_count - 1
  // The half-open part of each tile's exchange window that holds landing buffers.
  std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;
  // Where tensors live, in search order; the default leaves out the interleaved region.
  std::vector<MemoryArena> data_arenas = {
      MemoryArena::high(EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES, TRELM21_INTERLEAVED_MEMORY_BASE),
      MemoryArena::low(TRELM21_INTERLEAVED_MEMORY_LIMIT, 0xE0000),
  };

  bool operator==(const CompilerOptions&) const = default;
};

// Compiles `graph` for `options.tile_count` tiles: layouts, an exchange phase
// per operation whose inputs must move, a compute phase per operation with one
// kernel command per output tile, first-fit memory and the peak SRAM per tile.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// A tensor spread evenly over as many tiles as it has started KiB, at least
// one and at most `tile_count`; the sharding is a label only.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// The bytes of the tensor that each tile of the layout holds, rounded up.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// The kernel operation name of an operation kind.
std::string_view operation_name(const OpKind& kind);

// Kernels on tensors of 96 elements or more run on all six workers.
std::uint8_t worker_count(const Tensor& tensor);

}  // namespace trelm

template <>
struct fmt::formatter<trelm::CompilerOptions> : trelm::DebugFormatSpec {
  auto format(const trelm::CompilerOptions& options, fmt::format_context& context) const {
    return trelm::debug_struct(context.out(), "CompilerOptions")
        .field("tile_count", options.tile_count)
        .field("exchange_base", options.exchange_base)
        .field("exchange_limit", options.exchange_limit)
        .field("data_arenas", options.data_arenas)
        .finish();
  }
};
