// Attention in a caller's schedule: tile balancing and its matching,
// relocation into free caller memory, composition from row shards with its
// packing and source lifetimes, and the gather of the outputs into row shards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/attention/attention_balancing.h"
#include "compiler/attention/attention_composition.h"
#include "compiler/attention/attention_gather.h"
#include "compiler/attention/attention_sizing.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm::attention {
namespace {

using rowwise::RowShardPlacement;
using testing::home;
using testing::schedule_with;

// A short name for LIVE_FOREVER, used as the open end of homes in the tables below.
constexpr std::uint64_t FOREVER = LIVE_FOREVER;

// Builds the exact CompileError that a graph failure carries, so cases can compare whole errors
// with EXPECT_EQ.
CompileError graph(std::string message) {
  return CompileError(CompileError::Graph{std::move(message)});
}

// The memory-error counterpart of graph(), compared in the same way.
CompileError memory(std::string message) {
  return CompileError(CompileError::Memory{std::move(message)});
}

// A HomeAlias of `tensor` inside `source`, by default live for the whole program.
Allocation alias_of(std::uint64_t tensor, std::uint64_t source, std::uint16_t tile, std::uint32_t address,
                    std::uint32_t size, std::uint64_t live_from = 0, std::uint64_t live_until = FOREVER) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until,
                    AllocationKind::home_alias(TensorId{source})};
}

// `count` compute phases without commands, each numbered by its position.
std::vector<Phase> compute_phases(std::size_t count) {
  // Each phase's OpId equals its position, as the parent phases of the callers' schedules are
  // numbered.
  std::vector<Phase> phases;
  for (std::size_t phase = 0; phase < count; ++phase) {
    phases.push_back(Phase::compute_phase(OpId{phase}));
  }
  return phases;
}

// A parent holding a resident home of every shard: its rows of whole A16 panels.
Schedule parent_holding(std::uint16_t tile_count, std::span<const RowShardPlacement> shards, std::size_t phases = 0) {
  // Each shard's home is sized by whole 16-column panels of two bytes per element. For example, 8
  // rows of 64 columns take 8 * 64 * 2 = 1024 bytes, and 8 rows of 24 columns round up to 8 * 32 *
  // 2 = 512.
  std::vector<Allocation> homes;
  for (const RowShardPlacement& shard : shards) {
    homes.push_back(home(shard.tensor.value, shard.tile, shard.address,
                         std::uint32_t{shard.rows} * round_up_to_16(shard.columns) * 2));
  }
  return schedule_with(tile_count, std::move(homes), compute_phases(phases));
}

// One task of 8 query rows and one key/value block of 8 rows, head dimension 64, both on logical tile 0.
// Its bundle: scores 1024 bytes; accumulator 2112, key 2048, value 2048, query 1024, output 1024, weights 320.
FlashAttentionPlan single_task_plan(std::uint16_t tile_count) {
  // The positional configuration uses data window [0x88000, 0xE8000). The bundle sizes listed
  // above sum to 9600 bytes, of which 8576 are ordinary data without the 1024-byte scores.
  auto plan = plan_flash_attention_for_relocation(
      FlashAttentionConfig{1, 8, 8, 64, 1, 8, 8, tile_count, 0x88000, 0xe8000});
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

// Four heads of dimension 16 on four tiles: task h and the key/value block of head h on tile h, so every
// logical tile carries the same bundle.
FlashAttentionPlan four_equal_bundles() {
  // Four heads on four tiles. Each logical tile's bundle is the same size, so the balancing order
  // depends only on the caller's pressure.
  auto plan = plan_flash_attention_for_relocation(FlashAttentionConfig{1, 8, 8, 64, 4, 8, 8, 4, 0x88000, 0xe8000});
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

// A single low arena covering the data window [0x88000, 0xE8000), shared by the balancing and
// relocation tests.
const std::vector<MemoryArena> DATA_ARENA{MemoryArena::low(0x88000, 0xe8000)};

// Balancing remaps every tile reference: tasks, key/value blocks, allocations, commands and peak
// SRAM. The single bundle lands on the least-loaded tile, 2. Shared command objects must be
// copied, not edited.
TEST(AttentionBalancing, MovesTheBundleOffTheLoadedTileAndCopiesSharedCommands) {
  // Tile 0 holds data that becomes live during the program, tile 1 resident data: tile 1 counts only in
  // the total pressure, so the physical order is 2, 3, 1, 0.
  const Schedule parent =
      schedule_with(4, {home(100, 0, 0x90000, 0x20000, 1, FOREVER), home(101, 1, 0x90000, 0x30000)}, compute_phases(1));
  FlashAttentionPlan plan = single_task_plan(4);
  // Keeps a handle to the original shared command. After balancing it must still name tile 0,
  // which proves the plan received a copy.
  const SharedKernelCommand first_command = plan.schedule.phases[1].as_compute()->commands.front();
  ASSERT_TRUE(balance_attention_tiles_for_parent(parent, plan, DATA_ARENA, 1).has_value());

  EXPECT_EQ(plan.tasks[0].tile, 2);
  EXPECT_EQ(plan.key_values[0].tile, 2);
  for (const Allocation& allocation : plan.schedule.allocations) {
    EXPECT_EQ(allocation.tile, 2);
  }
  for (const Phase& phase : plan.schedule.phases) {
    if (const Phase::Compute* compute = phase.as_compute()) {
      for (const SharedKernelCommand& command : compute->commands) {
        EXPECT_EQ(command->tile, 2);
      }
    }
  }
  EXPECT_EQ(first_command->tile, 0) << "a shared command was changed in place";
  // peak_sram is re-keyed by physical tile, so only tile 2 remains as a key.
  EXPECT_EQ(plan.schedule.peak_sram.size(), 1U);
  EXPECT_TRUE(plan.schedule.peak_sram.contains(2));
}

// Equal bundles are paired in order with the physical tiles sorted from least to most pressure.
// For example, "current on 1 before resident on 2" sorts the tiles as 0, 3, 2, 1. Logical tile 1
// then goes to tile 3, and logical tile 3 to tile 1.
TEST(AttentionBalancing, PairsLogicalAndPhysicalTilesInPressureOrder) {
  struct Case {
    const char* name;
    std::vector<Allocation> parent;
    std::vector<std::uint16_t> mapping;  // physical tile of logical tile t
  };
  const std::vector<Case> cases{
      {"no caller data: identity", {}, {0, 1, 2, 3}},
      {"current pressure on tile 0", {home(100, 0, 0x90000, 0x100, 1, FOREVER)}, {1, 2, 3, 0}},
      {"current on 1 before resident on 2",
       {home(100, 1, 0x90000, 0x100, 1, FOREVER), home(101, 2, 0x90000, 0x1000)},
       {0, 3, 2, 1}},
      {"caller data outside the span is no pressure", {home(100, 0, 0x60000, 0x100, 1, FOREVER)}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Schedule parent = schedule_with(4, c.parent, compute_phases(1));
    FlashAttentionPlan plan = four_equal_bundles();
    const FlashAttentionPlan before = plan;
    ASSERT_TRUE(balance_attention_tiles_for_parent(parent, plan, DATA_ARENA, 1).has_value());
    for (std::size_t task = 0; task < plan.tasks.size(); ++task) {
      // Mappings are looked up by each task's tile before balancing, so the check does not depend
      // on task order.
      EXPECT_EQ(plan.tasks[task].tile, c.mapping[before.tasks[task].tile]);
      EXPECT_EQ(plan.key_values[task].tile, c.mapping[before.key_values[task].tile]);
    }
    // An identity mapping must leave the whole plan equal, not only the tiles.
    if (c.mapping == std::vector<std::uint16_t>{0, 1, 2, 3}) {
      EXPECT_EQ(plan, before);
    }
  }
}

// Each failure leaves the plan exactly as it came in, whether the inputs are refused or no
// matching exists.
TEST(AttentionBalancing, ReportsEveryFailureAndLeavesThePlanUnchanged) {
  // Tiles 0 to 2 are full in the data arena: a non-empty bundle fits only tile 3.
  const std::vector<Allocation> full_but_tile_3{home(100, 0, 0x88000, 0x60000), home(101, 1, 0x88000, 0x60000),
                                                home(102, 2, 0x88000, 0x60000)};
  const auto two_heads = [] {
    return *plan_flash_attention_for_relocation(FlashAttentionConfig{1, 8, 8, 64, 2, 8, 8, 4, 0x88000, 0xe8000});
  };
  struct Case {
    const char* name;
    Schedule parent;
    FlashAttentionPlan plan;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  const std::vector<Case> cases{
      {"tile counts differ", schedule_with(8, {}), single_task_plan(4), DATA_ARENA,
       graph("attention tile balancing requires matching non-empty tile memory")},
      {"no arena", schedule_with(4, {}), single_task_plan(4), {},
       graph("attention tile balancing requires matching non-empty tile memory")},
      {"empty arena", schedule_with(4, {}), single_task_plan(4), {MemoryArena::low(0x90000, 0x90000)},
       memory("invalid SRAM arena allocation")},
      {"bundle fits no tile", schedule_with(4, {}), single_task_plan(4), {MemoryArena::low(0x88000, 0x89000)},
       memory("no physical tile can hold the 9600-byte attention bundle for logical tile 0")},
      {"two bundles fit only one tile", schedule_with(4, full_but_tile_3), two_heads(), DATA_ARENA,
       memory("attention bundle matching cannot place logical tile 0 with 1 feasible physical tiles")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashAttentionPlan plan = c.plan;
    // Passes 0 as the last argument, where the first two tests pass 1.
    const auto result = balance_attention_tiles_for_parent(c.parent, plan, c.arenas, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(plan, c.plan);
  }
}

TEST(AttentionBalancing, SeesCallerDataInTheInterleavedRegionOutsideTheSpan) {
  // Tile 0's interleaved region is full; the arena holds the bundle's ordinary data (8576 bytes) exactly,
  // so its score buffer has no room on tile 0.
  const Schedule parent = schedule_with(4, {home(100, 0, 0x80000, 0x8000)});
  FlashAttentionPlan plan = single_task_plan(4);
  // The arena is exactly 8576 bytes, the bundle without its scores. The scores must then fit in
  // the interleaved region, which on tile 0 is taken by the caller's home.
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x90000, 0x90000 + 8576)};
  ASSERT_TRUE(balance_attention_tiles_for_parent(parent, plan, arenas, 0).has_value());
  // Tile 0 is refused for the score buffer alone, so the bundle moves to the next tile, 1.
  EXPECT_EQ(plan.tasks[0].tile, 1);
}

// The recursive augmenting-path search, as the reference of the iterative one.
bool recursive_assign(std::uint16_t logical, const std::vector<std::vector<std::uint16_t>>& candidates,
                      std::vector<std::optional<std::uint16_t>>& owner, std::vector<bool>& visited) {
  // Candidates are tried in list order. A physical tile is visited at most once per root search.
  // It is taken when it is free, or when its current owner can move to another candidate of its
  // own, so the result depends on candidate order.
  for (const std::uint16_t physical : candidates[logical]) {
    if (visited[physical]) {
      continue;
    }
    visited[physical] = true;
    if (!owner[physical] || recursive_assign(*owner[physical], candidates, owner, visited)) {
      owner[physical] = logical;
      return true;
    }
  }
  return false;
}

// A fixed seed makes each of the 300 rounds reproducible. After every root, the iterative search
// must agree with the recursive one on the return value, the whole owner table and the visited
// flags.
TEST(AttentionBalancing, IterativeMatchingVisitsCandidatesAsTheRecursiveSearchDoes) {
  std::mt19937 random(19);
  for (int round = 0; round < 300; ++round) {
    // Between 2 and 25 tiles per round.
    const std::size_t tiles = 2 + random() % 24;
    // A few shared lists, as the candidate cache produces them, and some lists of their own.
    std::vector<std::vector<std::uint16_t>> shared(1 + random() % 3);
    for (auto& list : shared) {
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        if (random() % 3 != 0) {
          list.push_back(static_cast<std::uint16_t>(tile));
        }
      }
      // Shuffled with the same generator, so the candidate order differs between lists and rounds.
      std::shuffle(list.begin(), list.end(), random);
    }
    std::vector<std::vector<std::uint16_t>> own(tiles);
    std::vector<std::span<const std::uint16_t>> lists(tiles);
    std::vector<std::vector<std::uint16_t>> reference_lists(tiles);
    for (std::size_t logical = 0; logical < tiles; ++logical) {
      // About one logical tile in four gets its own list. The others point at one of the shared
      // lists, as spans over the same vector.
      if (random() % 4 == 0) {
        for (std::size_t tile = 0; tile < tiles; ++tile) {
          if (random() % 2 == 0) {
            own[logical].push_back(static_cast<std::uint16_t>(tile));
          }
        }
        lists[logical] = own[logical];
      } else {
        lists[logical] = shared[random() % shared.size()];
      }
      // The reference works on copies of the lists, so it cannot see whatever the iterative search
      // does to its spans.
      reference_lists[logical].assign(lists[logical].begin(), lists[logical].end());
    }
    std::vector<std::optional<std::uint16_t>> owner(tiles);
    std::vector<std::optional<std::uint16_t>> reference_owner(tiles);
    std::vector<bool> visited(tiles);
    // Roots run from tiles - 1 down to 0. Each root starts with a cleared visited vector, both for
    // the search under test and for the reference.
    for (std::size_t root = tiles; root-- > 0;) {
      const auto logical = static_cast<std::uint16_t>(root);
      visited.assign(tiles, false);
      const bool matched = assign_attention_tile(logical, lists, owner, visited);
      std::vector<bool> reference_visited(tiles);
      ASSERT_EQ(matched, recursive_assign(logical, reference_lists, reference_owner, reference_visited))
          << "round " << round;
      ASSERT_EQ(owner, reference_owner) << "round " << round;
      ASSERT_EQ(visited, reference_visited) << "round " << round;
    }
  }
}

// With every tile a candidate of every root, each new root takes tile 0 and pushes every earlier
// owner up by one tile. The last root therefore sets off a chain of 1471 reassignments at full
// size.
TEST(AttentionBalancing, MatchingEveryBundleEverywherePairsTilesInOrderAtFullSize) {
  constexpr std::size_t TILES = 1472;
  std::vector<std::uint16_t> all(TILES);
  for (std::size_t tile = 0; tile < TILES; ++tile) {
    all[tile] = static_cast<std::uint16_t>(tile);
  }
  // Every logical tile shares one span over the same 0..1471 list.
  const std::vector<std::span<const std::uint16_t>> lists(TILES, std::span<const std::uint16_t>(all));
  std::vector<std::optional<std::uint16_t>> owner(TILES);
  std::vector<bool> visited(TILES);
  for (std::size_t root = TILES; root-- > 0;) {
    visited.assign(TILES, false);
    ASSERT_TRUE(assign_attention_tile(static_cast<std::uint16_t>(root), lists, owner, visited));
  }
  for (std::size_t tile = 0; tile < TILES; ++tile) {
    // The descending roots end with each logical tile owning the physical tile of the same number.
    ASSERT_EQ(owner[tile], static_cast<std::uint16_t>(tile));
  }
}

TEST(AttentionRelocation, PlacesScoresFirstThenTheLargestOperandsLowest) {
  // The caller's 0x100-byte home sits at the arena's base, 0x88000, so relocated operands start at
  // 0x88100.
  const Schedule parent = schedule_with(4, {home(100, 0, 0x88000, 0x100)}, compute_phases(3));
  FlashAttentionPlan plan = single_task_plan(4);
  ASSERT_TRUE(relocate_appended_attention(parent, plan, DATA_ARENA).has_value());
  const AttentionTaskPlacement& task = plan.tasks[0];
  // Scores are placed first, in the interleaved region, not in the data arena.
  EXPECT_EQ(task.scores_address, 0x80000U);
  // Relocated operands are packed upward from 0x88100 in decreasing size: accumulator 2112 bytes,
  // key and value 2048 each, then query and output at 1024, and the 320-byte weights last.
  EXPECT_EQ(task.accumulator_address, 0x88100U);
  EXPECT_EQ(plan.key_values[0].key_address, 0x88100U + 2112);
  EXPECT_EQ(plan.key_values[0].value_address, 0x88100U + 2112 + 2048);
  EXPECT_EQ(task.query_address, 0x88100U + 2112 + 4096);
  EXPECT_EQ(task.output_address, 0x88100U + 2112 + 4096 + 1024);
  EXPECT_EQ(task.weights_address, 0x88100U + 2112 + 4096 + 2048);
  for (const Allocation& allocation : plan.schedule.allocations) {
    const TensorId tensor = allocation.tensor;
    // Maps each allocation's tensor to the address the placements expect. Any tensor not matched
    // earlier must be the value tensor.
    const std::uint32_t expected = tensor == task.query         ? task.query_address
                                   : tensor == task.accumulator ? task.accumulator_address
                                   : tensor == task.scores      ? task.scores_address
                                   : tensor == task.weights     ? task.weights_address
                                   : tensor == task.output      ? task.output_address
                                   : tensor == plan.key_values[0].key_tensor ? plan.key_values[0].key_address
                                                                              : plan.key_values[0].value_address;
    EXPECT_EQ(allocation.address, expected);
  }
  // Relocation leaves peak_sram empty.
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
}

TEST(AttentionRelocation, ScoreBufferAvoidsCallerDataInTheInterleavedRegion) {
  // The span leaves the interleaved region out; the caller's data there must still be seen.
  const Schedule parent = schedule_with(4, {home(100, 0, 0x80000, 0x7f00)});
  FlashAttentionPlan plan = single_task_plan(4);
  ASSERT_TRUE(relocate_appended_attention(parent, plan, {{MemoryArena::low(0x90000, 0xe8000)}}).has_value());
  // The score buffer falls back to the data arena's base, 0x90000.
  EXPECT_EQ(plan.tasks[0].scores_address, 0x90000U);
  Schedule composed = parent;
  composed.allocations.extend(plan.schedule.allocations.values());
  // The caller's and the relocated allocations must not overlap on any tile.
  EXPECT_TRUE(validate_allocations(composed).has_value());
}

TEST(AttentionRelocation, ReportsThePieceThatDoesNotFitAndLeavesThePlanUnchanged) {
  const Schedule interleaved_full = schedule_with(4, {home(100, 0, 0x80000, 0x8000)});
  struct Case {
    const char* name;
    Schedule parent;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  // A relocation error names the first piece that failed, its size, tensor and tile, and nests the
  // arena error beneath it.
  const std::vector<Case> cases{
      {"no arena", schedule_with(4, {}), {}, memory("attention relocation requires an SRAM arena")},
      {"operand", schedule_with(4, {}), {MemoryArena::low(0x88000, 0x88800)},
       memory("cannot place 2112-byte attention operand tensor 1 on tile 0: SRAM allocation failed: no arena can "
              "hold a 2112-byte SRAM allocation")},
      {"score buffer", interleaved_full, {MemoryArena::low(0x88000, 0x88200)},
       memory("cannot place 1024-byte attention score tensor 2 on tile 0: SRAM allocation failed: no arena can "
              "hold a 1024-byte SRAM allocation")},
      {"plan beyond the parent's tiles", schedule_with(1, {}), DATA_ARENA,
       graph("attention relocation requires a plan on the parent's tiles")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashAttentionPlan plan = single_task_plan(4);
    // The one-tile parent is paired with a task moved to tile 3, outside that parent.
    if (c.parent.tile_count == 1) {
      plan.tasks[0].tile = 3;
    }
    const FlashAttentionPlan before = plan;
    const auto result = relocate_appended_attention(c.parent, plan, c.arenas);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(plan, before);
  }
}



const Allocation& only_home(const Schedule& schedule, TensorId tensor) {
  // Fails the test if the tensor has no home or two homes on any tile. Callers then use the single
  // home found.
  const Allocation* found = nullptr;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor && allocation.kind.is_home()) {
      EXPECT_EQ(found, nullptr) << "tensor " << tensor.value << " has two homes";
      found = &allocation;
    }
  }
  EXPECT_NE(found, nullptr);
  return *found;
}

// Composition moves the plan into the caller's schedule. The key home must not overlap the source
// shard while that shard is still read. The composed schedule must validate and lower on the k840
// topology.
TEST(AttentionComposition, PackedHomesStayClearOfTheSourcesTheyAreFilledFrom) {
  // 8 tasks of 8 rows on tiles 0 to 7 and one 64-row key/value block on tile 0. After packing the source
  // shard is free, but the key and value homes become live while it is still read.
  const std::vector<RowShardPlacement> shards{{0, 0, 64, 64, TensorId{0}, 0xa0000}};
  // The single source shard is 64 * 64 * 2 = 8192 bytes on tile 0 at 0xA0000. Query, key and value
  // all read it.
  Schedule schedule = schedule_with(8, {home(0, 0, 0xa0000, 64 * 64 * 2)});
  const auto plan = append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, FlashAttentionConfig{1, 0, 64, 64, 1, 0, 0, 8, 0xa0000, 0xe8000});
  ASSERT_TRUE(plan.has_value()) << testing::error_text(plan.error());
  ASSERT_EQ(plan->key_values.size(), 1U);
  EXPECT_EQ(plan->key_values[0].tile, 0);
  // The key home starts at or above 0xA0000 + 8192 = 0xA2000, the end of the source.
  EXPECT_GE(plan->key_values[0].key_address, 0xa0000U + 64 * 64 * 2);
  EXPECT_TRUE(validate_allocations(schedule).has_value())
      << testing::error_text(validate_allocations(schedule).error());

  // The pack phases come first: query (pass 0 local, pass 1 for the remote tiles), key, value.
  const Allocation& key_home = only_home(schedule, plan->key_values[0].key_tensor);
  const Allocation& query_home = only_home(schedule, plan->tasks[0].query);
  const Allocation& output_home = only_home(schedule, plan->tasks[0].output);
  EXPECT_EQ(query_home.live_from, 1U);
  EXPECT_LT(query_home.live_from, key_home.live_from);
  EXPECT_EQ(output_home.live_until, FOREVER);
  // The source stays live three phases past the key home's first phase. So the key and value homes
  // overlap the source's lifetime and must avoid its bytes.
  EXPECT_EQ(only_home(schedule, TensorId{0}).live_until, key_home.live_from + 3);
  // After composition, the returned plan's own schedule is empty, since its phases and allocations
  // went into the caller's schedule.
  EXPECT_TRUE(plan->schedule.phases.empty());
  EXPECT_TRUE(plan->schedule.allocations.empty());
  EXPECT_TRUE(lower_tile_programs(schedule, exchange::Topology::k840()).has_value());
}

// Every layout fault is refused with a graph error, and the caller's schedule is left exactly as
// it was.
TEST(AttentionComposition, RejectsSourceLayoutsBeforeChangingAnything) {
  // Two sequences of 16 rows, hidden 32, on 4 tiles.
  const FlashAttentionConfig config{2, 0, 16, 32, 2, 8, 8, 4, 0xa0000, 0xe8000};
  // Shards are 0x90000-addressed and named by their tile: tensor id equals the tile.
  const auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns = 32) {
    return RowShardPlacement{tile, row_start, rows, columns, TensorId{tile}, 0x90000};
  };
  // Rows 0..16 on tile 0 and rows 16..32 on tile 1 cover the two sequences of 16 rows each.
  const std::vector<RowShardPlacement> good{shard(0, 0, 16), shard(1, 16, 16)};
  const CompileError counts = graph("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards");
  const CompileError query_layout = graph("row-sharded query layout does not match the attention configuration");
  const CompileError key_value_layout = graph("row-sharded K/V layouts do not match the attention configuration");
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> query, key, value;
    CompileError error;
  };
  // Several key faults, the short key rows and the duplicated key shard, are reported with the
  // query-layout message.
  const std::vector<Case> cases{
      {"no query shards", {}, good, good, counts},
      {"key and value counts differ", good, good, {shard(0, 0, 32)}, counts},
      {"query rows short", {shard(0, 0, 16)}, good, good, query_layout},
      {"key rows short", good, {shard(0, 0, 16)}, {shard(0, 0, 16)}, query_layout},
      {"query columns", {shard(0, 0, 16, 48), shard(1, 16, 16)}, good, good, query_layout},
      {"duplicated query shard", {shard(0, 0, 16), shard(1, 0, 16)}, good, good, query_layout},
      {"gap and overlap", {shard(0, 0, 12), shard(1, 10, 20)}, good, good, query_layout},
      {"duplicated key shard", good, {shard(0, 0, 16), shard(1, 0, 16)}, {shard(0, 0, 16), shard(1, 0, 16)},
       query_layout},
      {"query shard beyond the tiles", {shard(0, 0, 16), shard(4, 16, 16)}, good, good,
       graph("a query shard on tile 4 is beyond the schedule's 4 tiles")},
      {"key/value rows differ", good, good, {shard(0, 0, 8), shard(1, 8, 24)}, key_value_layout},
      {"value columns", good, good, {shard(0, 0, 16), shard(1, 16, 16, 16)}, key_value_layout},
      {"value shard beyond the tiles", good, good, {shard(0, 0, 16), shard(9, 16, 16)},
       graph("a value shard on tile 9 is beyond the schedule's 4 tiles")},
      {"key shard beyond the tiles", good, {shard(0, 0, 16), shard(7, 16, 16)}, good,
       graph("a key shard on tile 7 is beyond the schedule's 4 tiles")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_with(4, {home(0, 0, 0x90000, 0x400), home(1, 1, 0x90000, 0x400)});
    const Schedule before = schedule;
    const auto result = append_flash_attention_from_a16_qkv(schedule, c.query, c.key, c.value, config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(schedule, before);
  }
}

TEST(AttentionComposition, AutomaticQueryBlockingRetriesWithFewerBlocksUntilBalancingSucceeds) {
  // Tiles 2 to 7 are full: only two bundles can be placed.
  std::vector<Allocation> parent{home(0, 0, 0x90000, 64 * 64 * 2)};
  for (std::uint16_t tile = 2; tile < 8; ++tile) {
    // Each home of 0x48000 = 0xE8000 - 0xA0000 bytes fills the data window of tiles 2 to 7. That
    // leaves tiles 0 and 1 for bundles.
    parent.push_back(home(10 + tile, tile, 0xa0000, 0x48000));
  }
  const std::vector<RowShardPlacement> shards{{0, 0, 64, 64, TensorId{0}, 0x90000}};
  {
    Schedule schedule = schedule_with(8, parent);
    // Query block rows 0 lets composition pick its own blocking. It retries with fewer blocks
    // until balancing succeeds, which ends at two tasks of 32 rows.
    const auto plan = append_flash_attention_from_a16_qkv(
        schedule, shards, shards, shards, FlashAttentionConfig{1, 0, 64, 64, 1, 0, 0, 8, 0xa0000, 0xe8000});
    ASSERT_TRUE(plan.has_value()) << testing::error_text(plan.error());
    EXPECT_EQ(plan->query_block_rows, 32);
    EXPECT_EQ(plan->tasks.size(), 2U);
    EXPECT_TRUE(validate_allocations(schedule).has_value());
  }
  {
    Schedule schedule = schedule_with(8, parent);
    // An explicit query block of 8 rows asks for 64 / 8 = 8 bundles. Nothing retries, and matching
    // fails on logical tile 5 with only tiles 0 and 1 feasible.
    const auto plan = append_flash_attention_from_a16_qkv(
        schedule, shards, shards, shards, FlashAttentionConfig{1, 0, 64, 64, 1, 8, 0, 8, 0xa0000, 0xe8000});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(),
              memory("attention bundle matching cannot place logical tile 5 with 2 feasible physical tiles"));
  }
}

TEST(AttentionComposition, SourcesAreReadAndEndedAsTheCallersHomesHaveThem) {
  // A schedule of 2 phases on 4 tiles: the query is tensor 1 on tile 0, key and value tensor 2 on tile
  // 1. The task and its key/value block stay on tile 0: the query packs in phases 2 and 3 (ending at 4),
  // the key in 4 and 5, the value in 6 and 7, so tensor 2 ends at 8.
  const std::vector<RowShardPlacement> query{{0, 0, 8, 64, TensorId{1}, 0x90000}};
  const std::vector<RowShardPlacement> key_value{{1, 0, 8, 64, TensorId{2}, 0x90000}};
  // Returns a factory for each case. It builds a four-tile, two-phase parent from tensor 2's
  // resident home on tile 1 plus the given query homes, then composes attention into it.
  const auto compose = [&](std::vector<Allocation> query_homes) {
    return [=] {
      std::vector<Allocation> allocations{home(2, 1, 0x90000, 1024)};
      allocations.insert(allocations.end(), query_homes.begin(), query_homes.end());
      return testing::call_on(schedule_with(4, allocations, compute_phases(2)), [&](Schedule& schedule) {
        return append_flash_attention_from_a16_qkv(schedule, query, key_value, key_value,
                                                   FlashAttentionConfig{1, 0, 8, 64, 1, 8, 8, 4, 0xa0000, 0xe8000});
      });
    };
  };
  // The message expected whenever tensor 1's strip has no live home over its packing phases [2,
  // 4).
  const std::string unheld =
      "invalid graph: attention source tensor 1 has no live home on tile 0 holding its 1024-byte strip at 0x90000 "
      "over phases [2, 4)";
  using testing::Outcome;
  testing::expect_rule({
      {"a query home live to the end", compose({home(1, 0, 0x90000, 1024)}), Outcome::Lowers},
      {"a query home ending after its packing, its bytes reused then",
       compose({home(1, 0, 0x90000, 1024, 0, 5), home(8, 0, 0x90000, 1024, 5)}), Outcome::Lowers},
      {"a query home ending during its packing, its bytes reused then",
       compose({home(1, 0, 0x90000, 1024, 0, 3), home(8, 0, 0x90000, 1024, 3)}), Outcome::GraphError, unheld},
      {"a query in a backed alias", compose({home(5, 0, 0x90000, 2048), alias_of(1, 5, 0, 0x90000, 1024)}),
       Outcome::Lowers},
      {"a query in an alias whose source home ended",
       compose({home(5, 0, 0x90000, 2048, 0, 1), alias_of(1, 5, 0, 0x90000, 1024)}), Outcome::GraphError, unheld},
      {"a query in an alias outside its source", compose({home(5, 0, 0x90000, 512), alias_of(1, 5, 0, 0x90000, 1024)}),
       Outcome::GraphError, unheld},
      {"a query in a cycle of aliases",
       compose({alias_of(5, 1, 0, 0x90000, 1024), alias_of(1, 5, 0, 0x90000, 1024)}), Outcome::GraphError, unheld},
      {"an alias of the query ending with its packing",
       compose({home(1, 0, 0x90000, 1024), alias_of(9, 1, 0, 0x90000, 256, 0, 4)}), Outcome::Lowers},
      {"an alias of the query live to the end",
       compose({home(1, 0, 0x90000, 1024), alias_of(9, 1, 0, 0x90000, 256)}), Outcome::GraphError,
       "invalid graph: tensor 1 cannot end at phase 4 while its alias 9 on tile 0 at 0x90000 stays live until phase "
       "18446744073709551615"},
      {"an alias of the key and value ending with their packing",
       compose({home(1, 0, 0x90000, 1024), alias_of(9, 2, 1, 0x90000, 256, 0, 8)}), Outcome::Lowers},
      {"an alias of the key and value outliving their packing by a phase",
       compose({home(1, 0, 0x90000, 1024), alias_of(9, 2, 1, 0x90000, 256, 0, 9)}), Outcome::GraphError,
       "invalid graph: tensor 2 cannot end at phase 8 while its alias 9 on tile 1 at 0x90000 stays live until phase "
       "9"},
  });
}

// Each source ends at the latest pack end among the kinds that read it. Only homes still open at
// that end are touched. Aliases of another tensor keep their own ends.
TEST(AttentionSourceLifetimes, EndOnlyOpenHomesAtTheirLatestPackEnd) {
  // Tensor 5: an early home that already ended, an open home and an alias of it that ends before the
  // source does; tensor 6 serves two kinds.
  Schedule schedule =
      schedule_with(4,
                    {home(5, 1, 0x90000, 0x100, 0, 2), home(5, 0, 0x90000, 0x100),
                     Allocation{TensorId{7}, 0, 0x90000, 0x40, 1, 5, AllocationKind::home_alias(TensorId{5})},
                     home(6, 2, 0x90000, 0x100)},
                    compute_phases(3));
  const std::vector<RowShardPlacement> five{{0, 0, 8, 16, TensorId{5}, 0x90000}};
  const std::vector<RowShardPlacement> six{{2, 0, 8, 16, TensorId{6}, 0x90000}};
  // The three entries are query, key and value. Tensor 6 is listed for key and value with ends 9
  // and 7, and the later end, 9, is applied.
  ASSERT_TRUE(end_attention_source_lifetimes(schedule, {{{five, PROVISIONAL_PACK_END}, {six, 9}, {six, 7}}}));
  EXPECT_EQ(schedule.allocations[0].live_until, 2U) << "an ended home came back to life";
  EXPECT_EQ(schedule.allocations[1].live_until, PROVISIONAL_PACK_END);
  EXPECT_EQ(schedule.allocations[2].live_until, 5U) << "aliases of another tensor are not sources";
  EXPECT_EQ(schedule.allocations[3].live_until, 9U);
  // The schedule grows to five phases before a second call sets tensor 5's final end to 6. This
  // replaces the provisional end, while the home that ended at 2 stays as it was.
  schedule.phases.resize(5, Phase::exchange_phase());
  ASSERT_TRUE(end_attention_source_lifetimes(schedule, {{{five, 6}, {{}, 0}, {{}, 0}}}));
  EXPECT_EQ(schedule.allocations[0].live_until, 2U);
  EXPECT_EQ(schedule.allocations[1].live_until, 6U);

  // Six phases now. Tensor 5's homes end at 2 and at 6, so neither is live at the pack phase asked
  // about.
  schedule.phases.resize(6, Phase::exchange_phase());
  struct Case {
    const char* name;
    RowShardPlacement shard;
    std::uint64_t live_until;
    CompileError error;
  };
  // Empty shard lists with end 0 stand for the kinds a case does not use.
  const std::vector<Case> cases{
      {"no home", {0, 0, 8, 16, TensorId{9}, 0}, 8, graph("attention source tensor 9 has no home allocation")},
      {"only ended homes", {0, 0, 8, 16, TensorId{5}, 0}, 8,
       graph("attention source tensor 5 is not live for its pack phase")},
      {"live only from its end", {0, 0, 8, 16, TensorId{6}, 0}, 0,
       graph("attention source tensor 6 is not live for its pack phase")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RowShardPlacement> source{c.shard};
    const auto result = end_attention_source_lifetimes(schedule, {{{source, c.live_until}, {{}, 0}, {{}, 0}}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// Ending a source may only shorten a home that is open past the end. An alias that would outlive
// its source's new end makes the call fail, with the schedule unchanged.
TEST(AttentionSourceLifetimes, EndingNeverLengthensStorageNorStrandsAnAlias) {
  // Tensor 1 is the source, ended at phase 4 (or provisionally) in a schedule of 2 phases.
  const std::vector<RowShardPlacement> source{{0, 0, 8, 64, TensorId{1}, 0x90000}};
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint64_t live_until;
    std::vector<std::uint64_t> ends;  // every allocation's end after the call
    std::string message = {};         // a refusal's, which changes nothing
  };
  const std::vector<Case> cases{
      {"a home open to the end ends with the packing", {home(1, 0, 0x90000, 1024)}, 4, {4}},
      {"a home ending after the packing ends with it", {home(1, 0, 0x90000, 1024, 0, 6)}, 4, {4}},
      {"a home ending before the packing keeps its end",
       {home(1, 0, 0x90000, 1024, 0, 3), home(8, 0, 0x90000, 1024, 3)}, 4, {3, FOREVER}},
      {"the provisional end keeps a finite home", {home(1, 0, 0x90000, 1024, 0, 3)}, PROVISIONAL_PACK_END, {3}},
      {"an alias ending with the source", {home(1, 0, 0x90000, 1024), alias_of(9, 1, 0, 0x90100, 0x100, 1, 4)}, 4,
       {4, 4}},
      {"an alias outliving the ending",
       {home(1, 0, 0x90000, 1024), alias_of(9, 1, 0, 0x90100, 0x100, 1, 5)}, 4, {FOREVER, 5},
       "invalid graph: tensor 1 cannot end at phase 4 while its alias 9 on tile 0 at 0x90100 stays live until phase 5"},
      {"an alias outliving the provisional end", {home(1, 0, 0x90000, 1024), alias_of(9, 1, 0, 0x90100, 0x100)},
       PROVISIONAL_PACK_END, {FOREVER, FOREVER},
       "invalid graph: tensor 1 cannot end at phase 18446744073709551614 while its alias 9 on tile 0 at 0x90100 "
       "stays live until phase 18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_with(4, c.allocations, compute_phases(2));
    const Schedule before = schedule;
    const auto result = end_attention_source_lifetimes(schedule, {{{source, c.live_until}, {{}, 0}, {{}, 0}}});
    // Cases with a message expect a refusal with that exact text and no change. All the others
    // must succeed, give the listed ends and still validate.
    if (!c.message.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(testing::error_text(result.error()), c.message);
      EXPECT_EQ(schedule, before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << testing::error_text(result.error());
    std::vector<std::uint64_t> ends;
    for (const Allocation& allocation : schedule.allocations) {
      ends.push_back(allocation.live_until);
    }
    EXPECT_EQ(ends, c.ends);
    EXPECT_TRUE(validate_allocations(schedule).has_value());
  }
}

// Remapping adds an offset to every tensor id in the plan. An offset that would overflow a 64-bit
// id is refused before anything changes, and shared commands are copied, not edited.
TEST(AttentionTensorRemap, ShiftsEveryIdentifierAndCopiesSharedCommands) {
  FlashAttentionPlan plan = single_task_plan(4);
  const FlashAttentionPlan before = plan;
  const SharedKernelCommand first_command = plan.schedule.phases[1].as_compute()->commands.front();
  // UINT64_MAX - 2 plus the plan's seven ids (0 to 6) cannot fit in 64 bits.
  auto overflow = remap_attention_tensors(plan, UINT64_MAX - 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), graph("attention tensor ID overflow"));
  EXPECT_EQ(plan, before);

  ASSERT_TRUE(remap_attention_tensors(plan, 100).has_value());
  EXPECT_EQ(plan.tasks[0].query, TensorId{100});
  // The value tensor, id 6, becomes 106. It is also allocation index 6.
  EXPECT_EQ(plan.key_values[0].value_tensor, TensorId{106});
  EXPECT_EQ(plan.schedule.allocations[6].tensor, TensorId{106});
  const KernelCommand& command = *plan.schedule.phases[1].as_compute()->commands.front();
  EXPECT_EQ(command.output.value, first_command->output.value + 100);
  EXPECT_EQ(command.inputs[0].value, first_command->inputs[0].value + 100);
  // The original shared command still names the unshifted score tensor.
  EXPECT_EQ(first_command->output, before.tasks[0].scores) << "a shared command was changed in place";
}


// Two query row ranges of 4 rows, two heads of dimension 6 (hidden 12, stored as one 16-column panel):
// range 0 on tiles 1 and 2, range 4 on tiles 2 and 3. Outputs are tensors 10 to 13 with open homes.
struct GatherFixture {
  // Each output home is 4 rows * 6 columns * 2 bytes = 48 bytes. Tile 2 holds two outputs, at
  // 0x90000 and 0x90100.
  Schedule schedule = schedule_with(4, {home(10, 1, 0x90000, 48), home(11, 2, 0x90000, 48),
                                        home(12, 2, 0x90100, 48), home(13, 3, 0x90000, 48)});
  FlashAttentionPlan plan;

  GatherFixture() {
    plan.head_dimension = 6;
    // Listed out of order: the gather orders by (batch, row start, rows), then head.
    plan.tasks = {task(0, 4, 1, 3, 13), task(0, 0, 0, 1, 10), task(0, 4, 0, 2, 12, 0x90100), task(0, 0, 1, 2, 11)};
  }

  static AttentionTaskPlacement task(std::uint16_t batch, std::uint16_t row_start, std::uint16_t head,
                                     std::uint16_t tile, std::uint64_t output, std::uint32_t address = 0x90000) {
    // Only the fields the gather reads are set here. Every other field keeps its default.
    AttentionTaskPlacement placed;
    placed.batch = batch;
    placed.head = head;
    placed.query_row_start = row_start;
    placed.query_rows = 4;
    placed.tile = tile;
    placed.output = TensorId{output};
    placed.output_address = address;
    return placed;
  }
};

// Each row group is gathered onto the tile of one of its heads: rows 0 go to tile 1 and rows 4 to
// tile 2. Their shards are fresh tensors 14 and 15, numbered after the largest id in the schedule,
// 13.
TEST(AttentionGather, GathersHeadsIntoPanelPaddedShardsOnTilesThatHoldAHead) {
  GatherFixture fixture;
  const auto shards =
      append_flash_attention_to_a16_row_shards(fixture.schedule, fixture.plan, 0xa0000, 0xa1000);
  ASSERT_TRUE(shards.has_value()) << testing::error_text(shards.error());
  const std::vector<RowShardPlacement> expected{{1, 0, 4, 12, TensorId{14}, 0xa0000},
                                                {2, 4, 4, 12, TensorId{15}, 0xa0000}};
  EXPECT_EQ(*shards, expected);
  // 4 rows of one whole 16-column panel: 128 bytes, not 4 x 12 x 2.
  EXPECT_EQ(fixture.schedule.allocations[4],
            (Allocation{TensorId{14}, 1, 0xa0000, 128, 1, FOREVER, AllocationKind::home()}));
  EXPECT_EQ(fixture.schedule.allocations[5].size, 128U);

  ASSERT_EQ(fixture.schedule.phases.size(), 2U);
  // Each remote head is sent from its task's tile to the shard's tile. It lands at 0x50000 plus
  // 48, past the slot taken by head 0 of the same group.
  const std::vector<Transfer> transfers{{2, 1, TensorId{11}, 48, 0x50030}, {3, 2, TensorId{13}, 48, 0x50030}};
  EXPECT_EQ(fixture.schedule.phases[0].as_exchange()->transfers, transfers);
  const auto& commands = fixture.schedule.phases[1].as_compute()->commands;
  ASSERT_EQ(commands.size(), 4U);
  EXPECT_EQ(fixture.schedule.phases[1].as_compute()->op, OpId{1});
  // The command for head 1 of rows 0 runs on tile 1. It writes tensor 14 and reads the staged
  // tensor 11, with arguments {4, 6} for 4 rows of head dimension 6.
  const KernelCommand expected_command{
      1,
      TensorId{14},
      {TensorId{11}, TensorId{11}},
      {4, 6},
      make_shared_value<SpecializationKey>(
          SpecializationKey{"attention_unpack_head_f16", {4, 6}, 6, "head-1-rows-0", 8, KernelAbi::generic()}),
      CommandMetadata{{"label", "gather attention heads"}, {"head", "1"}, {"row_start", "0"}, {"rows", "4"}}};
  EXPECT_EQ(*commands[1], expected_command);
  EXPECT_EQ(commands[2]->output, TensorId{15});
  EXPECT_EQ(commands[2]->inputs.front(), TensorId{12});
  for (std::size_t output = 0; output < 4; ++output) {
    // All four outputs now end at phase 2, the end of the gather's two phases.
    EXPECT_EQ(fixture.schedule.allocations[output].live_until, 2U);
  }
}

TEST(AttentionGather, SplitsHeadsIntoPassesThatFitTheExchangeWindow) {
  // Heads of 4 rows x 2048 columns are 16384 bytes: two per pass, the third in a pass of its own.
  Schedule schedule = schedule_with(4, {home(10, 1, 0x90000, 16384), home(11, 2, 0x90000, 16384),
                                        home(12, 3, 0x90000, 16384)});
  FlashAttentionPlan plan;
  plan.head_dimension = 2048;
  plan.tasks = {GatherFixture::task(0, 0, 0, 1, 10), GatherFixture::task(0, 0, 1, 2, 11),
                GatherFixture::task(0, 0, 2, 3, 12)};
  const auto shards = append_flash_attention_to_a16_row_shards(schedule, plan, 0xa0000, 0xe8000);
  ASSERT_TRUE(shards.has_value()) << testing::error_text(shards.error());
  ASSERT_EQ(schedule.phases.size(), 4U);
  // Heads 1 and 2 come from tiles 2 and 3, and head 0 is already on tile 1. Head 1 lands one head
  // past 0x50000, at 0x54000, and the second pass restarts at 0x50000.
  const std::vector<Transfer> first{{2, 1, TensorId{11}, 16384, 0x54000}};
  const std::vector<Transfer> second{{3, 1, TensorId{12}, 16384, 0x50000}};
  EXPECT_EQ(schedule.phases[0].as_exchange()->transfers, first);
  EXPECT_EQ(schedule.phases[2].as_exchange()->transfers, second);
  EXPECT_EQ(schedule.phases[1].as_compute()->commands.size(), 2U);
  // Each pass is one exchange phase followed by its compute phase, so two passes give four phases
  // with two unpacks and then one.
  EXPECT_EQ(schedule.phases[3].as_compute()->commands.size(), 1U);
}

TEST(AttentionGather, ReportsEveryFaultWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(GatherFixture&)> change;
    std::vector<MemoryArena> arenas;
    CompileError error;
    // When this is false, the destination homes of groups gathered before the failure stay in the
    // schedule.
    bool appends_nothing;  // else the destinations of the groups before the failing one stay
  };
  const CompileError arena_error = graph("attention output gather requires tasks and an aligned SRAM arena");
  const std::vector<MemoryArena> window{MemoryArena::low(0xa0000, 0xa1000)};
  // No case adds a phase. Cases marked as appending nothing must also leave exactly the fixture's
  // four allocations.
  const std::vector<Case> cases{
      {"no tasks", [](GatherFixture& f) { f.plan.tasks.clear(); }, window, arena_error, true},
      {"no arena", [](GatherFixture&) {}, {}, arena_error, true},
      {"misaligned arena", [](GatherFixture&) {}, {MemoryArena::low(0xa0004, 0xa1000)}, arena_error, true},
      {"empty arena", [](GatherFixture&) {}, {MemoryArena::low(0xa1000, 0xa1000)}, arena_error, true},
      {"missing head", [](GatherFixture& f) { f.plan.tasks.erase(f.plan.tasks.begin()); }, window,
       graph("attention output has incomplete head coverage"), false},
      {"repeated head", [](GatherFixture& f) { f.plan.tasks[0].head = 0; }, window,
       graph("attention output has incomplete head coverage"), false},
      {"hidden size beyond 16 bits", [](GatherFixture& f) { f.plan.head_dimension = 40000; }, window,
       graph("attention hidden size overflow"), true},
      {"no tile has room", [](GatherFixture&) {}, {MemoryArena::low(0xa0000, 0xa0040)},
       memory("no distinct tile can hold a 128-byte attention output shard"), true},
      {"a head larger than the window", [](GatherFixture& f) { f.plan.head_dimension = 4200; },
       {MemoryArena::low(0xa0000, 0xe8000)},
       graph("one attention head row shard is 33600 bytes, larger than the exchange window"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatherFixture fixture;
    c.change(fixture);
    const auto result = append_flash_attention_to_a16_row_shards_in_arenas(fixture.schedule, fixture.plan, c.arenas);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(fixture.schedule.phases.empty());
    if (c.appends_nothing) {
      EXPECT_EQ(fixture.schedule.allocations.size(), 4U);
    }
  }
}


// The gather must read each task's output from a live home or a backed alias that holds exactly
// its head, on the task's tile, at the task's address, word-aligned, over the gather's phases [0,
// 2). Aliases of the output must not outlive its new end.
TEST(AttentionGather, ReadsEachTaskOutputWhereLoweringFindsIt) {
  // The fixture gathers head 1 of rows 4..8 (tensor 13, 48 bytes at 0x90000 on tile 3) onto tile 2: its
  // transfer in phase 0, its unpack in phase 1.
  const auto gather = [](std::function<void(GatherFixture&)> change) {
    // Builds a fresh fixture for each run, applies the change and appends the gather through
    // call_on, so expect_rule can lower the result.
    return [change] {
      GatherFixture fixture;
      change(fixture);
      return testing::call_on(fixture.schedule, [&](Schedule& schedule) {
        return append_flash_attention_to_a16_row_shards(schedule, fixture.plan, 0xa0000, 0xa1000);
      });
    };
  };
  // The fixture with tensor 13's home replaced by `homes`.
  const auto output_13_in = [](std::vector<Allocation> homes) {
    // Drops every allocation of tensor 13 and appends the replacement homes in its place.
    return [homes](GatherFixture& fixture) {
      fixture.schedule.allocations.retain([](const Allocation& allocation) { return allocation.tensor.value != 13; });
      fixture.schedule.allocations.extend(homes);
    };
  };
  const std::string unheld =
      "invalid graph: attention output tensor 13 has no live home on tile 3 holding its 48-byte head at 0x90000 over "
      "phases [0, 2)";
  using testing::Outcome;
  testing::expect_rule({
      {"outputs exactly filling their homes", gather([](GatherFixture&) {}), Outcome::Lowers},
      {"a home holding half the head", gather(output_13_in({home(13, 3, 0x90000, 24)})), Outcome::GraphError, unheld},
      {"a task on a tile where its output does not live",
       gather([](GatherFixture& fixture) { fixture.plan.tasks[0].tile = 1; }), Outcome::GraphError,
       "invalid graph: attention output tensor 13 has no live home on tile 1 holding its 48-byte head at 0x90000 over "
       "phases [0, 2)"},
      {"an output home that ended", gather(output_13_in({home(13, 3, 0x90000, 48, 0, 1)})), Outcome::GraphError,
       unheld},
      {"an output at an offset inside its home",
       gather([&](GatherFixture& fixture) {
         // A 96-byte home at 0x90000 with the task addressing 0x90030: the head lies inside the
         // home, but is not at its start.
         output_13_in({home(13, 3, 0x90000, 96)})(fixture);
         fixture.plan.tasks[0].output_address = 0x90030;
       }),
       Outcome::GraphError,
       "invalid graph: attention output tensor 13 on tile 3 is addressed at its home 0x90000, not at its 48-byte head "
       "at 0x90030"},
      {"two live homes of the output on its tile",
       gather(output_13_in({home(13, 3, 0x90000, 48), home(13, 3, 0x90200, 48)})), Outcome::GraphError,
       "invalid graph: attention output tensor 13 has two live homes on tile 3 at phase 0: 0x90000 and 0x90200"},
      {"an output in a backed alias",
       gather(output_13_in({home(20, 3, 0x90000, 64), alias_of(13, 20, 3, 0x90000, 48)})), Outcome::Lowers},
      {"an output in an alias whose source home ended",
       gather(output_13_in({home(20, 3, 0x90000, 64, 0, 1), alias_of(13, 20, 3, 0x90000, 48)})), Outcome::GraphError,
       unheld},
      {"an output in an alias outside its source",
       gather(output_13_in({home(20, 3, 0x90000, 32), alias_of(13, 20, 3, 0x90000, 48)})), Outcome::GraphError,
       unheld},
      {"an output in a cycle of aliases",
       gather(output_13_in({alias_of(20, 13, 3, 0x90000, 48), alias_of(13, 20, 3, 0x90000, 48)})),
       Outcome::GraphError, unheld},
      {"an output that travels from off a whole word",
       gather([&](GatherFixture& fixture) {
         // Home and task both start at 0x90002, which is inside the home but not on a whole word.
         output_13_in({home(13, 3, 0x90002, 48)})(fixture);
         fixture.plan.tasks[0].output_address = 0x90002;
       }),
       Outcome::GraphError,
       "invalid graph: attention output tensor 13 on tile 3 starts at 0x90002, not on a whole word"},
      {"heads of an odd dimension", gather([](GatherFixture& fixture) { fixture.plan.head_dimension = 3; }),
       Outcome::GraphError, "invalid graph: attention output gather requires an even head dimension"},
      {"an alias of an output outliving the gather",
       gather([](GatherFixture& fixture) {
         // An alias of tensor 13 live until phase 10 outlives the gather's end of tensor 13 at
         // phase 2.
         fixture.schedule.allocations.push(alias_of(30, 13, 3, 0x90000, 16, 0, 10));
       }),
       Outcome::GraphError,
       "invalid graph: tensor 13 cannot end at phase 2 while its alias 30 on tile 3 at 0x90000 stays live until phase "
       "10"},
  });
}

TEST(AttentionGather, SplitsAWindowOfHeadsSoThatEveryExchangePhaseEncodes) {
  // A hand-built plan of one 1-row group of heads of dimension 2 (4 bytes), head h on tile 1 + h mod 1471:
  // all heads fit one window, but the destination cannot receive them in one exchange phase.
  const auto many_heads = [](std::uint16_t heads) {
    // Head h has a 4-byte output on tile 1 + h mod 1471. Every further 1471 heads move the address
    // 8 bytes up on the same tiles.
    GatherFixture fixture;
    fixture.schedule = schedule_with(1472, {});
    fixture.plan.head_dimension = 2;
    fixture.plan.tasks.clear();
    for (std::uint16_t head = 0; head < heads; ++head) {
      const auto tile = static_cast<std::uint16_t>(1 + head % 1471);
      const auto address = static_cast<std::uint32_t>(0x90000 + head / 1471 * 8);
      AttentionTaskPlacement task = GatherFixture::task(0, 0, head, tile, 100 + head, address);
      task.query_rows = 1;
      fixture.plan.tasks.push_back(task);
      fixture.schedule.allocations.push(home(100 + head, tile, address, 4));
    }
    return fixture;
  };
  // With 8192 heads the exchange must be split into more than two phases. 300 heads fit in one
  // exchange phase and its compute phase.
  for (const std::uint16_t heads : {std::uint16_t{8192}, std::uint16_t{300}}) {
    SCOPED_TRACE(heads);
    GatherFixture fixture = many_heads(heads);
    ASSERT_TRUE(append_flash_attention_to_a16_row_shards(fixture.schedule, fixture.plan, 0xc0000, 0xe8000));
    EXPECT_EQ(fixture.schedule.phases.size() > 2, heads == 8192);
    EXPECT_TRUE(testing::validates_and_lowers(fixture.schedule));
  }
  // Both heads of one group read one output on tile 2, whose window is full: the destination receives
  // the output once per pass.
  GatherFixture fixture;
  // Two heads of one group read the same output, tensor 11 on tile 2.
  fixture.plan.tasks = {GatherFixture::task(0, 0, 0, 2, 11), GatherFixture::task(0, 0, 1, 2, 11)};
  // The 0x1000-byte home at 0xA0000 fills tile 2's part of the gather window [0xA0000, 0xA1000).
  fixture.schedule.allocations.push(home(50, 2, 0xa0000, 0x1000));
  ASSERT_TRUE(append_flash_attention_to_a16_row_shards(fixture.schedule, fixture.plan, 0xa0000, 0xa1000));
  // Two passes of one exchange phase and one compute phase each.
  EXPECT_EQ(fixture.schedule.phases.size(), 4U);
  EXPECT_TRUE(testing::validates_and_lowers(fixture.schedule));
}

// A head strip can come from a shard on the task's tile, read in place, or from other tiles, sent
// into the exchange window. Every piece gets one pack command.
TEST(AttentionPacking, CopiesEveryHeadStripFromLocalAndStagedPieces) {
  // Two heads of dimension 16 on tiles 0 and 1; the query rows lie in two shards on tiles 0 and 2.
  const auto plan =
      plan_flash_attention_for_relocation(FlashAttentionConfig{1, 8, 8, 32, 2, 8, 8, 4, 0xa0000, 0xe8000});
  ASSERT_TRUE(plan.has_value());
  const std::vector<RowShardPlacement> shards{{0, 0, 4, 32, TensorId{50}, 0x90000},
                                              {2, 4, 4, 32, TensorId{51}, 0x91000}};
  Schedule schedule = parent_holding(4, shards);
  // Fresh ids start at 100. After packing, take() gives 104, so 100 to 103 were used.
  FreshTensorIds tensor_ids(100, "attention");
  ASSERT_TRUE(append_attention_pack_phase(schedule, tensor_ids, shards, *plan, AttentionPackKind::Query).has_value());
  EXPECT_EQ(tensor_ids.take(), TensorId{104});
  ASSERT_EQ(schedule.phases.size(), 2U);
  // Head 0's first piece is on its own tile: no transfer. Remote strips are staged one after another.
  const std::vector<Transfer> transfers{{2, 0, TensorId{101}, 128, 0x50000},
                                        {0, 1, TensorId{102}, 128, 0x50000},
                                        {2, 1, TensorId{103}, 128, 0x50080}};
  EXPECT_EQ(schedule.phases[0].as_exchange()->transfers, transfers);
  // Index 5 is the fourth allocation appended after the parent's two homes: tensor 103, an alias
  // inside shard 51. It sits at 0x91080, 128 bytes into the shard, past head 0's panel, and is
  // live over the pack phases [0, 2).
  EXPECT_EQ(schedule.allocations[2 + 3], (Allocation{TensorId{103}, 2, 0x91080, 128, 0, 2,
                                                 AllocationKind::home_alias(TensorId{51})}));
  const auto& commands = schedule.phases[1].as_compute()->commands;
  ASSERT_EQ(commands.size(), 4U);
  // The last command packs head 1's rows 4..8 on tile 1 from staged tensor 103 into task 1's
  // query. Its metadata gives destination row start 4.
  const KernelCommand expected{
      1,
      plan->tasks[1].query,
      {TensorId{103}, TensorId{103}},
      {4, 0, 4 << 10, 4, 8},
      make_shared_value<SpecializationKey>(SpecializationKey{
          "attention_pack_query_f16", {4, 0, 4, 8, 16}, 6, "head-1-rows-4..8", 8, KernelAbi::generic()}),
      CommandMetadata{{"row_start", "4"}, {"rows", "4"}, {"destination_row_start", "4"}, {"head", "1"}}};
  EXPECT_EQ(*commands[3], expected);
}

// A plan of one task of `rows` query rows of head 0 on tile 0, query tensor 7: all the packing reads.
FlashAttentionPlan one_query_task(std::uint16_t rows, std::uint16_t head_dimension) {
  // Only the fields packing reads are set. The task stays on tile 0 and head 0 with default
  // values.
  FlashAttentionPlan plan;
  plan.head_dimension = head_dimension;
  AttentionTaskPlacement task;
  task.query_rows = rows;
  task.query = TensorId{7};
  plan.tasks = {task};
  return plan;
}

TEST(AttentionPacking, StagesRemoteStripsInTheFirstPassWithRoom) {
  // One task of 640 rows of head dimension 24 (strips of two panels, rows x 64 bytes) on tile 0; the
  // sources lie on tile 1. The third strip no longer fits the first pass's window, the fourth does.
  const FlashAttentionPlan plan = one_query_task(640, 24);
  // Strips of head dimension 24 span two 16-column panels: 200 rows * 64 = 12800 bytes, and 40
  // rows * 64 = 2560.
  const std::vector<RowShardPlacement> shards{{1, 0, 200, 24, TensorId{1}, 0x90000},
                                              {1, 200, 200, 24, TensorId{2}, 0x90000},
                                              {1, 400, 200, 24, TensorId{3}, 0x90000},
                                              {1, 600, 40, 24, TensorId{4}, 0x90000}};
  Schedule schedule = parent_holding(2, shards, 3);
  FreshTensorIds tensor_ids(10, "attention");
  ASSERT_TRUE(append_attention_pack_phase(schedule, tensor_ids, shards, plan, AttentionPackKind::Query));
  ASSERT_EQ(schedule.phases.size(), 7U);
  // 0x53200 = 0x50000 + 12800, and 0x56400 = 0x50000 + 25600. Tensor 12's 12800 bytes no longer
  // fit after that, but tensor 13's 2560 do.
  const std::vector<Transfer> first{{1, 0, TensorId{10}, 12800, 0x50000},
                                    {1, 0, TensorId{11}, 12800, 0x53200},
                                    {1, 0, TensorId{13}, 2560, 0x56400}};
  const std::vector<Transfer> second{{1, 0, TensorId{12}, 12800, 0x50000}};
  EXPECT_EQ(schedule.phases[3].as_exchange()->transfers, first);
  EXPECT_EQ(schedule.phases[5].as_exchange()->transfers, second);
  // The parent's three phases come first, so the passes take phases 3 and 4, then 5 and 6. Each
  // compute phase's OpId is its position.
  EXPECT_EQ(schedule.phases[4].as_compute()->op, OpId{4});
  EXPECT_EQ(schedule.phases[6].as_compute()->op, OpId{6});
  // Index 6 is the third strip, tensor 12. It is live only over the second pass, [5, 7).
  EXPECT_EQ(schedule.allocations[4 + 2].live_from, 5U);
  EXPECT_EQ(schedule.allocations[4 + 2].live_until, 7U);
}

TEST(AttentionPacking, RejectsPiecesTheKernelsCannotTake) {
  // One task of 1040 rows of head dimension 16 on tile 0.
  const FlashAttentionPlan plan = one_query_task(1040, 16);
  // Builds 64-row shards up to `split`, then one shard, tensor 9999, for the rest of the 1040
  // rows.
  const auto shards_ending_at = [](std::uint16_t split) {
    std::vector<RowShardPlacement> shards;
    for (std::uint16_t row = 0; row < split; row = static_cast<std::uint16_t>(row + 64)) {
      shards.push_back({0, row, static_cast<std::uint16_t>(std::min(64, split - row)), 16, TensorId{row}, 0x90000});
    }
    shards.push_back({0, split, static_cast<std::uint16_t>(1040 - split), 16, TensorId{9999}, 0x90000});
    return shards;
  };
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> shards;
    // Empty when the case must succeed. Otherwise the exact error expected.
    std::optional<CompileError> error;
  };
  const std::vector<Case> cases{
      {"block-local row 1023", shards_ending_at(1023), std::nullopt},
      {"block-local row 1024", shards_ending_at(1024),
       graph("attention pack block-local row offset exceeds 10-bit ABI")},
      {"rows not covered", {{0, 0, 500, 16, TensorId{1}, 0x90000}},
       graph("attention rows 0..1040 have only 500 source rows")},
      {"strip larger than one transfer", {{0, 0, 1040, 16, TensorId{1}, 0x90000}},
       graph("attention source shard is 33280 bytes, larger than one exchange transfer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = parent_holding(1, c.shards);
    const Schedule before = schedule;
    FreshTensorIds tensor_ids(10000, "attention");
    const auto result = append_attention_pack_phase(schedule, tensor_ids, c.shards, plan, AttentionPackKind::Query);
    // A refusal must also leave the parent exactly as it was.
    ASSERT_EQ(result.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
      // Strips read before the refused piece are not left behind.
      EXPECT_EQ(schedule, before);
    }
  }
}

// One 8-row shard of hidden 64 on tile 0, one head, on 4 tiles: the smallest composition.
const std::vector<RowShardPlacement> SMALL_SHARDS{{0, 0, 8, 64, TensorId{0}, 0x90000}};
// One sequence of 8 rows, hidden 64 and one head, on 4 tiles, with data window [0xA0000, 0xE8000).
constexpr FlashAttentionConfig SMALL_CONFIG{1, 0, 8, 64, 1, 8, 8, 4, 0xa0000, 0xe8000};

// Every attention entry that places into arenas, run on the smallest input with the given arenas: the
// entry's error, or nothing once its result has been checked against the rule.
struct ArenaEntry {
  const char* name;
  // Returns the entry's error. On success the entry checks the result itself and returns nothing.
  std::function<std::optional<CompileError>(const std::vector<MemoryArena>&)> run;
};

std::vector<ArenaEntry> arena_entries() {
  // Each entry builds its own parent, so the arena under test is the only input that varies
  // between them.
  return {
      {"composition",
       [](const std::vector<MemoryArena>& arenas) -> std::optional<CompileError> {
         Schedule parent = parent_holding(4, SMALL_SHARDS);
         const auto plan = append_flash_attention_from_a16_qkv_in_arenas(parent, SMALL_SHARDS, SMALL_SHARDS,
                                                                         SMALL_SHARDS, SMALL_CONFIG, arenas);
         if (!plan) {
           return plan.error();
         }
         EXPECT_TRUE(testing::validates_and_lowers(parent));
         return std::nullopt;
       }},
      {"gather",
       [](const std::vector<MemoryArena>& arenas) -> std::optional<CompileError> {
         Schedule parent = parent_holding(4, SMALL_SHARDS);
         // The gather always composes with the default arenas first. Only the gather step is given
         // the arenas under test.
         const auto plan =
             append_flash_attention_from_a16_qkv(parent, SMALL_SHARDS, SMALL_SHARDS, SMALL_SHARDS, SMALL_CONFIG);
         EXPECT_TRUE(plan.has_value());
         const auto shards = append_flash_attention_to_a16_row_shards_in_arenas(parent, *plan, arenas);
         if (!shards) {
           return shards.error();
         }
         EXPECT_TRUE(testing::validates_and_lowers(parent));
         return std::nullopt;
       }},
      {"balancing",
       [](const std::vector<MemoryArena>& arenas) -> std::optional<CompileError> {
         FlashAttentionPlan plan = single_task_plan(4);
         // Balancing runs on a standalone plan against a parent holding the shard.
         const auto balanced = balance_attention_tiles_for_parent(parent_holding(4, SMALL_SHARDS), plan, arenas, 0);
         if (!balanced) {
           return balanced.error();
         }
         return std::nullopt;
       }},
      {"relocation",
       [](const std::vector<MemoryArena>& arenas) -> std::optional<CompileError> {
         Schedule parent = parent_holding(4, SMALL_SHARDS);
         FlashAttentionPlan plan = single_task_plan(4);
         const auto relocated = relocate_appended_attention(parent, plan, arenas);
         if (!relocated) {
           return relocated.error();
         }
         // The relocated plan's allocations are appended to the parent so that overlap with the
         // caller's data can be validated.
         parent.allocations.extend(plan.schedule.allocations.values());
         const auto valid = validate_allocations(parent);
         EXPECT_TRUE(valid.has_value()) << testing::error_text(valid.error());
         return std::nullopt;
       }},
  };
}

// When `rejected` is set, every entry must fail with a memory error. Otherwise every entry must
// succeed.
void expect_arena_rule(const std::vector<MemoryArena>& arenas, bool rejected) {
  for (const ArenaEntry& entry : arena_entries()) {
    SCOPED_TRACE(entry.name);
    const std::optional<CompileError> error = entry.run(arenas);
    if (rejected) {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->is_memory()) << testing::error_text(*error);
    } else {
      EXPECT_FALSE(error.has_value()) << testing::error_text(*error);
    }
  }
}

TEST(AttentionArenas, ArenasOverlappingTheExchangeWindowAreMemoryErrors) {
  struct Case {
    const char* name;
    std::vector<MemoryArena> arenas;
    bool rejected;
  };
  const std::vector<Case> cases{
      {"low arena over the window", {MemoryArena::low(0x50000, 0x60000)}, true},
      {"a second arena touching the window's last bytes",
       {MemoryArena::low(0xa0000, 0xe8000), MemoryArena::high(0x40000, 0x50008)},
       true},
      {"arena just above the window", {MemoryArena::low(0x58000, 0x80000)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_arena_rule(c.arenas, c.rejected);
  }
  // The composition's own data window is checked too, whatever its arenas.
  Schedule parent = parent_holding(4, SMALL_SHARDS);
  FlashAttentionConfig config = SMALL_CONFIG;
  // With data base 0x50000, the configuration's own data window meets the exchange window even
  // though the arenas are the valid data arena.
  config.data_base = 0x50000;
  const auto plan = append_flash_attention_from_a16_qkv_in_arenas(parent, SMALL_SHARDS, SMALL_SHARDS, SMALL_SHARDS,
                                                                  config, DATA_ARENA);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().is_memory());
}

TEST(AttentionArenas, ArenasBeyondDataMemoryAreMemoryErrors) {
  struct Case {
    const char* name;
    std::vector<MemoryArena> arenas;
    bool rejected;
  };
  const std::vector<Case> cases{
      {"low arena ending 8 bytes late", {MemoryArena::low(0xa0000, 0xe8008)}, true},
      {"high arena near the top of 32 bits", {MemoryArena::high(0x88000, 0xFFFFFFF0)}, true},
      {"arena ending at the end of data memory", {MemoryArena::high(0xd0000, 0xe8000)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_arena_rule(c.arenas, c.rejected);
  }
}

TEST(AttentionCallerInput, TilesBeyondTheScheduleAndExhaustedTensorIdsAreGraphErrors) {
  // A command on tile 9, outside the four-tile schedule.
  const auto command_on_tile_9 = make_shared_value<KernelCommand>(
      KernelCommand{9, TensorId{0}, {}, {}, make_shared_value<SpecializationKey>(SpecializationKey{
                                                "copy_u64", {}, 6, "copy", 8, KernelAbi::generic()}),
                    {}});
  struct Case {
    const char* name;
    std::function<void(Schedule&)> change;
  };
  // Each change is applied to a fresh parent for composition, balancing, relocation, packing and
  // source ending, and to a copy of the composed schedule for the gather.
  const std::vector<Case> cases{
      {"allocation on tile 9 of 4", [](Schedule& s) { s.allocations.push(home(77, 9, 0x90000, 0x100)); }},
      {"transfer to tile 9 of 4",
       [](Schedule& s) { s.phases.push_back(Phase::exchange_phase({Transfer{0, 9, TensorId{0}, 64, 0x50000}})); }},
      {"command on tile 9 of 4",
       [&](Schedule& s) { s.phases.push_back(Phase::compute_phase(OpId{s.phases.size()}, {command_on_tile_9})); }},
      {"tensor id 2^64 - 1", [](Schedule& s) { s.allocations.push(home(UINT64_MAX, 1, 0x90000, 0x100)); }},
  };
  // A plan composed into a clean parent, for the entries that read one.
  Schedule clean = parent_holding(4, SMALL_SHARDS);
  // Composed once before the loop. The gather cases reuse this plan on copies of its schedule.
  const auto composed =
      append_flash_attention_from_a16_qkv(clean, SMALL_SHARDS, SMALL_SHARDS, SMALL_SHARDS, SMALL_CONFIG);
  ASSERT_TRUE(composed.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Generic lambda, so the same check applies to every entry's result type.
    const auto expect_graph = [](const auto& result) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_graph()) << testing::error_text(result.error());
    };
    Schedule parent = parent_holding(4, SMALL_SHARDS);
    c.change(parent);
    expect_graph(append_flash_attention_from_a16_qkv(parent, SMALL_SHARDS, SMALL_SHARDS, SMALL_SHARDS, SMALL_CONFIG));
    Schedule gathered = clean;
    c.change(gathered);
    expect_graph(append_flash_attention_to_a16_row_shards(gathered, *composed, 0xc0000, 0xe8000));
    FlashAttentionPlan plan = single_task_plan(4);
    expect_graph(balance_attention_tiles_for_parent(parent, plan, DATA_ARENA, 0));
    expect_graph(relocate_appended_attention(parent, plan, DATA_ARENA));
    FreshTensorIds tensor_ids(1000, "attention");
    expect_graph(append_attention_pack_phase(parent, tensor_ids, SMALL_SHARDS, plan, AttentionPackKind::Query));
    // The end 8 is only a pack end. The error must come from the changed parent before any
    // lifetime is ended.
    expect_graph(end_attention_source_lifetimes(parent, {{{SMALL_SHARDS, 8}, {{}, 0}, {{}, 0}}}));
  }
  // Plans naming a tile beyond the schedule's.
  FlashAttentionPlan beyond = single_task_plan(4);
  // Tile 9 is beyond the parent's four tiles. Balancing and packing must refuse the plan itself.
  beyond.tasks[0].tile = 9;
  Schedule parent = parent_holding(4, SMALL_SHARDS);
  EXPECT_TRUE(balance_attention_tiles_for_parent(parent, beyond, DATA_ARENA, 0).error().is_graph());
  FreshTensorIds tensor_ids(1000, "attention");
  EXPECT_TRUE(append_attention_pack_phase(parent, tensor_ids, SMALL_SHARDS, beyond, AttentionPackKind::Query)
                  .error()
                  .is_graph());
  FlashAttentionPlan composed_beyond = *composed;
  composed_beyond.tasks[0].tile = 9;
  Schedule gathered = clean;
  EXPECT_TRUE(append_flash_attention_to_a16_row_shards(gathered, composed_beyond, 0xc0000, 0xe8000).error().is_graph());
}

// Every entry that creates tensors must report running out of 64-bit ids as the same graph error.
TEST(AttentionTensorIds, RunningOutOfTensorIdsIsAGraphError) {
  const CompileError overflow = graph("attention tensor ID overflow");
  {
    // The plan's 7 tensors take the identifiers up to 2^64 - 2; the query strip takes the last one and
    // the key strip finds none.
    const std::vector<RowShardPlacement> shards{{0, 0, 8, 64, TensorId{UINT64_MAX - 8}, 0x90000}};
    Schedule parent = parent_holding(4, shards);
    const auto plan = append_flash_attention_from_a16_qkv(parent, shards, shards, shards, SMALL_CONFIG);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), overflow) << testing::error_text(plan.error());
  }
  {
    Schedule parent = parent_holding(4, SMALL_SHARDS);
    // Only the id UINT64_MAX remains, and two strips need two.
    FreshTensorIds tensor_ids(UINT64_MAX, "attention");
    // Two heads of dimension 32: two strips.
    const auto plan =
        plan_flash_attention_for_relocation(FlashAttentionConfig{1, 8, 8, 64, 2, 8, 8, 4, 0xa0000, 0xe8000});
    ASSERT_TRUE(plan.has_value());
    const auto packed = append_attention_pack_phase(parent, tensor_ids, SMALL_SHARDS, *plan, AttentionPackKind::Query);
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error(), overflow);
  }
  {
    // Two output groups after a parent whose largest identifier is 2^64 - 2.
    GatherFixture fixture;
    // The largest id in use becomes UINT64_MAX - 1. Only UINT64_MAX is left for the gather's two
    // output groups.
    fixture.schedule.allocations.push(home(UINT64_MAX - 1, 0, 0x90000, 0x100));
    const auto shards = append_flash_attention_to_a16_row_shards(fixture.schedule, fixture.plan, 0xa0000, 0xa1000);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error(), overflow);
  }
}

TEST(AttentionPacking, StripsMustLieInALiveHomeOfTheirSource) {
  // Hidden 24, two heads of dimension 12: head 1's columns 12 to 23 span both panels, so its strips read
  // 8 rows x 32 columns x 2 = 512 bytes, more than 8 rows x 24 columns x 2.
  const std::vector<RowShardPlacement> shards{{0, 0, 8, 24, TensorId{0}, 0x90000}};
  // Two heads of dimension 12 on four tiles, with data window [0xA0000, 0xE8000).
  const FlashAttentionConfig config{1, 0, 8, 24, 2, 8, 8, 4, 0xa0000, 0xe8000};
  struct Case {
    const char* name;
    Allocation home;
    bool rejected;
  };
  const std::vector<Case> cases{
      {"home of rows x columns", home(0, 0, 0x90000, 8 * 24 * 2), true},
      {"home on another tile", home(0, 1, 0x90000, 512), true},
      {"home of whole panels", home(0, 0, 0x90000, 512), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule parent = schedule_with(4, {c.home});
    const auto plan = append_flash_attention_from_a16_qkv(parent, shards, shards, shards, config);
    if (c.rejected) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_TRUE(plan.error().is_graph()) << testing::error_text(plan.error());
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << testing::error_text(plan.error());
    ASSERT_TRUE(append_flash_attention_to_a16_row_shards(parent, *plan, 0xc0000, 0xe8000).has_value());
    EXPECT_TRUE(testing::validates_and_lowers(parent));
  }
  // Inside its home but off a whole word: the exchange cannot send its strips.
  const std::vector<RowShardPlacement> unaligned{{0, 0, 8, 24, TensorId{0}, 0x90001}};
  Schedule parent = schedule_with(4, {home(0, 0, 0x90000, 1024)});
  const auto plan = append_flash_attention_from_a16_qkv(parent, unaligned, unaligned, unaligned, config);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().is_graph()) << testing::error_text(plan.error());
}

// Each strip is 128 rows * 64 columns * 2 = 16384 bytes. With one-row or two-row query blocks,
// nearly every one of the 1472 tiles receives one, and the pack phases must still lower.
TEST(AttentionPacking, EveryPackPhaseLowersWhenOneTileSendsManyStrips) {
  // One 128-row shard of hidden 128 (two heads of 64) feeds one-row or two-row query tasks on 1472 tiles:
  // its tile sends a 16384-byte strip to nearly every task.
  const std::vector<RowShardPlacement> shards{{0, 0, 128, 128, TensorId{0}, 0x90000}};
  for (const std::uint16_t query_block_rows : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(query_block_rows);
    Schedule parent = parent_holding(1472, shards);
    const auto plan = append_flash_attention_from_a16_qkv(
        parent, shards, shards, shards, FlashAttentionConfig{1, 0, 128, 128, 2, query_block_rows, 0, 1472, 0xa0000,
                                                             0xe8000});
    ASSERT_TRUE(plan.has_value()) << testing::error_text(plan.error());
    EXPECT_TRUE(testing::validates_and_lowers(parent));
  }
}

}  // namespace
}  // namespace trelm::attention
