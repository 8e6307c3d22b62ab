// Appended multiplies: the nested message when no rotation fits, the retry event, the scratch and
// tile-count checks, what relocation may reuse, the reserved sizes of F32 blocks and the lifetime
// operations used when joining.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/appended_gemm.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/memory/memory_policy.h"
#include "tests/planner_rule.h"
#include "tests/memory_test_support.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;
using testing::expect_rule;
using testing::home;
using testing::Outcome;
using testing::schedule_of;

// The window [BASE, LIMIT) is 0x10000 bytes. A home of 0x10000 bytes at BASE therefore fills a
// tile's whole arena under the policies below.
constexpr std::uint32_t BASE = 0xA0000;
constexpr std::uint32_t LIMIT = 0xB0000;

// 64 x 64 x 64 in F16 with inner blocks of 32: one output block, computed on tile 0 with its home on
// tile 1; both left and both right blocks on tile 0.
BlockedGemmConfig single_block_config(std::uint16_t tile_count) {
  // The fields are positional. Only the tile count varies between calls. The data window is always
  // [BASE, LIMIT), so every block of the standalone plan lies inside it.
  return BlockedGemmConfig{64, 64, 64, 64, 32, 64, tile_count, BASE, LIMIT, GemmDataType::f16(), false};
}

// One contiguous arena with resident tile assignment set to Fixed. The rotation, retry-event and
// scratch tests plan with this policy.
MemoryPolicy fixed_policy(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy memory = MemoryPolicy::contiguous(base, limit);
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed;
  return memory;
}

// Folds a plan result into one string, "ok" or the full error text. Tests can then compare nested
// messages exactly with EXPECT_EQ.
std::string planned(const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  const Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  return plan ? "ok" : error_text(plan.error());
}

// The tiles whose interleaved region holds an accumulator of the plan.
std::unordered_set<std::uint16_t> accumulator_tiles(const BlockedGemmPlan& plan) {
  std::unordered_set<std::uint16_t> tiles;
  for (const Allocation& allocation : plan.schedule.allocations) {
    // Only home allocations starting exactly at the interleaved base count. Aliases, and homes at
    // any other address on the same tile, are ignored.
    if (allocation.kind.is_home() && allocation.address == TRELM21_INTERLEAVED_MEMORY_BASE) {
      tiles.insert(allocation.tile);
    }
  }
  return tiles;
}

// Both parents run on two tiles with the fixed policy and expect the same three-level message. The
// rotation failure wraps the transient-placement failure, which wraps the arena failure. Only the
// error of the last rotation tried is kept.
TEST(AppendedGemmTest, WhenNoRotationFitsTheLastRelocationErrorIsNestedInFull) {
  // Tensor 4's 8192 bytes match a 64 x 64 output in F16: 64 * 64 * 2 = 8192.
  const std::string expected =
      "SRAM allocation failed: no tile rotation can place appended GEMM: SRAM allocation failed: cannot place "
      "8192-byte transient GEMM tensor 4 on tile 0: SRAM allocation failed: no arena can hold a 8192-byte SRAM "
      "allocation";
  // All the rotation tests in this file use the Fixed assignment, so rotating is the planner's
  // only way out.
  const MemoryPolicy memory = fixed_policy(BASE, LIMIT);
  // Every tile full.
  EXPECT_EQ(planned(schedule_of(0, 2, {home(0, 0, BASE, 0x10000), home(1, 1, BASE, 0x10000)}),
                    single_block_config(2), memory),
            expected);
  // Only tile 0 full, on two tiles: the single output block needs tile 0 for its operands or for its
  // home, so no rotation fits. The last rotation tried (1) fails on the output home.
  EXPECT_EQ(planned(schedule_of(0, 2, {home(0, 0, BASE, 0x10000)}), single_block_config(2), memory), expected);
}

// The same three-tile configuration is planned twice. With an empty parent, the preferred rotation
// must match the standalone plan and emit nothing. With tile 0 full, exactly one rotation event is
// expected, with its two numeric fields.
TEST(AppendedGemmTest, OnlyARetriedPlacementEmitsItsEvent) {
  const MemoryPolicy memory = fixed_policy(BASE, LIMIT);
  const BlockedGemmConfig config = single_block_config(3);
  // The standalone plan is the reference for the tiles the preferred rotation uses.
  const BlockedGemmPlan standalone = *plan_blocked_gemm(config);
  // Collects the events emitted by the planning calls below. The first plan must leave it empty,
  // and the second adds exactly one event.
  testing::RecordingEventSink sink;

  const Result<BlockedGemmPlan> fitting = plan_appended_blocked_gemm_with_memory_policy(schedule_of(0, 3, {}), config,
                                                                                      memory);
  ASSERT_TRUE(fitting) << error_text(fitting.error());
  EXPECT_EQ(fitting->left.at(0).tile, standalone.left.at(0).tile);
  EXPECT_EQ(fitting->output.at(0).tile, standalone.output.at(0).tile);
  // A placement that fits at the preferred rotation is not a retry, so it reports nothing.
  EXPECT_TRUE(sink.events().empty());

  const Result<BlockedGemmPlan> retried = plan_appended_blocked_gemm_with_memory_policy(
      schedule_of(0, 3, {home(0, 0, BASE, 0x10000)}), config, memory);
  ASSERT_TRUE(retried) << error_text(retried.error());
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target, "trelm_compiler");
  EXPECT_EQ(events[0].message, "rotated GEMM placement to satisfy tile memory");
  // Both fields are compared as uint64_t values. A field of another integer type would make the
  // vectors unequal.
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"preferred_rotation", std::uint64_t{0}},
                                                        {"additional_rotation", std::uint64_t{1}}}));
}

// The scratch check looks at liveness, not only at addresses. A 256-byte home at the interleaved
// base blocks the accumulator only while it is live during the multiply's first phase, which
// follows the parent's single phase.
TEST(AppendedGemmTest, ScratchMustMissParentDataLiveFromTheMultiplysFirstPhase) {
  // The parent has one phase; 256 bytes of its data sit at the interleaved base, where the
  // accumulator of the multiply's compute tile (tile 0 before any retry) goes.
  const auto parent = [](std::vector<std::uint16_t> tiles, std::uint64_t live_until) {
    std::vector<Allocation> allocations;
    for (const std::uint16_t tile : tiles) {
      allocations.push_back(home(tile, tile, TRELM21_INTERLEAVED_MEMORY_BASE, 0x100, 0, live_until));
    }
    return schedule_of(1, 3, std::move(allocations));
  };
  const MemoryPolicy memory = fixed_policy(BASE, LIMIT);
  const BlockedGemmConfig config = single_block_config(3);

  // A home on tile 0 that is live forever overlaps the accumulator on tile 0, so the accumulator
  // must move. Tile 1 is the next one that is free.
  const Result<BlockedGemmPlan> moved = plan_appended_blocked_gemm_with_memory_policy(parent({0}, LIVE_FOREVER),
                                                                                    config, memory);
  ASSERT_TRUE(moved) << error_text(moved.error());
  EXPECT_EQ(accumulator_tiles(*moved), (std::unordered_set<std::uint16_t>{1}));

  // With live_until 1 the home is dead from phase 1, where the appended multiply begins. Tile 0
  // may reuse those bytes, and no retry happens.
  const Result<BlockedGemmPlan> dead = plan_appended_blocked_gemm_with_memory_policy(parent({0}, 1), config, memory);
  ASSERT_TRUE(dead) << error_text(dead.error());
  EXPECT_EQ(accumulator_tiles(*dead), (std::unordered_set<std::uint16_t>{0}));

  // With all three tiles occupied every rotation fails. The message names tile 2, the tile of the
  // last rotation tried.
  EXPECT_EQ(planned(parent({0, 1, 2}, LIVE_FOREVER), config, memory),
            "SRAM allocation failed: no tile rotation can place appended GEMM: SRAM allocation failed: appended GEMM "
            "scratch overlaps live data on tile 2");
}

// The configuration has inner block dimension 0 and four tiles, on a two-tile parent. The error
// reports the tile-count mismatch, so that check runs before the configuration itself is
// validated.
TEST(AppendedGemmTest, AConfigurationOnOtherTilesFailsBeforeAnythingElse) {
  const std::string expected = "invalid graph: composed schedules have different tile counts";
  BlockedGemmConfig invalid = single_block_config(4);
  invalid.inner_block_dimension = 0;
  // A plain contiguous policy is enough here, since planning stops at the tile check.
  EXPECT_EQ(planned(schedule_of(0, 2, {}), invalid, MemoryPolicy::contiguous(BASE, LIMIT)), expected);

  BlockedGemmPlan plan = *plan_blocked_gemm(single_block_config(3));
  const BlockedGemmPlan original = plan;
  // Relocating a three-tile plan into a two-tile parent fails with the same message.
  const Result<void> relocated = relocate_appended_blocked_gemm(schedule_of(0, 2, {}), plan, single_block_config(3),
                                                                MemoryPolicy::contiguous(BASE, LIMIT));
  EXPECT_EQ(error_text(relocated.error()), expected);
  // A failed relocation must leave the caller's plan exactly as it was.
  EXPECT_EQ(plan, original);
}

// Each case relocates the same standalone plan and passes a different configuration. Every block
// must land at or above 0xC0000 together with a home allocation of the same tensor, tile and
// address. The schedule must still validate and lower.
TEST(AppendedGemmTest, RelocationMovesEveryBlockWithItsHomeAndViewsWhateverDataWindowOrTypeTheConfigurationNames) {
  // The plan's blocks lie in [0xA0000, 0xB0000); the policy moves them to [0xC0000, 0xD0000).
  const BlockedGemmConfig own = single_block_config(4);
  BlockedGemmConfig raised = own;
  // The window [0xB0000, 0xE8000) starts at the end of the plan's block window, so none of the
  // plan's blocks lies inside it.
  raised.data_base = 0xB0000;
  raised.data_limit = 0xE8000;
  BlockedGemmConfig narrower = own;
  // F8 weights with argument 0, so the configuration's weight size is narrower than the F16
  // plan's.
  narrower.data_type = GemmDataType::f16_f8_weights(0);
  struct Case {
    const char* name;
    BlockedGemmConfig config;
  };
  const Case cases[] = {
      {"the plan's own configuration", own},
      // Block homes below the data base used to stay while their blocks and views moved.
      {"data base above the plan's blocks", raised},
      // One-byte weights would reserve half of each weight home, and neighbouring homes would overlap.
      {"narrower weights than the plan's", narrower},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is always built from `own`. Only the configuration handed to relocation changes
    // between cases.
    BlockedGemmPlan plan = *plan_blocked_gemm(own);
    // One phase and four tiles. The policy arena [0xC0000, 0xD0000) is disjoint from the plan's
    // blocks, so every block has to move.
    const Result<void> relocated = relocate_appended_blocked_gemm(schedule_of(1, 4, {}), plan, c.config,
                                                                  MemoryPolicy::contiguous(0xC0000, 0xD0000));
    ASSERT_TRUE(relocated) << error_text(relocated.error());
    EXPECT_TRUE(testing::validates_and_lowers(plan.schedule));
    // Left, right and output blocks are all checked in the same way.
    for (const std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
      for (const BlockPlacement& block : *blocks) {
        EXPECT_GE(block.address, 0xC0000U);
        // A block counts as at home only when a home matches it in tensor, tile and address. A
        // matching alias does not count.
        const bool at_home = std::ranges::any_of(plan.schedule.allocations, [&](const Allocation& allocation) {
          return allocation.kind.is_home() && allocation.tensor == block.tensor && allocation.tile == block.tile &&
                 allocation.address == block.address;
        });
        EXPECT_TRUE(at_home) << "block of tensor " << block.tensor.value << " left its home behind";
      }
    }
  }
}

// Right blocks must avoid even dead parent data. Left and output blocks may reuse parent bytes
// that are dead before the multiply's phase 1.
TEST(AppendedGemmTest, WeightsMissAllParentDataWhileLeftAndOutputBlocksReuseDeadData) {
  // Parent data of the first phase only, at both ends of the window [0xA0000, 0xC0000) of both tiles.
  const Schedule parent = schedule_of(1, 2,
                                      {home(0, 0, BASE, 0x4000, 0, 1), home(1, 0, 0xBC000, 0x4000, 0, 1),
                                       home(2, 1, BASE, 0x4000, 0, 1), home(3, 1, 0xBC000, 0x4000, 0, 1)});
  const BlockedGemmConfig config = single_block_config(2);
  const BlockedGemmPlan standalone = *plan_blocked_gemm(config);
  const Result<BlockedGemmPlan> plan =
      plan_appended_blocked_gemm_with_memory_policy(parent, config, fixed_policy(BASE, 0xC0000));
  ASSERT_TRUE(plan) << error_text(plan.error());

  // Transient blocks are placed bottom-up from the window's base, over the dead data.
  EXPECT_EQ(plan->output.at(0).address, BASE);
  EXPECT_EQ(plan->left.at(0).address, BASE);
  for (const BlockPlacement& block : plan->right) {
    // The first free byte above the low dead home is 0xA0000 + 0x4000 = 0xA4000.
    EXPECT_GE(block.address, BASE + 0x4000U);
    // The product 32 * 64 * 2 is 4096 bytes, one right block in F16. Its end must not pass the
    // high dead home at 0xBC000.
    EXPECT_LE(block.address + 32U * 64U * 2U, 0xBC000U);
  }

  // The copy windows inside the output home keep their offsets; the accumulator views stay put.
  std::unordered_map<std::uint64_t, std::uint32_t> old_home;
  std::unordered_map<std::uint64_t, std::uint32_t> new_home;
  for (const BlockPlacement& block : standalone.output) {
    old_home[block.tensor.value] = block.address;
  }
  for (const BlockPlacement& block : plan->output) {
    new_home[block.tensor.value] = block.address;
  }
  // Allocations are compared index by index. This assumes relocation keeps the standalone plan's
  // allocation order and count.
  for (std::size_t index = 0; index < plan->schedule.allocations.size(); ++index) {
    const Allocation& before = standalone.schedule.allocations[index];
    const Allocation& after = plan->schedule.allocations[index];
    const AllocationKind::HomeAlias* alias = after.kind.alias();
    if (alias == nullptr) {
      continue;
    }
    // An alias whose source is an output block keeps its offset: new address minus new home equals
    // old address minus old home.
    if (new_home.contains(alias->source.value)) {
      EXPECT_EQ(after.address - new_home[alias->source.value], before.address - old_home[alias->source.value]);
    } else {
      // Every other alias must keep its exact standalone address.
      EXPECT_EQ(after.address, before.address);
    }
  }
}

// An F32 plan must reserve four bytes per element. validate_allocations reports two live
// allocations that overlap on a tile, so under-reserved blocks would fail it.
TEST(AppendedGemmTest, F32BlocksReserveTheirFullSize) {
  // Four left blocks of 1536 bytes and four output blocks of 3072 bytes; at two bytes per element
  // neighbouring blocks would overlap.
  const BlockedGemmConfig config{24, 64, 128, 64, 32, 12, 2, BASE, LIMIT, GemmDataType::f32(), false};
  const Result<BlockedGemmPlan> plan =
      plan_appended_blocked_gemm_with_memory_policy(schedule_of(0, 2, {}), config, MemoryPolicy::contiguous(BASE, LIMIT));
  ASSERT_TRUE(plan) << error_text(plan.error());
  const Result<void> valid = validate_allocations(plan->schedule);
  EXPECT_TRUE(valid) << error_text(valid.error());
}

// The first half checks prepare_appended_gemm_lifetimes on a two-tile standalone plan. The second
// half checks set_appended_gemm_left_start on a hand-built store.
TEST(AppendedGemmTest, LeftBlocksLiveOnlyWithTheMultiplyAndOutputsFromItsFirstComputePhase) {
  BlockedGemmPlan plan = *plan_blocked_gemm(single_block_config(2));
  prepare_appended_gemm_lifetimes(plan);
  // The plan's phase count is the end of the multiply. Left blocks end exactly there.
  const std::uint64_t completion = plan.schedule.phases.size();
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) {
      continue;
    }
    if (allocation.tensor == plan.left.at(0).tensor || allocation.tensor == plan.left.at(1).tensor) {
      // Left homes live over [0, completion). Output homes live from phase 1 with no end. Right
      // homes must be resident.
      EXPECT_EQ(allocation.live_from, 0U);
      EXPECT_EQ(allocation.live_until, completion);
    } else if (allocation.tensor == plan.output.at(0).tensor) {
      EXPECT_EQ(allocation.live_from, 1U);
      EXPECT_EQ(allocation.live_until, LIVE_FOREVER);
    } else if (allocation.tensor == plan.right.at(0).tensor) {
      EXPECT_TRUE(allocation.is_resident());
    }
  }

  // After joining, only the left homes and views from the plan's first allocation on start later.
  AllocationStore joined(std::vector<Allocation>{
      home(0, 0, BASE, 64, 0, 4),
      home(0, 0, BASE + 64, 64, 0, 4),
      Allocation{TensorId{1}, 0, BASE + 64, 32, 0, 4, AllocationKind::home_alias(TensorId{0})},
      home(5, 0, BASE + 128, 64, 0, 4),
  });
  // Starting from allocation index 1, allocations of tensors 0 and 1 get live_from 3. Index 0 is
  // tensor 0's earlier home and keeps 0. Index 1, tensor 0's second home, becomes 3, and so does
  // index 2, the alias of tensor 1. Index 3, tensor 5, keeps 0.
  set_appended_gemm_left_start(joined, 1, {TensorId{0}, TensorId{1}}, 3);
  EXPECT_EQ(joined[0].live_from, 0U);
  EXPECT_EQ(joined[1].live_from, 3U);
  EXPECT_EQ(joined[2].live_from, 3U);
  EXPECT_EQ(joined[3].live_from, 0U);
}

// The single-block multiply on 4 tiles, planned and relocated into the parent with the policy.
// The rule is checked on the plan's own schedule.
std::function<Result<Schedule>()> appended_into(Schedule parent, MemoryPolicy memory) {
  // Parent and policy are captured by value, so expect_rule can run the returned function on its
  // own. TRELM_TRY_ASSIGN returns a planning error before any schedule is moved out.
  return [parent = std::move(parent), memory = std::move(memory)]() -> Result<Schedule> {
    TRELM_TRY_ASSIGN(BlockedGemmPlan plan,
                     plan_appended_blocked_gemm_with_memory_policy(parent, single_block_config(4), memory));
    return std::move(plan.schedule);
  };
}

// The standalone single-block plan on 4 tiles, changed, then relocated into the parent.
std::function<Result<Schedule>()> relocated_into(Schedule parent, MemoryPolicy memory,
                                                 std::function<void(BlockedGemmPlan&)> change = nullptr) {
  // The optional change runs on the standalone plan before relocation. The graph-error cases use
  // it to move a block or allocation onto a tile the parent lacks.
  return [parent = std::move(parent), memory = std::move(memory), change = std::move(change)]() -> Result<Schedule> {
    BlockedGemmPlan plan = *plan_blocked_gemm(single_block_config(4));
    if (change) {
      change(plan);
    }
    // Relocation works on `plan` in place, so only its schedule is returned on success.
    TRELM_TRY(relocate_appended_blocked_gemm(parent, plan, single_block_config(4), memory));
    return std::move(plan.schedule);
  };
}

MemoryPolicy split_policy(MemoryArena resident, MemoryArena transient) {
  // Only the two arena lists are set. Every other policy field keeps its default value.
  MemoryPolicy memory;
  memory.resident = {resident};
  memory.transient = {transient};
  return memory;
}

// Planning and relocation must both refuse an arena that meets the exchange window, and both must
// accept an arena that starts just above it.
TEST(AppendedGemmTest, ArenasMeetingTheExchangeWindowAreRefused) {
  const Schedule parent = schedule_of(1, 4, {});
  // One contiguous arena [0x50000, 0x60000) runs across the window. Both the resident and the
  // transient space lie in it.
  const MemoryPolicy across = MemoryPolicy::contiguous(0x50000, 0x60000);
  const MemoryPolicy transient_inside =
      split_policy(MemoryArena::high(BASE, LIMIT), MemoryArena::low(0x4C000, 0x54000));
  // The arena starts at 0x58000, and its cases must lower, so the window ends at or below 0x58000.
  const MemoryPolicy above = MemoryPolicy::contiguous(0x58000, 0x70000);
  expect_rule({
      {"planned, both arenas across", appended_into(parent, across), Outcome::MemoryError},
      {"planned, transient arena into it", appended_into(parent, transient_inside), Outcome::MemoryError},
      {"relocated, both arenas across", relocated_into(parent, across), Outcome::MemoryError},
      {"relocated, transient arena into it", relocated_into(parent, transient_inside), Outcome::MemoryError},
      {"planned just above it", appended_into(parent, above), Outcome::Lowers},
      {"relocated just above it", relocated_into(parent, above), Outcome::Lowers},
  });
}

// Tiles at or beyond the tile count, and a parent holding tensor id UINT64_MAX, must give graph
// errors, whether they come from the caller's plan or the parent. The last two cases show the same
// parent and policy lower when nothing reaches beyond.
TEST(AppendedGemmTest, CallerPlansAndParentsBeyondTheirTilesOrIdentifiersAreGraphErrors) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(BASE, LIMIT);
  // A specialization key for the injected command. Only the command's tile matters to these cases.
  const auto key = make_shared_value<SpecializationKey>(SpecializationKey{
      .operation = "busy", .shape = {}, .worker_count = 1, .role = "test", .alignment = 8,
      .abi = KernelAbi::generic()});
  // A home on tile 9 in a four-tile parent with one phase.
  Schedule allocation_beyond = schedule_of(1, 4, {home(0, 9, BASE, 64, 0, 1)});
  Schedule transfer_beyond = schedule_of(0, 4, {});
  // Transfer{9, 0, ...} is read by its case label as a transfer from tile 9 to tile 0.
  transfer_beyond.phases.push_back(Phase::exchange_phase({Transfer{9, 0, TensorId{0}, 64, 0x50000}}));
  Schedule command_beyond = schedule_of(0, 4, {});
  command_beyond.phases.push_back(Phase::compute_phase(
      OpId{0}, {make_shared_value<KernelCommand>(KernelCommand{
                   .tile = 9, .output = TensorId{0}, .inputs = {}, .arguments = {}, .specialization = key,
                   .metadata = {}})}));
  // A one-phase parent whose single home uses the largest 64-bit tensor id. The planned case
  // expects a graph error.
  const Schedule top_identifier = schedule_of(1, 4, {home(UINT64_MAX, 0, 0xC0000, 64, 0, LIVE_FOREVER)});
  const Schedule parent = schedule_of(1, 4, {});
  expect_rule({
      {"relocated, plan block on tile 9 of 4",
       relocated_into(parent, memory, [](BlockedGemmPlan& plan) { plan.left.at(0).tile = 9; }), Outcome::GraphError},
      {"relocated, plan allocation on tile 9 of 4",
       relocated_into(parent, memory,
                      [](BlockedGemmPlan& plan) { plan.schedule.allocations.push(home(900, 9, BASE, 64, 0, 1)); }),
       Outcome::GraphError},
      {"relocated, parent allocation on tile 9 of 4", relocated_into(allocation_beyond, memory), Outcome::GraphError},
      {"planned, parent allocation on tile 9 of 4", appended_into(allocation_beyond, memory), Outcome::GraphError},
      {"planned, parent transfer from tile 9 of 4", appended_into(transfer_beyond, memory), Outcome::GraphError},
      {"planned, parent command on tile 9 of 4", appended_into(command_beyond, memory), Outcome::GraphError},
      {"planned, parent holding tensor UINT64_MAX", appended_into(top_identifier, memory), Outcome::GraphError},
      {"planned within the tiles", appended_into(parent, memory), Outcome::Lowers},
      {"relocated within the tiles", relocated_into(parent, memory), Outcome::Lowers},
  });
}

// An arena must end at or before the end of data memory. Ending exactly there lowers, and one byte
// past it is a memory error.
TEST(AppendedGemmTest, ArenasPastDataMemoryAreRefused) {
  const Schedule parent = schedule_of(1, 4, {});
  // The resident arena runs from 0x88000 up to 0xFFFFFFF0, far past data memory. The transient
  // arena stays in the data window.
  const MemoryPolicy beyond = split_policy(MemoryArena::high(0x88000, 0xFFFFFFF0), MemoryArena::low(BASE, LIMIT));
  // Ends at 0xE8001, one byte past 0xE8000, where the accepted case ends.
  const MemoryPolicy one_byte = MemoryPolicy::contiguous(0xA0000, 0xE8001);
  // Both arenas end at or below 0xE8000, so both the planned and the relocated multiply must
  // lower.
  const MemoryPolicy ending = split_policy(MemoryArena::high(0x88000, 0xE8000), MemoryArena::low(BASE, LIMIT));
  expect_rule({
      {"planned, resident arena to 0xFFFFFFF0", appended_into(parent, beyond), Outcome::MemoryError},
      {"relocated, resident arena to 0xFFFFFFF0", relocated_into(parent, beyond), Outcome::MemoryError},
      {"planned, one byte past data memory", appended_into(parent, one_byte), Outcome::MemoryError},
      {"planned, ending with data memory", appended_into(parent, ending), Outcome::Lowers},
      {"relocated, ending with data memory", relocated_into(parent, ending), Outcome::Lowers},
  });
}

}  // namespace
}  // namespace trelm
