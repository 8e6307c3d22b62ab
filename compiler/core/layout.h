// Layouts: how the compile driver spreads a graph tensor over tiles, and the
// rule by which it chooses one. The schedule of a compiled graph keeps one
// layout per tensor; the first-fit planner sizes each tensor's homes from it.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/ids.h"
#include "support/debug_format_spec.h"

namespace trelm {

struct Tensor;

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// How one graph tensor is spread over tiles; only the compile driver makes layouts.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // in shard order
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;       // bytes

  bool operator==(const Layout&) const = default;
};

// A tensor spread evenly over as many tiles as it has started KiB, at least
// one and at most `tile_count`; the sharding is a label only.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// The bytes of the tensor that each tile of the layout holds, rounded up.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

}  // namespace trelm

template <>
struct fmt::formatter<trelm::Sharding> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::Sharding sharding, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Layout> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Layout& layout, fmt::format_context& context) const;
};
