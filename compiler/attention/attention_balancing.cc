/*
 * Fits a flash-attention plan into a parent schedule's tile memory in two ways. Balancing groups
 * each logical tile's buffers into a bundle, finds the physical tiles whose free memory (within
 * the arenas' span plus the interleaved region) can hold that bundle, and matches logical to
 * physical tiles one-to-one with augmenting paths, then renames the plan's tiles. Relocation
 * places every score, query, accumulator, weights, output, key and value tensor in the parent's
 * free memory, through `RelocationMemory`'s occupancy lists. It then writes the new addresses into
 * the tasks, the key/value blocks and the home allocations. Scores go first and use the score
 * arena list; the other regions go largest first.
 */
#include "compiler/attention/attention_balancing.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "compiler/attention/attention_sizing.h"
#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/schedule_rewrite.h"
#include "compiler/memory/free_region.h"
#include "compiler/memory/mirrored_placement.h"
#include "compiler/memory/tile_choice.h"
#include "support/defect.h"

namespace trelm::attention {
namespace {

// The same alignment serves both the trial placements in `bundle_fits` and the real ones in
// relocation, so a bundle judged to fit is tested with the offsets relocation will use.
constexpr std::uint32_t PLACEMENT_ALIGNMENT = 8;
constexpr MemoryArena INTERLEAVED_ARENA =
    MemoryArena::low(TRELM21_INTERLEAVED_MEMORY_BASE, TRELM21_INTERLEAVED_MEMORY_LIMIT);

// Score buffers try the interleaved region first, then every given arena not already listed.
std::vector<MemoryArena> score_arenas(std::span<const MemoryArena> arenas) {
  // The find below skips duplicates, so arenas {A, interleaved} give {interleaved, A}, and the
  // interleaved region is searched once, always first.
  std::vector<MemoryArena> list{INTERLEAVED_ARENA};
  for (const MemoryArena& arena : arenas) {
    if (std::ranges::find(list, arena) == list.end()) {
      list.push_back(arena);
    }
  }
  return list;
}

bool arenas_are_valid(std::span<const MemoryArena> arenas) {
  // An arena with base equal to limit, or an inverted one, fails here.
  return std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; });
}

// Score buffers may land in the interleaved region even when the arenas' span leaves it out, so the
// caller's data there must be seen by every placement list, whatever the span.
void add_interleaved_occupancy(const Schedule& parent, std::uint64_t live_from, OccupiedIntervalsByTile& occupied) {
  const auto answer = parent.allocations.occupied_intervals_by_tile(
      parent.tile_count, live_from, LIVE_FOREVER, TRELM21_INTERLEAVED_MEMORY_BASE, TRELM21_INTERLEAVED_MEMORY_LIMIT);
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    const auto& busy = answer[tile];
    // Tiles with nothing live in the interleaved region keep their list untouched, with no
    // normalization.
    if (busy.begin() == busy.end()) {
      continue;
    }
    occupied[tile].insert(occupied[tile].end(), busy.begin(), busy.end());
    // The appended intervals may overlap or precede the span's, so the list is normalized again
    // after each append.
    normalize_occupied_intervals(occupied[tile]);
  }
}

// The caller's memory live at some phase from `live_from` on, inside the span and the interleaved region.
OccupiedIntervalsByTile placement_occupancy(const Schedule& parent, std::uint64_t live_from, const MemoryArena& span) {
  OccupiedIntervalsByTile occupied =
      take_occupied_intervals(parent, live_from, LIVE_FOREVER, span.base, span.limit);
  add_interleaved_occupancy(parent, live_from, occupied);
  return occupied;
}

// What one logical tile must hold: its tasks' score buffers, and its other task data and key/value
// blocks by descending size.
struct Bundle {
  std::vector<std::uint32_t> scores;
  std::vector<std::uint32_t> ordinary;
  std::uint64_t pressure = 0;
};

// Builds one bundle per tile of the plan's schedule; `checked_at` stops a task or block whose tile
// lies outside that count.
Result<std::vector<Bundle>> plan_bundles(const FlashAttentionPlan& plan) {
  std::vector<Bundle> bundles(plan.schedule.tile_count);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    TRELM_TRY_ASSIGN(const AttentionTaskBytes bytes,
                     attention_task_bytes(task.query_rows, plan.head_dimension, plan.padded_head_dimension,
                                          plan.key_block_columns));
    Bundle& bundle = checked_at(bundles, task.tile);
    bundle.scores.push_back(bytes.scores);
    // Each task adds four ordinary buffers beside its score buffer.
    bundle.ordinary.insert(bundle.ordinary.end(), {bytes.query, bytes.accumulator, bytes.weights, bytes.output});
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    Bundle& bundle = checked_at(bundles, block.tile);
    // A key/value block adds two buffers of `matrix_size`, one for the key and one for the value.
    bundle.ordinary.insert(bundle.ordinary.end(), {block.matrix_size, block.matrix_size});
  }
  for (Bundle& bundle : bundles) {
    // Descending order matches relocation, which places a tile's operands largest first, so the
    // trial packs them in the same order.
    std::ranges::sort(bundle.ordinary, std::greater{});
    for (const std::uint32_t bytes : bundle.scores) {
      // Pressure is the bundle's total bytes and orders the logical tiles when balancing; it does
      // not decide feasibility.
      bundle.pressure += bytes;
    }
    for (const std::uint32_t bytes : bundle.ordinary) {
      bundle.pressure += bytes;
    }
  }
  return bundles;
}

// Whether the bundle fits beside the occupied list, placed as relocation places it. `scratch` is a
// buffer reused across calls.
bool bundle_fits(const OccupiedIntervals& occupied, const Bundle& bundle, std::span<const MemoryArena> scores_in,
                 std::span<const MemoryArena> arenas, OccupiedIntervals& scratch) {
  // The trial works on a copy, so the caller's list is left untouched; reusing `scratch` avoids a
  // fresh allocation per physical tile.
  scratch.assign(occupied.begin(), occupied.end());
  for (const std::uint32_t bytes : bundle.scores) {
    // Scores are tried before the ordinary buffers and in the score arenas, the order relocation
    // uses; one failed allocation rejects the whole bundle.
    if (!allocate_from_occupied_arenas(scratch, bytes, scores_in, PLACEMENT_ALIGNMENT)) {
      return false;
    }
  }
  for (const std::uint32_t bytes : bundle.ordinary) {
    if (!allocate_from_occupied_arenas(scratch, bytes, arenas, PLACEMENT_ALIGNMENT)) {
      return false;
    }
  }
  return true;
}

struct TilePressure {
  std::uint64_t current = 0;  // data that becomes live after phase 0
  std::uint64_t total = 0;    // all occupied bytes of the span
};

std::vector<TilePressure> tile_pressures(const Schedule& parent, const OccupiedIntervalsByTile& occupied,
                                         std::uint64_t live_from, const MemoryArena& span) {
  std::vector<TilePressure> pressures(parent.tile_count);
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    for (const auto& [start, end] : occupied[tile]) {
      pressures[tile].total += end - start;
    }
  }
  for (const Allocation* allocation : parent.allocations.overlapping_allocations(live_from, LIVE_FOREVER)) {
    // Half-open overlap test: an allocation from 0x100 of 0x40 bytes meets a span [0x120, 0x200)
    // because 0x100 < 0x200 and 0x140 > 0x120.
    const bool in_span = allocation->address < span.limit && allocation->saturating_end() > span.base;
    // Only allocations that become live after phase 0 and are not aliases count toward `current`,
    // the first key when physical tiles are ordered.
    if (allocation->live_from != 0 && !allocation->kind.alias() && in_span) {
      checked_at(pressures, allocation->tile).current += allocation->size;
    }
  }
  return pressures;
}

// Replaces every tile of the plan by its image; shared commands are copied before they change.
void move_plan_tiles(FlashAttentionPlan& plan, std::span<const std::uint16_t> mapping) {
  const auto image = [mapping](std::uint16_t tile) { return checked_at(mapping, tile); };
  for (AttentionTaskPlacement& task : plan.tasks) {
    task.tile = image(task.tile);
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    block.tile = image(block.tile);
  }
  // The mapping is a permutation, so no two peak-SRAM entries meet; were they to, the first would
  // stay without an error.
  static_cast<void>(map_tiles(plan.schedule, image));
}

// The placement lists of relocation: caller memory live after the packing, and, when the query, key and
// value homes become live earlier, caller memory live from their first pack phase on. Every placement
// enters both, so relocated data never overlaps other relocated data.
class RelocationMemory {
public:
  RelocationMemory(const Schedule& parent, std::uint64_t pack_live_from, std::uint64_t live_from,
                   std::span<const MemoryArena> arenas) {
    const MemoryArena span = arena_span(arenas);
    after_packing_ = placement_occupancy(parent, live_from, span);
    // When both phases are equal or packing starts later, only the after-packing list exists and
    // every placement uses it alone.
    if (pack_live_from < live_from) {
      during_packing_ = placement_occupancy(parent, pack_live_from, span);
    }
  }

  // `packed` data becomes live while the packing still reads the source shards.
  Result<std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes, std::span<const MemoryArena> arenas,
                              bool packed) {
    OccupiedIntervals& after = checked_at(after_packing_, tile);
    if (!during_packing_) {
      return allocate_from_occupied_arenas(after, bytes, arenas, PLACEMENT_ALIGNMENT);
    }
    OccupiedIntervals& during = checked_at(*during_packing_, tile);
    // Both lists are passed; only their order differs: packed data puts the during-packing
    // occupancy first, the rest put the after-packing one first.
    return packed ? allocate_mirrored(during, after, bytes, arenas, PLACEMENT_ALIGNMENT)
                  : allocate_mirrored(after, during, bytes, arenas, PLACEMENT_ALIGNMENT);
  }

private:
  OccupiedIntervalsByTile after_packing_;
  std::optional<OccupiedIntervalsByTile> during_packing_;
};

// The plan's tasks, blocks and schedule on its tiles, so that no caller input reaches a defect.
Result<void> check_plan_tiles(const FlashAttentionPlan& plan, std::uint16_t tile_count) {
  for (const AttentionTaskPlacement& task : plan.tasks) {
    TRELM_TRY(check_tile(task.tile, tile_count, "an attention task"));
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    TRELM_TRY(check_tile(block.tile, tile_count, "an attention key/value block"));
  }
  return check_caller_schedule(plan.schedule);
}

struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t bytes = 0;
  bool packed = false;  // a query, key or value home
};

}  // namespace

// Each call must get a cleared `visited`, sized like `physical_owner`; it marks physical tiles
// already tried within this one search.
bool assign_attention_tile(std::uint16_t logical, std::span<const std::span<const std::uint16_t>> candidates,
                           std::vector<std::optional<std::uint16_t>>& physical_owner, std::vector<bool>& visited) {
  TRELM_ASSERT(physical_owner.size() == visited.size(), "{} physical owners but {} visited flags",
               physical_owner.size(), visited.size());
  struct Frame {
    std::uint16_t logical = 0;
    std::size_t next = 0;        // the next candidate to look at
    std::uint16_t physical = 0;  // the candidate being freed for this frame
  };
  // Every candidate before a list's prefix is visited; frames on one shared list skip it together.
  std::map<std::pair<const std::uint16_t*, std::size_t>, std::size_t> visited_prefix;
  std::vector<Frame> path{Frame{logical, 0, 0}};
  while (!path.empty()) {
    Frame& frame = path.back();
    const std::span<const std::uint16_t> list = checked_at(candidates, frame.logical);
    std::size_t& prefix = visited_prefix[{list.data(), list.size()}];
    // Candidates before the prefix were already marked visited in this search, so resuming there
    // loses nothing.
    frame.next = std::max(frame.next, prefix);
    bool descended = false;
    while (frame.next < list.size()) {
      const std::uint16_t physical = list[frame.next];
      ++frame.next;
      prefix = std::max(prefix, frame.next);
      TRELM_ASSERT(physical < visited.size(), "candidate tile {} of {} physical tiles", physical, visited.size());
      if (visited[physical]) {
        continue;
      }
      visited[physical] = true;
      frame.physical = physical;
      const std::optional<std::uint16_t> owner = physical_owner[physical];
      // A free physical tile ends the search; otherwise its current owner must be moved elsewhere.
      if (!owner) {
        // An augmenting path: every frame on it takes the tile it was freeing.
        for (const Frame& step : path) {
          // Example: logical 3 wants physical 5, owned by logical 1, which finds physical 7 free;
          // the path gives owner[5] = 3 and owner[7] = 1.
          physical_owner[step.physical] = step.logical;
        }
        return true;
      }
      // The push may move `path`'s storage, so `frame` is not touched again before the loop takes
      // `path.back()` afresh.
      path.push_back(Frame{*owner, 0, 0});
      descended = true;
      break;
    }
    if (!descended) {
      // A frame whose list is exhausted is dropped, and its parent resumes at its own next
      // candidate; an empty path means no augmenting path exists.
      path.pop_back();
    }
  }
  return false;
}

Result<void> balance_attention_tiles_for_parent(const Schedule& parent, FlashAttentionPlan& plan,
                                                std::span<const MemoryArena> arenas, std::uint64_t live_from) {
  if (parent.tile_count != plan.schedule.tile_count || arenas.empty()) {
    return graph_error("attention tile balancing requires matching non-empty tile memory");
  }
  if (!arenas_are_valid(arenas)) {
    return memory_error("invalid SRAM arena allocation");
  }
  TRELM_TRY(check_caller_schedule(parent));
  TRELM_TRY(check_plan_tiles(plan, parent.tile_count));
  TRELM_TRY(check_arenas(arenas));
  const std::uint16_t tile_count = parent.tile_count;
  const MemoryArena span = arena_span(arenas);
  // Occupancy is first taken inside the span alone, so the pressures below count span bytes only;
  // the interleaved region is added just after, for the feasibility tests.
  OccupiedIntervalsByTile occupied =
      take_occupied_intervals(parent, live_from, LIVE_FOREVER, span.base, span.limit);
  const std::vector<TilePressure> pressures = tile_pressures(parent, occupied, live_from, span);
  add_interleaved_occupancy(parent, live_from, occupied);
  TRELM_TRY_ASSIGN(const std::vector<Bundle> bundles, plan_bundles(plan));
  const std::vector<MemoryArena> scores_in = score_arenas(arenas);

  std::vector<std::uint16_t> logical_tiles(tile_count);
  std::vector<std::uint16_t> physical_tiles(tile_count);
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    logical_tiles[tile] = static_cast<std::uint16_t>(tile);
    physical_tiles[tile] = static_cast<std::uint16_t>(tile);
  }
  // Heaviest bundle first, ties by lower tile index: the comparator puts left first when right's
  // pressure is smaller.
  std::ranges::sort(logical_tiles, [&bundles](std::uint16_t left, std::uint16_t right) {
    return std::tuple(bundles[right].pressure, left) < std::tuple(bundles[left].pressure, right);
  });
  // Least loaded physical tiles first, by current, then total, then index, so every candidate list
  // begins with the emptiest tiles.
  std::ranges::sort(physical_tiles, [&pressures](std::uint16_t left, std::uint16_t right) {
    return std::tuple(pressures[left].current, pressures[left].total, left) <
           std::tuple(pressures[right].current, pressures[right].total, right);
  });

  // Equal bundles share one feasibility computation and one list.
  using BundleKey = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;
  std::map<BundleKey, std::shared_ptr<const std::vector<std::uint16_t>>> candidate_cache;
  std::vector<std::shared_ptr<const std::vector<std::uint16_t>>> candidates(tile_count);
  OccupiedIntervals scratch;
  for (const std::uint16_t logical : logical_tiles) {
    const Bundle& bundle = bundles[logical];
    // Bundles are keyed by their sorted contents, so two tiles with the same buffers share one
    // list, and so one `visited_prefix` entry in the matching.
    BundleKey key{bundle.scores, bundle.ordinary};
    auto cached = candidate_cache.find(key);
    if (cached == candidate_cache.end()) {
      auto feasible = std::make_shared<std::vector<std::uint16_t>>();
      for (const std::uint16_t physical : physical_tiles) {
        if (bundle_fits(occupied[physical], bundle, scores_in, arenas, scratch)) {
          feasible->push_back(physical);
        }
      }
      cached = candidate_cache.emplace(std::move(key), std::move(feasible)).first;
    }
    // A bundle that fits no physical tile fails balancing before any matching starts.
    if (cached->second->empty()) {
      return memory_error("no physical tile can hold the {}-byte attention bundle for logical tile {}",
                          bundle.pressure, logical);
    }
    candidates[logical] = cached->second;
  }

  // The spans point into the shared vectors, which `candidates` keeps alive for the whole
  // matching.
  std::vector<std::span<const std::uint16_t>> candidate_lists(tile_count);
  for (std::size_t logical = 0; logical < candidates.size(); ++logical) {
    candidate_lists[logical] = *candidates[logical];
  }
  std::vector<std::optional<std::uint16_t>> physical_owner(tile_count);
  std::vector<bool> visited(tile_count);
  // Lightest first, so that a heavier bundle matched later takes the first tile of its list that can be freed.
  for (auto logical = logical_tiles.rbegin(); logical != logical_tiles.rend(); ++logical) {
    // Each logical tile's search starts with every physical tile unvisited; earlier assignments
    // survive in `physical_owner`.
    visited.assign(tile_count, false);
    if (!assign_attention_tile(*logical, candidate_lists, physical_owner, visited)) {
      return memory_error("attention bundle matching cannot place logical tile {} with {} feasible physical tiles",
                          *logical, candidate_lists[*logical].size());
    }
  }

  std::vector<std::uint16_t> mapping(tile_count);
  for (std::uint32_t physical = 0; physical < tile_count; ++physical) {
    const std::optional<std::uint16_t> owner = physical_owner[physical];
    // Once every logical tile is matched to a distinct physical tile, all `tile_count` physical
    // tiles have an owner; this guards that count.
    if (!owner) {
      return memory_error("attention bundle matching left a physical tile unused");
    }
    // `mapping` goes from logical tile to physical tile, the direction `move_plan_tiles` expects.
    mapping[*owner] = static_cast<std::uint16_t>(physical);
  }
  bool identity = true;
  for (std::size_t logical = 0; logical < mapping.size(); ++logical) {
    identity = identity && mapping[logical] == logical;
  }
  // An identity mapping leaves the plan, and its shared commands, untouched.
  if (!identity) {
    move_plan_tiles(plan, mapping);
  }
  return {};
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas) {
  // With both phases at the end of the parent, `RelocationMemory` builds only the after-packing
  // list.
  return relocate_appended_attention(parent, plan, arenas, parent.phases.size(), parent.phases.size());
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas, std::uint64_t pack_live_from,
                                         std::uint64_t live_from) {
  if (arenas.empty()) {
    return memory_error("attention relocation requires an SRAM arena");
  }
  const auto on_parent = [&parent](std::uint16_t tile) { return tile < parent.tile_count; };
  if (!std::ranges::all_of(plan.tasks, on_parent, &AttentionTaskPlacement::tile) ||
      !std::ranges::all_of(plan.key_values, on_parent, &AttentionKeyValuePlacement::tile)) {
    return graph_error("attention relocation requires a plan on the parent's tiles");
  }
  TRELM_TRY(check_caller_schedule(parent));
  TRELM_TRY(check_arenas(arenas));
  RelocationMemory memory(parent, pack_live_from, live_from, arenas);
  const std::vector<MemoryArena> scores_in = score_arenas(arenas);
  // Keyed by tensor; `emplace` keeps the first address if a tensor appears in two regions.
  std::map<TensorId, std::uint32_t> relocated;

  std::vector<Region> regions;
  // Room for four operand regions per task and two per key/value block, the counts pushed below.
  regions.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    TRELM_TRY_ASSIGN(const AttentionTaskBytes bytes,
                     attention_task_bytes(task.query_rows, plan.head_dimension, plan.padded_head_dimension,
                                          plan.key_block_columns));
    // Each task's scores are placed first, in task order, in the score arenas with the interleaved
    // region first, and never as packed data.
    const Result<std::uint32_t> address = memory.place(task.tile, bytes.scores, scores_in, false);
    if (!address) {
      return memory_error("cannot place {}-byte attention score tensor {} on tile {}: {}", bytes.scores,
                          task.scores, task.tile, address.error());
    }
    relocated.emplace(task.scores, *address);
    regions.push_back(Region{task.query, task.tile, bytes.query, true});
    regions.push_back(Region{task.accumulator, task.tile, bytes.accumulator, false});
    regions.push_back(Region{task.weights, task.tile, bytes.weights, false});
    regions.push_back(Region{task.output, task.tile, bytes.output, false});
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    regions.push_back(Region{block.key_tensor, block.tile, block.matrix_size, true});
    regions.push_back(Region{block.value_tensor, block.tile, block.matrix_size, true});
  }
  // Largest first; equal sizes keep plan order.
  std::ranges::stable_sort(regions, std::greater{}, &Region::bytes);
  for (const Region& region : regions) {
    const Result<std::uint32_t> address = memory.place(region.tile, region.bytes, arenas, region.packed);
    if (!address) {
      return memory_error("cannot place {}-byte attention operand tensor {} on tile {}: {}", region.bytes,
                          region.tensor, region.tile, address.error());
    }
    relocated.emplace(region.tensor, *address);
  }

  const auto address_of = [&relocated](TensorId tensor) {
    const auto found = relocated.find(tensor);
    // Every task and block tensor was entered above, so a miss here is a defect, not a caller
    // error.
    TRELM_ASSERT(found != relocated.end(), "attention tensor {} was not relocated", tensor);
    return found->second;
  };
  for (AttentionTaskPlacement& task : plan.tasks) {
    task.query_address = address_of(task.query);
    task.accumulator_address = address_of(task.accumulator);
    task.scores_address = address_of(task.scores);
    task.weights_address = address_of(task.weights);
    task.output_address = address_of(task.output);
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    block.key_address = address_of(block.key_tensor);
    block.value_address = address_of(block.value_tensor);
  }
  plan.schedule.allocations.with_mutable_values([&relocated](std::vector<Allocation>& allocations) {
    for (Allocation& allocation : allocations) {
      // Only home allocations take the new addresses; others keep theirs even when their tensor
      // was relocated.
      if (!allocation.kind.is_home()) {
        continue;
      }
      if (const auto found = relocated.find(allocation.tensor); found != relocated.end()) {
        allocation.address = found->second;
      }
    }
  });
  // Peak-SRAM entries no longer describe the moved addresses, so they are emptied rather than
  // kept.
  plan.schedule.peak_sram.clear();
  return {};
}

}  // namespace trelm::attention
