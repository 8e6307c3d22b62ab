/*
 * Appends a child schedule to a parent by moving every phase-based value of the child past the
 * parent's phases, then moving its contents over. Allocations are shifted first and compute op
 * identifiers second, both before the parent is touched, so an overflow returns with the parent
 * unchanged. Peak SRAM merges per tile, keeping the larger value.
 */
#include "compiler/core/schedule_composition.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Moves one allocation's lifetime and staging phase `base` phases later.
Result<void> shift_allocation(Allocation& allocation, std::uint64_t base) {
  // A resident allocation has no starting phase to move, and one live forever has no end to move.
  if (!allocation.is_resident()) {
    const auto live_from = checked_add(allocation.live_from, base);
    if (!live_from) {
      return graph_error("allocation phase overflow");
    }
    allocation.live_from = *live_from;
  }
  if (!allocation.is_live_forever()) {
    const auto live_until = checked_add(allocation.live_until, base);
    if (!live_until) {
      return graph_error("allocation phase overflow");
    }
    allocation.live_until = *live_until;
  }
  if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
    const auto phase = checked_add(staging->phase, base);
    if (!phase) {
      return graph_error("staging phase overflow");
    }
    staging->phase = *phase;
  }
  return {};
}

}  // namespace

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  TRELM_ASSERT(&parent != &child, "a schedule cannot be appended to itself");
  if (parent.tile_count != child.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  // A parent with 5 phases moves the child's phase 0 to 5 and an allocation live from 2 to 7.
  const std::uint64_t base = parent.phases.size();

  Result<void> shifted = child.allocations.with_mutable_values([&](std::vector<Allocation>& values) -> Result<void> {
    for (Allocation& allocation : values) {
      // The first failure ends the loop, leaving the allocations before it shifted and the rest
      // not.
      if (auto result = shift_allocation(allocation, base); !result) {
        return result;
      }
    }
    return {};
  });
  if (!shifted) {
    return shifted;
  }
  for (Phase& phase : child.phases) {
    if (Phase::Compute* compute = phase.as_compute()) {
      const auto op = checked_add(compute->op.value, base);
      if (!op) {
        return graph_error("operation ID overflow");
      }
      compute->op = OpId{*op};
    }
  }

  parent.allocations.append(child.allocations);
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  // The moved-from phases are cleared, so the child holds no phases afterwards.
  child.phases.clear();
  for (const auto& [tile, peak] : child.peak_sram) {
    // A tile new to the parent is inserted; a tile in both keeps the larger peak, such as 140 from
    // 100 and 140.
    auto [entry, inserted] = parent.peak_sram.try_emplace(tile, peak);
    if (!inserted) {
      entry->second = std::max(entry->second, peak);
    }
  }
  return {};
}

}  // namespace trelm
