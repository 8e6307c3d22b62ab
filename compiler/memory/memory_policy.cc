/*
 * Builds tile-memory policies: a contiguous one from a single window, or a Trelm21 one whose
 * arenas come from named regions. trelm21 first checks the bounds and that each order list is
 * non-empty without repeats. It then maps each region through Trelm21MemoryRegion::arena, using
 * High for the resident list and Low for the transient list, and only then runs validate on the
 * result. Policy equality and the region formatter sit beside these builders.
 */
#include "compiler/memory/memory_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "compiler/core/planner_input.h"
#include "support/shared_value.h"

namespace trelm {

// OrdinaryLow ignores `placement` and always fills top-down; the other two regions take the
// caller's placement.
MemoryArena Trelm21MemoryRegion::arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                       MemoryPlacement placement) const {
  switch (name) {
    case Name::OrdinaryLow:
      return MemoryArena::high(ordinary_low_base, TRELM21_INTERLEAVED_MEMORY_BASE);
    case Name::Interleaved:
      return MemoryArena{TRELM21_INTERLEAVED_MEMORY_BASE, TRELM21_INTERLEAVED_MEMORY_LIMIT, placement};
    case Name::OrdinaryHigh:
      return MemoryArena{TRELM21_INTERLEAVED_MEMORY_LIMIT, data_limit, placement};
  }
  // Reached only when `name` holds a value outside the three enumerators.
  TRELM_DEFECT("unknown Trelm21 memory region {}", static_cast<int>(name));
}

bool unique_trelm21_regions(std::span<const Trelm21MemoryRegion> regions) {
  if (regions.empty()) {
    return false;
  }
  // Compares each entry with every earlier one; an empty list was already refused above.
  for (std::size_t position = 0; position < regions.size(); ++position) {
    const std::span<const Trelm21MemoryRegion> earlier = regions.first(position);
    if (std::ranges::find(earlier, regions[position]) != earlier.end()) {
      return false;
    }
  }
  return true;
}

MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy policy;
  // Both lists name the same window, resident data filling from the top and transient data from
  // the bottom.
  policy.resident = {MemoryArena::high(base, limit)};
  policy.transient = {MemoryArena::low(base, limit)};
  return policy;
}

Result<MemoryPolicy> MemoryPolicy::trelm21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                           std::span<const Trelm21MemoryRegion> resident_order,
                                           std::span<const Trelm21MemoryRegion> transient_order) {
  // Checked before any arena is built, because arena() checks nothing: a data limit at or below
  // the interleaved limit would otherwise give OrdinaryHigh an empty or inverted arena.
  const bool valid = ordinary_low_base < TRELM21_INTERLEAVED_MEMORY_BASE &&
                     data_limit > TRELM21_INTERLEAVED_MEMORY_LIMIT && data_limit <= TRELM21_MAX_DATA_LIMIT &&
                     unique_trelm21_regions(resident_order) && unique_trelm21_regions(transient_order);
  if (!valid) {
    return memory_error("invalid allocatable TRELM21 SRAM bounds");
  }
  MemoryPolicy policy;
  for (const Trelm21MemoryRegion region : resident_order) {
    policy.resident.push_back(region.arena(ordinary_low_base, data_limit, MemoryPlacement::High));
  }
  for (const Trelm21MemoryRegion region : transient_order) {
    policy.transient.push_back(region.arena(ordinary_low_base, data_limit, MemoryPlacement::Low));
  }
  // The built lists must still pass validate, whose error is returned here.
  TRELM_TRY(policy.validate());
  return policy;
}

Result<void> MemoryPolicy::validate() const {
  const auto proper = [](const MemoryArena& arena) { return arena.base < arena.limit; };
  if (resident.empty() || transient.empty() || !std::ranges::all_of(resident, proper) ||
      !std::ranges::all_of(transient, proper)) {
    return memory_error("invalid tile-memory policy");
  }
  TRELM_TRY(check_arenas(resident));
  return check_arenas(transient);
}

bool MemoryPolicy::operator==(const MemoryPolicy& other) const {
  // Projections compare by content through shared_values_equal; sessions by their own equality.
  return resident == other.resident && transient == other.transient &&
         resident_tile_assignment == other.resident_tile_assignment &&
         shared_values_equal(projected_resident_bytes, other.projected_resident_bytes) &&
         resident_placement_session == other.resident_placement_session;
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::Trelm21MemoryRegion>::format(
    const trelm::Trelm21MemoryRegion& region, fmt::format_context& context) const {
  using Name = trelm::Trelm21MemoryRegion::Name;
  // Any name other than the first two prints as OrdinaryHigh.
  const char* text = region.name == Name::OrdinaryLow    ? "OrdinaryLow"
                     : region.name == Name::Interleaved ? "Interleaved"
                                                        : "OrdinaryHigh";
  return fmt::format_to(context.out(), "{}", text);
}
