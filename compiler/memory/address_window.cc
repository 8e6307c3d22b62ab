/*
 * Splits per-tile buffer requirements into passes in which each tile's buffers fit side by side in
 * [base, limit), and provides the checked power-of-two rounding. After validating its inputs,
 * partition_address_window repeats a first-fit sweep over the still-pending requirement positions
 * in their original order. Each sweep resets every tile's cursor to base, places what fits and
 * defers the rest, and the placed positions become one pass. Because each sweep keeps the order it
 * was given, every pass is ascending. The partition fails when a sweep places nothing.
 */
#include "compiler/memory/address_window.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm::placement {

// Adds alignment - 1, then clears the low bits: 40 to 16 gives 55 & ~15 = 48, and 48 stays 48
// because 63 & ~15 = 48.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  TRELM_ASSERT(std::has_single_bit(alignment), "align_up to {}, not a power of two", alignment);
  // The sum is checked, so a value near the top of 32 bits asserts instead of wrapping to a small
  // result.
  const std::optional<std::uint32_t> sum = checked_add(value, alignment - 1);
  TRELM_ASSERT(sum.has_value(), "align_up of {} to {} does not fit 32 bits", value, alignment);
  return *sum & ~(alignment - 1);
}

Result<WindowPasses> partition_address_window(std::span<const WindowRequirement> requirements,
                                              std::uint16_t tile_count, std::uint32_t base, std::uint32_t limit,
                                              std::uint32_t alignment) {
  // A zero tile count, an empty window or a requirement on a tile beyond the count fails before
  // any pass is built. An empty requirement list passes this check and yields no passes.
  const bool valid = tile_count != 0 && base < limit && std::has_single_bit(alignment) &&
                     std::ranges::all_of(requirements, [tile_count](const WindowRequirement& requirement) {
                       return requirement.tile < tile_count;
                     });
  if (!valid) {
    return memory_error("invalid per-tile address-window requirements");
  }

  WindowPasses passes;
  // Positions start as 0..n-1, and each sweep appends to placed and deferred in the order it
  // visits, so every pass stays ascending.
  std::vector<std::size_t> pending(requirements.size());
  for (std::size_t position = 0; position < pending.size(); ++position) {
    pending[position] = position;
  }
  // The end of the buffers placed so far in the current pass, per tile.
  std::vector<std::uint32_t> cursors(tile_count, base);
  while (!pending.empty()) {
    // Every pass gets the whole window again, so all cursors restart at base.
    std::ranges::fill(cursors, base);
    std::vector<std::size_t> placed;
    std::vector<std::size_t> deferred;
    for (const std::size_t position : pending) {
      const WindowRequirement& requirement = requirements[position];
      // Cursors never pass limit, so a requirement with no regions always fits in the first sweep
      // that sees it.
      std::uint32_t end = cursors[requirement.tile];
      // Regions are laid back to back, each end rounded up. With base 0x1000, regions {40, 24} and
      // alignment 16, the end goes 0x1028 → 0x1030, then 0x1048 → 0x1050.
      for (const std::uint32_t region : requirement.regions) {
        // A sum or a rounding beyond 32 bits must not wrap to a small address that seems to fit.
        const std::optional<std::uint32_t> sum = checked_add(end, region);
        const std::optional<std::uint32_t> rounded = sum ? checked_align_up(*sum, alignment) : std::nullopt;
        if (!rounded) {
          return memory_error("address-window allocation overflow");
        }
        end = *rounded;
      }
      // A deferred requirement does not block later ones on the same tile; first fit keeps trying
      // the rest.
      if (end <= limit) {
        cursors[requirement.tile] = end;
        placed.push_back(position);
      } else {
        deferred.push_back(position);
      }
    }
    // Nothing was placed, so every pending requirement was tried against an empty window. No later
    // pass starts from a different state, so this would repeat forever; the error names the first
    // deferred requirement's tile.
    if (placed.empty()) {
      return memory_error("one operation requires more than {} bytes in tile {} address window", limit - base,
                          requirements[deferred.front()].tile);
    }
    passes.push_back(std::move(placed));
    pending = std::move(deferred);
  }
  return passes;
}

}  // namespace trelm::placement

fmt::format_context::iterator fmt::formatter<trelm::placement::WindowRequirement>::format(
    const trelm::placement::WindowRequirement& requirement, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "WindowRequirement")
      .field("tile", requirement.tile)
      .field("regions", requirement.regions)
      .finish();
}
