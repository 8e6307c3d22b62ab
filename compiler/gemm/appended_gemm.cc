#include "compiler/gemm/appended_gemm.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/checked_size.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/tensor_on_tile.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/resident_rotation.h"
#include "compiler/memory/free_region.h"
#include "compiler/memory/mirrored_placement.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"
#include "support/events.h"

namespace trelm {
namespace {

// Every relocated block starts on a 32-byte boundary.
constexpr std::uint32_t RELOCATION_ALIGNMENT = 32;

// One block to re-address: its tensor, tile and standalone address, and the bytes it reserves.
struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool resident = false;  // weight blocks: live for the whole program once joined
};

// Left and output blocks reserve at least two bytes per element (an FP8 left block is later written
// from FP16 input), and their true size where elements are wider (F32).
Result<std::uint32_t> reserved_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  return checked_bytes({block.rows, block.columns, element_bytes}, "appended GEMM block");
}

// The largest Home of every tensor on every tile of the plan.
std::unordered_map<TensorOnTile, std::uint32_t, TensorOnTileHash> home_bytes(const BlockedGemmPlan& plan) {
  std::unordered_map<TensorOnTile, std::uint32_t, TensorOnTileHash> bytes;
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home()) {
      std::uint32_t& largest = bytes[TensorOnTile{allocation.tensor, allocation.tile}];
      largest = std::max(largest, allocation.size);
    }
  }
  return bytes;
}

// A block reserves what its configuration gives it, and never less than its home in the plan holds:
// a configuration of narrower elements than the plan's must not let a moved home overlap its neighbour.
Result<std::vector<Region>> relocation_regions(const BlockedGemmPlan& plan, const GemmDataType& data_type) {
  const auto homes = home_bytes(plan);
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  const auto add = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element_bytes,
                       bool resident) -> Result<void> {
    for (const BlockPlacement& block : blocks) {
      TRELM_TRY_ASSIGN(const std::uint32_t reserved, reserved_bytes(block, element_bytes));
      const auto home = homes.find(TensorOnTile{block.tensor, block.tile});
      const std::uint32_t size = home == homes.end() ? reserved : std::max(reserved, home->second);
      regions.push_back(Region{block.tensor, block.tile, block.address, size, resident});
    }
    return {};
  };
  TRELM_TRY(add(plan.left, std::max<std::uint32_t>(2, data_type.input_element_bytes()), false));
  TRELM_TRY(add(plan.output, std::max<std::uint32_t>(2, data_type.output_element_bytes()), false));
  TRELM_TRY(add(plan.right, data_type.weight_element_bytes(), true));
  // Largest first; equal sizes keep their list order.
  std::stable_sort(regions.begin(), regions.end(),
                   [](const Region& a, const Region& b) { return a.size > b.size; });
  return regions;
}

// Whether [start, end) meets a range of a normalised list.
template <class Intervals>
bool meets(const Intervals& intervals, std::uint32_t start, std::uint32_t end) {
  // Normalised ranges are disjoint and sorted, so their ends ascend too.
  const auto after = std::partition_point(intervals.begin(), intervals.end(),
                                          [&](const OccupiedInterval& range) { return range.second <= start; });
  return after != intervals.end() && after->first < end;
}

// The plan's own data that keeps its address: homes of tensors that are no block.
bool is_scratch(const Allocation& allocation, const std::unordered_map<TensorId, std::size_t>& movable) {
  return allocation.kind.is_home() && !movable.contains(allocation.tensor) &&
         allocation.address < allocation.saturating_end();
}

// The scratch keeps its address whatever the rotation (accumulators at the interleaved base,
// expanded weights behind them), possibly outside every arena: it must miss what the parent keeps
// live once the multiply starts.
Result<void> check_scratch_against_parent(const Schedule& parent, std::span<const Allocation> plan_allocations,
                                          const std::unordered_map<TensorId, std::size_t>& movable) {
  std::optional<std::uint32_t> low;
  std::uint32_t high = 0;
  for (const Allocation& allocation : plan_allocations) {
    if (is_scratch(allocation, movable)) {
      low = std::min(low.value_or(allocation.address), allocation.address);
      high = std::max(high, allocation.saturating_end());
    }
  }
  if (!low) {
    return {};
  }
  const auto live = parent.allocations.occupied_intervals_by_tile(parent.tile_count, parent.phases.size(),
                                                                   LIVE_FOREVER, *low, high);
  for (const Allocation& allocation : plan_allocations) {
    if (!is_scratch(allocation, movable)) {
      continue;
    }
    TRELM_ASSERT(allocation.tile < parent.tile_count, "plan allocation {:?} lies outside the {} tiles", allocation,
                 parent.tile_count);
    if (meets(live[allocation.tile], allocation.address, allocation.saturating_end())) {
      return memory_error("appended GEMM scratch overlaps live data on tile {}", allocation.tile);
    }
  }
  return {};
}

// The new address of every allocation of the plan, all computed before any is changed.
Result<std::vector<std::uint32_t>> relocated_addresses(std::span<const Allocation> allocations,
                                                       const std::vector<Region>& regions,
                                                       const std::vector<std::uint32_t>& placed,
                                                       const std::unordered_map<TensorId, std::size_t>& region_of,
                                                       const std::vector<std::vector<std::size_t>>& regions_by_tile,
                                                       std::uint32_t data_base) {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(allocations.size());
  for (const Allocation& allocation : allocations) {
    std::uint32_t address = allocation.address;
    if (const AllocationKind::HomeAlias* alias = allocation.kind.alias()) {
      // An alias keeps its offset inside its relocated source on the same tile.
      if (const auto found = region_of.find(alias->source); found != region_of.end()) {
        const Region& source = regions[found->second];
        if (source.tile != allocation.tile) {
          return memory_error("GEMM alias tensor {} references relocated source tensor {} on another tile",
                              allocation.tensor, alias->source);
        }
        if (allocation.address < source.address) {
          return memory_error("GEMM alias precedes its source allocation");
        }
        const std::optional<std::uint32_t> moved =
            checked_add(placed[found->second], allocation.address - source.address);
        if (!moved) {
          return memory_error("GEMM alias relocation overflow");
        }
        address = *moved;
      }
    } else if (const auto found = region_of.find(allocation.tensor);
               allocation.kind.is_home() && found != region_of.end()) {
      // A block's home moves with the block and its aliases wherever it lies, whatever data window
      // the configuration names.
      address = placed[found->second];
    } else if (allocation.kind.is_home() && allocation.address >= data_base) {
      // Other data that lies wholly inside a block on its tile moves with the block.
      const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
      for (const std::size_t index : checked_at(regions_by_tile, allocation.tile)) {
        const Region& region = regions[index];
        if (region.address <= allocation.address && end <= std::uint64_t{region.address} + region.size) {
          // Inside the placed range, which ends within 32 bits.
          address = placed[index] + (allocation.address - region.address);
          break;
        }
      }
    }
    addresses.push_back(address);
  }
  return addresses;
}

// Every tile the caller's plan names lies within its schedule's tiles, which are the parent's.
Result<void> check_plan_tiles(const BlockedGemmPlan& plan) {
  const std::uint16_t tiles = plan.schedule.tile_count;
  for (const std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      TRELM_TRY(check_tile(block.tile, tiles, "a GEMM plan block"));
    }
  }
  return check_caller_schedule(plan.schedule);
}

// What every entry checks of the parent and the policy before it reads either: tiles within the
// parent's, and arenas in data memory clear of the exchange window, where the multiply stages its
// operands on every tile.
Result<void> check_parent_and_arenas(const Schedule& parent, const MemoryPolicy& memory) {
  TRELM_TRY(check_caller_schedule(parent));
  TRELM_TRY(check_arenas(memory.resident));
  return check_arenas(memory.transient);
}

// Relocation of a plan whose tiles, parent and arenas were checked.
Result<void> relocate_checked_plan(const Schedule& parent, BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                                   const MemoryPolicy& memory) {
  const std::uint16_t tiles = parent.tile_count;
  TRELM_TRY_ASSIGN(const std::vector<Region> regions, relocation_regions(plan, config.data_type));
  if (memory.resident.empty() && memory.transient.empty()) {
    return memory_error("appended GEMM requires at least one SRAM arena");
  }
  std::vector<MemoryArena> every_arena = memory.resident;
  every_arena.insert(every_arena.end(), memory.transient.begin(), memory.transient.end());
  const MemoryArena span = arena_span(every_arena);

  std::unordered_map<TensorId, std::size_t> region_of;
  std::vector<std::vector<std::size_t>> regions_by_tile(tiles);
  for (std::size_t index = 0; index < regions.size(); ++index) {
    TRELM_ASSERT(regions[index].tile < tiles, "GEMM block of tensor {} lies outside the {} tiles",
                 regions[index].tensor, tiles);
    region_of.emplace(regions[index].tensor, index);
    regions_by_tile[regions[index].tile].push_back(index);
  }
  const std::span<const Allocation> plan_allocations = plan.schedule.allocations.values();
  TRELM_TRY(check_scratch_against_parent(parent, plan_allocations, region_of));

  // Transient blocks live only after the parent's phases; weight blocks stay for the whole program
  // and must miss everything the parent ever holds.
  OccupiedIntervalsByTile current =
      parent.allocations.occupied_intervals_by_tile(tiles, parent.phases.size(), LIVE_FOREVER, span.base, span.limit)
          .lists();
  OccupiedIntervalsByTile all =
      parent.allocations.occupied_intervals_by_tile(tiles, 0, LIVE_FOREVER, span.base, span.limit).lists();
  for (const Allocation& allocation : plan_allocations) {
    if (!is_scratch(allocation, region_of)) {
      continue;
    }
    if (const std::optional<OccupiedInterval> inside =
            clip_to_arena(allocation.address, allocation.saturating_end(), span)) {
      checked_at(current, allocation.tile).push_back(*inside);
      checked_at(all, allocation.tile).push_back(*inside);
    }
  }
  merge_occupied_intervals(current);
  merge_occupied_intervals(all);

  std::vector<std::uint32_t> placed(regions.size(), 0);
  for (std::size_t index = 0; index < regions.size(); ++index) {
    const Region& region = regions[index];
    const std::vector<MemoryArena>& arenas = region.resident ? memory.resident : memory.transient;
    OccupiedIntervals& list = region.resident ? all[region.tile] : current[region.tile];
    OccupiedIntervals& other = region.resident ? current[region.tile] : all[region.tile];
    const Result<std::uint32_t> address = allocate_mirrored(list, other, region.size, arenas, RELOCATION_ALIGNMENT);
    if (!address) {
      return memory_error("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", region.size,
                          region.resident ? "resident" : "transient", region.tensor, region.tile,
                          address.error().display());
    }
    // The allocator already refuses a block that would end beyond 32 bits; this answer stays the
    // multiply's own should it ever return one.
    if (!checked_add(*address, region.size)) {
      return memory_error("appended GEMM allocation address overflow");
    }
    placed[index] = *address;
  }

  TRELM_TRY_ASSIGN(const std::vector<std::uint32_t> addresses,
                   relocated_addresses(plan_allocations, regions, placed, region_of, regions_by_tile,
                                       config.data_base));
  for (std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) {
      block.address = placed[region_of.at(block.tensor)];
    }
  }
  plan.schedule.allocations.with_mutable_values([&](std::vector<Allocation>& allocations) {
    for (std::size_t index = 0; index < allocations.size(); ++index) {
      allocations[index].address = addresses[index];
    }
  });
  return {};
}

}  // namespace

Result<void> relocate_appended_blocked_gemm(const Schedule& parent, BlockedGemmPlan& plan,
                                            const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  // Before any per-tile list is indexed by a plan tile.
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  TRELM_TRY(check_plan_tiles(plan));
  TRELM_TRY(check_parent_and_arenas(parent, memory));
  return relocate_checked_plan(parent, plan, config, memory);
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory) {
  if (config.tile_count != parent.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  TRELM_TRY_ASSIGN(BlockedGemmPlan plan, plan_blocked_gemm(config));
  // Once, not per rotation: a parent or policy that cannot hold any plan is no placement failure.
  TRELM_TRY(check_parent_and_arenas(parent, memory));
  TRELM_TRY_ASSIGN(const std::uint16_t preferred_rotation, resident_tile_rotation(parent, config, plan.right, memory));
  TRELM_TRY(rotate_gemm_plan_tiles(plan, preferred_rotation));

  std::optional<CompileError> last_error;
  for (std::uint16_t additional_rotation = 0; additional_rotation < parent.tile_count; ++additional_rotation) {
    if (additional_rotation != 0) {
      TRELM_TRY(rotate_gemm_plan_tiles(plan, 1));
    }
    // The plan is the planner's own, on the parent's tiles.
    Result<void> relocated = relocate_checked_plan(parent, plan, config, memory);
    if (relocated) {
      if (additional_rotation != 0) {
        TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "rotated GEMM placement to satisfy tile memory",
                    {"preferred_rotation", std::uint64_t{preferred_rotation}},
                    {"additional_rotation", std::uint64_t{additional_rotation}});
      }
      return plan;
    }
    last_error = std::move(relocated).error();
  }
  TRELM_ASSERT(last_error.has_value(), "an appended GEMM on {} tiles was never placed", parent.tile_count);
  return memory_error("no tile rotation can place appended GEMM: {}", last_error->display());
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::uint64_t completion = plan.schedule.phases.size();
  std::unordered_set<TensorId> left;
  std::unordered_set<TensorId> output;
  for (const BlockPlacement& block : plan.left) {
    left.insert(block.tensor);
  }
  for (const BlockPlacement& block : plan.output) {
    output.insert(block.tensor);
  }
  plan.schedule.allocations.with_mutable_values([&](std::vector<Allocation>& allocations) {
    for (Allocation& allocation : allocations) {
      if (!allocation.kind.is_home()) {
        continue;
      }
      if (left.contains(allocation.tensor)) {
        allocation.live_until = completion;
      } else if (output.contains(allocation.tensor) && allocation.live_from == 0) {
        // Phase 0 of a standalone plan is its first exchange; outputs are first written after it.
        allocation.live_from = 1;
      }
    }
  });
}

void set_appended_gemm_left_start(AllocationStore& allocations, std::size_t allocation_start,
                                  const std::unordered_set<TensorId>& left_tensors, std::uint64_t live_from) {
  allocations.set_live_from(allocations.home_indices_for_tensors_since(left_tensors, allocation_start), live_from);
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::AppendedBlockedGemm>::format(
    const trelm::AppendedBlockedGemm& appended, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "AppendedBlockedGemm")
      .field("right", appended.right)
      .field("output", appended.output)
      .finish();
}
