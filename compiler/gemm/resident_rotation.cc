#include "compiler/gemm/resident_rotation.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/schedule_rewrite.h"
#include "compiler/gemm/resident_placement_key.h"
#include "compiler/memory/resident_placement.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

__extension__ typedef unsigned __int128 u128;

u128 saturating_add_wide(u128 a, u128 b) {
  const u128 sum = a + b;
  return sum < a ? ~u128{0} : sum;
}

// The cost of one candidate rotation; smaller is better, compared field by field. The rotation is
// the last field, so among candidates equal in everything else the smallest rotation wins.
struct RotationCost {
  std::uint64_t maximum = 0;
  // Sums of squares and of load x activity need more than 64 bits; they saturate instead of wrapping.
  u128 squared = 0;
  std::uint64_t maximum_activity = 0;
  u128 weighted_activity = 0;
  std::size_t rotation = 0;

  auto as_tuple() const { return std::tie(maximum, squared, maximum_activity, weighted_activity, rotation); }
  bool operator<(const RotationCost& other) const { return as_tuple() < other.as_tuple(); }
};

// Bytes of the parent's permanent homes inside the resident arenas, per tile. Permanent means a Home
// live from phase 0 to the end: aliases lie inside homes, staging buffers and data with a finite
// lifetime or a later start are not resident load. One pass over the allocations serves every
// candidate rotation.
std::vector<std::uint64_t> parent_resident_bytes(const Schedule& parent, std::span<const MemoryArena> arenas) {
  const std::size_t tiles = parent.tile_count;
  std::vector<std::uint64_t> bytes(tiles, 0);
  if (arenas.empty()) {
    return bytes;
  }
  const MemoryArena span = arena_span(arenas);
  OccupiedIntervalsByTile intervals(tiles);
  for (const Allocation& allocation : parent.allocations) {
    if (!allocation.kind.is_home() || !allocation.is_resident() || allocation.tile >= tiles) {
      continue;
    }
    if (const std::optional<OccupiedInterval> inside =
            clip_to_arena(allocation.address, allocation.saturating_end(), span)) {
      intervals[allocation.tile].push_back(*inside);
    }
  }
  merge_occupied_intervals(intervals);
  // A tile's merged ranges are disjoint, so each arena adds at most its own size: no overflow.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    bytes[tile] = bytes_in_arenas(intervals[tile], arenas);
  }
  return bytes;
}

// Transfer endpoints and kernel commands of the parent per tile; entries beyond its tiles are ignored.
std::vector<std::uint64_t> static_activity(const Schedule& parent) {
  const std::size_t tiles = parent.tile_count;
  std::vector<std::uint64_t> activity(tiles, 0);
  const auto count = [&](std::uint16_t tile) {
    if (tile < tiles) {
      ++activity[tile];
    }
  };
  for (const Phase& phase : parent.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        count(transfer.source_tile);
        count(transfer.destination_tile);
      }
    } else if (const Phase::Compute* compute = phase.as_compute()) {
      for (const SharedKernelCommand& command : compute->commands) {
        TRELM_ASSERT(command != nullptr, "compute phase holds an empty command");
        count(command->tile);
      }
    }
  }
  return activity;
}

// Resident data later instances of the repeated block will add: each permanent home the probe
// instance placed so far (positions from the recording's start on), once per further instance.
std::vector<std::uint64_t> projected_instance_bytes(const Schedule& parent, std::size_t allocation_start,
                                                    std::size_t additional_instances) {
  std::vector<std::uint64_t> projected(parent.tile_count, 0);
  if (additional_instances == 0) {
    return projected;
  }
  const std::span<const Allocation> allocations = parent.allocations.values();
  for (const Allocation& allocation : allocations.subspan(allocation_start)) {
    if (!allocation.kind.is_home() || !allocation.is_resident() || allocation.tile >= parent.tile_count) {
      continue;
    }
    const std::uint64_t added = saturating_mul<std::uint64_t>(allocation.size, additional_instances);
    projected[allocation.tile] = saturating_add(projected[allocation.tile], added);
  }
  return projected;
}

std::optional<std::uint16_t> first_block_beyond(std::span<const BlockPlacement> blocks, std::uint16_t tile_count) {
  for (const BlockPlacement& block : blocks) {
    if (block.tile >= tile_count) {
      return block.tile;
    }
  }
  return std::nullopt;
}

// The parent's own tiles and identifiers first, then the child's blocks against the parent's tiles.
Result<void> check_child_tiles(const Schedule& parent, std::span<const BlockPlacement> child_resident) {
  TRELM_TRY(check_caller_schedule(parent));
  if (const std::optional<std::uint16_t> tile = first_block_beyond(child_resident, parent.tile_count)) {
    return graph_error("GEMM resident block lies on tile {} outside the parent's {} tiles", *tile,
                       parent.tile_count);
  }
  return {};
}

std::uint16_t rotated_tile(std::uint16_t tile, std::uint16_t rotation, std::uint16_t tile_count) {
  return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tile_count);
}

}  // namespace

std::vector<std::uint64_t> resident_block_bytes_by_tile(std::uint16_t tile_count,
                                                        std::span<const BlockPlacement> blocks,
                                                        std::uint32_t element_bytes) {
  std::vector<std::uint64_t> bytes(tile_count, 0);
  for (const BlockPlacement& block : blocks) {
    TRELM_ASSERT(block.tile < tile_count, "resident block {:?} lies outside the {} tiles", block, tile_count);
    const std::uint64_t block_bytes = std::uint64_t{block.rows} * block.columns * element_bytes;
    bytes[block.tile] = saturating_add(bytes[block.tile], block_bytes);
  }
  return bytes;
}

std::uint16_t choose_resident_tile_rotation_with_projection(const Schedule& parent,
                                                            std::span<const BlockPlacement> child_resident,
                                                            std::uint32_t element_bytes, const MemoryPolicy& memory,
                                                            std::span<const std::uint64_t> projected_extra,
                                                            std::span<const std::uint64_t> transient_headroom,
                                                            std::size_t child_instances) {
  const std::uint16_t tiles = parent.tile_count;
  const std::vector<std::uint64_t> empty_projection;
  const std::vector<std::uint64_t>& projection =
      memory.projected_resident_bytes ? *memory.projected_resident_bytes : empty_projection;
  if (tiles == 0 || projected_extra.size() != tiles || transient_headroom.size() != tiles ||
      (!projection.empty() && projection.size() != tiles) || child_instances == 0 ||
      first_block_beyond(child_resident, tiles)) {
    return 0;
  }

  // Everything but the child's rotated bytes is the same for every candidate.
  std::vector<std::uint64_t> fixed_load = parent_resident_bytes(parent, memory.resident);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    std::uint64_t& load = fixed_load[tile];
    load = saturating_add(load, projected_extra[tile]);
    load = saturating_add(load, projection.empty() ? std::uint64_t{0} : projection[tile]);
    load = saturating_add(load, transient_headroom[tile]);
  }
  std::vector<std::uint64_t> child_load = resident_block_bytes_by_tile(tiles, child_resident, element_bytes);
  for (std::uint64_t& bytes : child_load) {
    bytes = saturating_mul<std::uint64_t>(bytes, child_instances);
  }
  const std::vector<std::uint64_t> activity = static_activity(parent);

  std::optional<RotationCost> best;
  for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
    RotationCost cost{.rotation = rotation};
    bool first = true;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      // Tile t receives what the child had on tile (t - r) mod n.
      const std::size_t source = tile >= rotation ? tile - rotation : tile + tiles - rotation;
      const std::uint64_t load = saturating_add(fixed_load[tile], child_load[source]);
      if (first || load > cost.maximum) {
        cost.maximum = load;
        cost.maximum_activity = activity[tile];
        first = false;
      } else if (load == cost.maximum) {
        cost.maximum_activity = std::max(cost.maximum_activity, activity[tile]);
      }
      cost.squared = saturating_add_wide(cost.squared, static_cast<u128>(load) * load);
      cost.weighted_activity = saturating_add_wide(cost.weighted_activity, static_cast<u128>(load) * activity[tile]);
    }
    if (!best || cost < *best) {
      best = cost;
    }
  }
  return static_cast<std::uint16_t>(best->rotation);
}

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory) {
  const std::vector<std::uint64_t> zeros(parent.tile_count, 0);
  return choose_resident_tile_rotation_with_projection(parent, child_resident, element_bytes, memory, zeros, zeros, 1);
}

Result<std::uint16_t> resident_tile_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                             std::span<const BlockPlacement> child_resident,
                                             const MemoryPolicy& memory) {
  const std::uint32_t element_bytes = config.data_type.weight_element_bytes();
  if (!memory.resident_placement_session) {
    if (memory.resident_tile_assignment == ResidentTileAssignment::Fixed) {
      return std::uint16_t{0};
    }
    TRELM_TRY(check_child_tiles(parent, child_resident));
    return choose_resident_tile_rotation_in_arenas(parent, child_resident, element_bytes, memory);
  }

  const ResidentPlacementSession& session = *memory.resident_placement_session;
  const ResidentPlacementKey key = resident_placement_key(config);
  TRELM_ASSERT(session.cursor != nullptr && session.placement_template.decisions != nullptr,
               "resident placement session without its cursor or decision list");
  // Drawn before anything can fail, so that a failed call still uses up its index.
  const std::size_t index = session.cursor->fetch_add(1, std::memory_order_relaxed);
  LockedList<ResidentPlacementDecision>& decisions = *session.placement_template.decisions;

  if (session.mode == ResidentPlacementMode::Replay) {
    const std::optional<ResidentPlacementDecision> recorded = decisions.at(index);
    if (!recorded) {
      return memory_error("resident placement instance has an unexpected operation at index {}", index);
    }
    if (recorded->key != key) {
      return memory_error("resident placement operation {} changed from {:?} to {:?}", index, recorded->key, key);
    }
    return recorded->rotation;
  }

  TRELM_TRY(check_child_tiles(parent, child_resident));
  if (session.allocation_start > parent.allocations.size()) {
    return memory_error("resident placement recording starts at allocation {} beyond the parent's {} allocations",
                        session.allocation_start, parent.allocations.size());
  }
  auto resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(
      resident_block_bytes_by_tile(parent.tile_count, child_resident, element_bytes));
  std::uint16_t rotation = 0;
  if (memory.resident_tile_assignment != ResidentTileAssignment::Fixed) {
    TRELM_ASSERT(session.repetitions != 0 && session.transient_headroom != nullptr,
                 "recording session without instances or headroom");
    const std::vector<std::uint64_t> projected =
        projected_instance_bytes(parent, session.allocation_start, session.repetitions - 1);
    rotation = choose_resident_tile_rotation_with_projection(parent, child_resident, element_bytes, memory, projected,
                                                             *session.transient_headroom, session.repetitions);
  }
  // Compared under the list's lock: a planner that drew a later index but arrives first fails
  // instead of taking another planner's position.
  if (!decisions.append_at(index, ResidentPlacementDecision{key, rotation, std::move(resident_bytes)})) {
    return memory_error("resident placement template was recorded out of order");
  }
  return rotation;
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  if (rotation == 0) {
    return {};
  }
  Schedule& schedule = plan.schedule;
  const std::uint16_t tiles = schedule.tile_count;
  if (tiles == 0) {
    return graph_error("GEMM tile rotation of a plan without tiles");
  }
  const auto rotate = [&](std::uint16_t tile) { return rotated_tile(tile, rotation, tiles); };
  for (std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) {
      block.tile = rotate(block.tile);
    }
  }
  // Unlike the attention's permutation, a rotation meeting two peak entries on one tile is an error,
  // and the plan is left without a peak map.
  if (map_tiles(schedule, rotate) == PeakSramEntries::Collided) {
    schedule.peak_sram.clear();
    return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
  }
  return {};
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  return shift_tensors(plan.schedule, base, "GEMM", [&plan](auto&& visit) {
    for (std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
      for (BlockPlacement& block : *blocks) {
        visit(block.tensor);
      }
    }
  });
}

}  // namespace trelm
