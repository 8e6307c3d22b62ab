/*
 * Chooses how a graph tensor spreads over tiles and how many of its bytes each tile then holds.
 * choose_layout sizes the tile list from the tensor's byte count and picks a sharding label from
 * its kind and rank; local_bytes divides the same byte count over a layout's tiles. Both read the
 * byte count through tensor_bytes, which treats a count beyond 64 bits as a defect.
 */
#include "compiler/core/layout.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "compiler/core/graph.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {

namespace {

// A tile holds up to this many bytes of one tensor before the tensor spreads to another tile.
constexpr std::uint64_t BYTES_PER_USEFUL_TILE = 1024;
constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;

std::uint64_t tensor_bytes(const Tensor& tensor) {
  const std::optional<std::uint64_t> bytes = tensor.checked_bytes();
  TRELM_ASSERT(bytes.has_value(), "tensor {} has more bytes than a machine word holds", tensor.name);
  return *bytes;
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  // std::clamp needs its upper bound at least its lower bound of 1, so a zero tile count must stop
  // here.
  TRELM_ASSERT(tile_count != 0, "choosing a layout for tensor {} on no tiles", tensor.name);
  const std::uint64_t bytes = tensor_bytes(tensor);
  // One tile per started KiB, kept within [1, tile_count]: 2500 bytes gives 2 + 1 = 3 tiles, or 2
  // when tile_count is 2; an empty tensor gives 0, which clamps to 1.
  const std::uint64_t useful = std::clamp<std::uint64_t>(
      bytes / BYTES_PER_USEFUL_TILE + (bytes % BYTES_PER_USEFUL_TILE != 0 ? 1 : 0), 1, tile_count);

  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.reserve(useful);
  // The tiles are always the lowest-numbered ones, 0 up to useful - 1, in shard order.
  for (std::uint64_t tile = 0; tile < useful; ++tile) {
    layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  const std::size_t rank = tensor.shape.size();
  // A rank-2 weight is tested before the general rank-2 case, so it gets Columns rather than Rows;
  // ranks 0 and 1 fall through to Replicated.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank >= 3) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = LAYOUT_ALIGNMENT;
  return layout;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::uint64_t tiles = layout.tiles.size();
  TRELM_ASSERT(tiles != 0, "layout of tensor {} has no tiles", tensor.name);
  const std::uint64_t bytes = tensor_bytes(tensor);
  // Ceiling division: 2500 bytes over 3 tiles is 833 remainder 1, so each tile holds 834.
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::Sharding>::format(trelm::Sharding sharding,
                                                                      fmt::format_context& context) const {
  // The initial name stands for any value outside the enumerators.
  const char* name = "Replicated";
  switch (sharding) {
    case trelm::Sharding::Replicated: name = "Replicated"; break;
    case trelm::Sharding::Rows: name = "Rows"; break;
    case trelm::Sharding::Columns: name = "Columns"; break;
    case trelm::Sharding::Heads: name = "Heads"; break;
  }
  return fmt::format_to(context.out(), "{}", name);
}

fmt::format_context::iterator fmt::formatter<trelm::Layout>::format(const trelm::Layout& layout,
                                                                    fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "Layout")
      .field("tensor", layout.tensor)
      .field("tiles", layout.tiles)
      .field("sharding", layout.sharding)
      .field("alignment", layout.alignment)
      .finish();
}
