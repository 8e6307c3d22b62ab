// Address-window partitioning: splitting operations whose buffers must share
// a small per-tile window (an exchange window, for instance) into successive
// passes in which every tile's buffers fit side by side.
//
// The FP16-input multiplies describe the staging of each left block on its
// tile as one requirement and build one group of phases per pass; the
// partition places nothing, it only groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "support/debug_format.h"

namespace trelm::placement {

// One operation: the tile whose window holds its buffers and the buffers' byte sizes, in layout order.
struct WindowRequirement {
  std::uint16_t tile = 0;
  std::vector<std::uint32_t> regions;

  bool operator==(const WindowRequirement&) const = default;
};

// Passes of requirement positions, ascending within each pass; every position lies in exactly one pass.
using WindowPasses = std::vector<std::vector<std::size_t>>;

// Packs the requirements first fit, in order, into passes over the window [base, limit) of each
// tile: within a pass a tile's buffers follow one another, each end rounded up to the alignment.
Result<WindowPasses> partition_address_window(std::span<const WindowRequirement> requirements,
                                              std::uint16_t tile_count, std::uint32_t base, std::uint32_t limit,
                                              std::uint32_t alignment);

// `value` rounded up to a multiple of the power-of-two `alignment`. A result beyond 32 bits or an
// alignment that is not a power of two is the caller's defect.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

}  // namespace trelm::placement

// `WindowRequirement { tile: 1, regions: [40, 24] }`.
template <>
struct fmt::formatter<trelm::placement::WindowRequirement> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::placement::WindowRequirement& requirement,
                                       fmt::format_context& context) const;
};
