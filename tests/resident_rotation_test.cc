// Resident tile rotation: the cost order beyond 64 bits, recording and replay in a placement
// session with their exact messages, and the plan transforms.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/resident_rotation.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/memory/resident_placement.h"
#include "tests/memory_test_support.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;
using testing::home;
using testing::schedule_of;
using testing::schedule_with;

// These are 655360 and 950272 in decimal, the `data_base` and `data_limit` printed in the session
// messages below.
constexpr std::uint32_t BASE = 0xA0000;
constexpr std::uint32_t LIMIT = 0xE8000;

// One block of tensor 1 at `BASE`, with the row and column counts given. Its byte size follows
// from the element size. The recorded session below stores a 1x64 block as 128 bytes, while with
// an element argument of 1 the rotation tests count 1x1024 as 1024 bytes.
BlockPlacement weight_block(std::uint16_t tile, std::uint16_t rows, std::uint16_t columns) {
  return BlockPlacement{.tensor = TensorId{1}, .tile = tile, .address = BASE, .block_row = 0, .block_column = 0,
                        .row_start = 0, .rows = rows, .column_start = 0, .columns = columns};
}

// All six dimensions are 64 and the data type is f16. Only the tile count and the data limit vary
// between tests, and a differing limit makes a different placement key.
BlockedGemmConfig square_config(std::uint16_t tile_count, std::uint32_t data_limit = LIMIT) {
  return BlockedGemmConfig{64, 64, 64, 64, 64, 64, tile_count, BASE, data_limit, GemmDataType::f16(), false};
}

TEST(ResidentRotationTest, SumsOfSquaresAreComparedBeyond64Bits) {
  // Fixed loads [2^33, 0, 2^20] and a child of 2^32 - 2^10 bytes (1024 bytes x 4194303 instances).
  // Rotations 1 and 2 tie on the maximum 2^33. Rotation 1's sum of squares is the smaller one, but
  // only rotation 2's passes a multiple of 2^64, so a 64-bit sum would choose rotation 2.
  const Schedule parent = schedule_of(0, 3, {});
  const std::vector<std::uint64_t> projected{std::uint64_t{1} << 33, 0, std::uint64_t{1} << 20};
  const std::vector<std::uint64_t> headroom(3, 0);
  // Rotation 0 leaves the child on tile 0, pushing the maximum above 2^33, so only rotations 1 and
  // 2 reach the tie the comment describes.
  const std::uint16_t rotation = choose_resident_tile_rotation_with_projection(
      parent, std::vector{weight_block(0, 1, 1024)}, 1, MemoryPolicy::contiguous(BASE, LIMIT), projected, headroom,
      4194303);
  EXPECT_EQ(rotation, 1);
}

// Rotation r moves the child's bytes from tile t to tile (t + r) mod 3. Each row ties every component
// before the one that decides it, and the component after it would choose another rotation.
TEST(ResidentRotationTest, CostComparesMaximumThenSquaresThenActivityAtTheMaximumThenWeightedActivity) {
  // Child entries are `uint16_t` because each becomes the column count of a one-row block.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> fixed;     // projected bytes per tile
    std::vector<std::uint16_t> child;     // the child's bytes per tile before rotation
    std::vector<std::uint16_t> commands;  // parent commands per tile: the static activity
    std::uint16_t expected;
  };
  // Trace of the second row. Rotation 0 gives [0, 2, 2] with 8 squares, and rotations 1 and 2 give
  // [1, 1, 2] and [1, 2, 1] with 6 each. All maxima are 2, so squares drop rotation 0, and the
  // lower of the tied pair wins: 1.
  const Case cases[] = {
      // Loads [0, 4, 7], [5, 1, 5] and [3, 6, 2]: rotation 2 has the fewest squares, rotation 1 the lowest maximum.
      {"the lowest maximum before fewer squares", {0, 1, 2}, {0, 3, 5}, {0, 0, 0}, 1},
      {"equal maxima: the fewest squares before the lower rotation", {0, 1, 1}, {0, 1, 1}, {0, 0, 0}, 1},
      {"equal squares: the quietest tile at the maximum before the weighted activity", {0, 0, 0}, {0, 2, 3},
       {0, 1, 2}, 1},
      {"equal activity at the maximum: the weighted activity before the lower rotation", {0, 0, 0}, {0, 1, 1},
       {0, 1, 1}, 1},
      {"a full tie: the lowest rotation", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SharedKernelCommand> commands;
    std::vector<BlockPlacement> child;
    // Each tile gets as many kernel commands as the row lists, plus a one-row child block when its
    // child entry is nonzero. Tile 0 in every row has no commands.
    for (std::uint16_t tile = 0; tile < 3; ++tile) {
      for (std::uint16_t command = 0; command < c.commands[tile]; ++command) {
        KernelCommand kernel;
        kernel.tile = tile;
        kernel.output = TensorId{0};
        commands.push_back(make_shared_value<KernelCommand>(std::move(kernel)));
      }
      if (c.child[tile] != 0) {
        child.push_back(weight_block(tile, 1, c.child[tile]));
      }
    }
    // All commands go into one compute phase, which is the static activity the cost counts per
    // tile.
    const Schedule parent = schedule_with(3, {}, {Phase::compute_phase(OpId{0}, std::move(commands))});
    // Trace of the third row. The loads are [0, 2, 3], [3, 0, 2] and [2, 3, 0], with equal maxima
    // and squares of 13. The maximum falls on tiles 2, 0 and 1, which carry 2, 0 and 1 commands,
    // so rotation 1 at the idle tile 0 wins.
    EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, child, 1, MemoryPolicy::contiguous(BASE, LIMIT),
                                                            c.fixed, std::vector<std::uint64_t>(3, 0), 1),
              c.expected);
  }
}

TEST(ResidentRotationTest, InconsistentInputsChooseRotationZero) {
  // With consistent inputs the child moves off the loaded tile 1: rotation 1.
  const Schedule parent = schedule_of(0, 2, {home(0, 1, BASE, 0x1000, 0, LIVE_FOREVER)});
  const MemoryPolicy memory = MemoryPolicy::contiguous(BASE, LIMIT);
  MemoryPolicy wrong_projection = memory;
  // The policy's own projection lists three tiles for a two-tile parent.
  wrong_projection.projected_resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(3, 0);
  const std::vector<std::uint64_t> zeros(2, 0);
  const std::vector<BlockPlacement> child{weight_block(1, 1, 64)};
  // Tile 2 does not exist on the two-tile parent.
  const std::vector<BlockPlacement> child_beyond{weight_block(2, 1, 64)};
  struct Case {
    const char* name;
    // The references point at the locals above, which outlive the case array.
    const MemoryPolicy& memory;
    const std::vector<BlockPlacement>& child;
    std::vector<std::uint64_t> projected;
    std::vector<std::uint64_t> headroom;
    std::size_t instances;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"consistent", memory, child, zeros, zeros, 1, 1},
      {"short projected extra", memory, child, {}, zeros, 1, 0},
      {"short headroom", memory, child, zeros, {0}, 1, 0},
      {"no instances", memory, child, zeros, zeros, 0, 0},
      {"policy projection of another length", wrong_projection, child, zeros, zeros, 1, 0},
      {"child block beyond the parent's tiles", memory, child_beyond, zeros, zeros, 1, 0},
  };
  for (const Case& c : cases) {
    // Every inconsistent row yields 0 instead of an error, so the caller cannot tell a fallback
    // from a genuine choice of rotation 0.
    EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, c.child, 2, c.memory, c.projected, c.headroom,
                                                            c.instances),
              c.expected)
        << c.name;
  }
  // A parent with no tiles also falls back to rotation 0.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(schedule_of(0, 0, {}), child, 2, memory), 0);
}

TEST(ResidentRotationTest, RecordingCountsThePermanentDataOfLaterInstances) {
  // Tile 0 holds 600 bytes from before the recording; the probe instance has added 500 bytes on
  // tile 1 (position 1, at or after the recording's start) and now places a 128-byte child on tile 0.
  // One instance: the child goes to tile 1 (loads 600 and 628). Three: tile 1 carries 1500 bytes of
  // the probe's data and the child's 384 fit better on tile 0.
  Schedule parent = schedule_of(0, 2, {home(0, 0, BASE, 600, 0, LIVE_FOREVER)});
  const MemoryPolicy memory = MemoryPolicy::contiguous(BASE, 0xB0000);
  const std::vector<BlockPlacement> child{weight_block(0, 1, 64)};
  const BlockedGemmConfig config = square_config(2, 0xB0000);
  // Worked numbers. With one repetition, rotation 0 loads the tiles 728 and 500, while rotation 1
  // loads them 600 and 628. With three, the probe's 500 counts as 1500 and the child's 128 as 384,
  // so rotation 0 gives 984 and 1500 against rotation 1's 600 and 1884.
  for (const auto& [repetitions, expected] : {std::pair<std::size_t, std::uint16_t>{1, 1}, {3, 0}}) {
    // The probe is copied afresh each round, so the 500-byte home pushed below does not pile up
    // across repetitions.
    Schedule probe = parent;
    // The recording is taken before the push, so the 500-byte allocation lands after the
    // recording's start and counts as probe data.
    const MemoryPolicy recording =
        *memory.record_resident_placement(ResidentPlacementTemplate{}, probe, repetitions);
    probe.allocations.push(home(1, 1, BASE, 500, 0, LIVE_FOREVER));
    const Result<std::uint16_t> rotation = resident_tile_rotation(probe, config, child, recording);
    ASSERT_TRUE(rotation) << error_text(rotation.error());
    EXPECT_EQ(*rotation, expected) << repetitions << " repetitions";
  }
}

TEST(ResidentRotationTest, FixedAssignmentKeepsRotationZeroWithoutReplay) {
  // Tile 0 is loaded, so the balanced choice would move the child.
  const Schedule parent = schedule_of(0, 2, {home(0, 0, BASE, 0x1000, 0, LIVE_FOREVER)});
  MemoryPolicy memory = MemoryPolicy::contiguous(BASE, 0xB0000);
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed;
  const std::vector<BlockPlacement> child{weight_block(0, 1, 64)};
  const BlockedGemmConfig config = square_config(2, 0xB0000);
  // Under fixed assignment, the 4096 bytes on tile 0 do not move the child.
  EXPECT_EQ(*resident_tile_rotation(parent, config, child, memory), 0);

  const ResidentPlacementTemplate placement_template;
  // Recording under fixed assignment still stores a decision: the child's 128 bytes on tile 0 and
  // nothing on tile 1.
  const MemoryPolicy recording = *memory.record_resident_placement(placement_template, parent, 1);
  EXPECT_EQ(*resident_tile_rotation(parent, config, child, recording), 0);
  ASSERT_EQ(placement_template.decisions->size(), 1U);
  EXPECT_EQ(*placement_template.decisions->at(0)->resident_bytes, (std::vector<std::uint64_t>{128, 0}));
}

TEST(ResidentRotationTest, SessionFailuresReportTheirExactMessagesAndUseUpTheirIndex) {
  const Schedule parent = schedule_of(0, 4, {});
  const MemoryPolicy memory = MemoryPolicy::contiguous(BASE, LIMIT);
  const std::vector<BlockPlacement> child{weight_block(0, 64, 64)};
  const BlockedGemmConfig config = square_config(4);
  const ResidentPlacementTemplate placement_template;
  // One repetition on a four-tile parent; the single call below records exactly one decision, so
  // the finish succeeds.
  const MemoryPolicy recording = *memory.record_resident_placement(placement_template, parent, 1);
  ASSERT_TRUE(resident_tile_rotation(parent, config, child, recording));
  ASSERT_TRUE(recording.finish_resident_placement());

  // A replay whose data window differs from the recording's names both keys in full.
  const MemoryPolicy replaying = *memory.replay_resident_placement(placement_template);
  // 0xB0000 is the 720896 printed in the second key. Every other key field matches the recorded
  // one.
  const Result<std::uint16_t> changed = resident_tile_rotation(parent, square_config(4, 0xB0000), child, replaying);
  EXPECT_EQ(error_text(changed.error()),
            "SRAM allocation failed: resident placement operation 0 changed from ResidentPlacementKey { rows: 64, "
            "inner_dimension: 64, columns: 64, block_dimension: 64, inner_block_dimension: 64, "
            "row_block_dimension: 64, tile_count: 4, data_base: 655360, data_limit: 950272, data_type: F16 } to "
            "ResidentPlacementKey { rows: 64, inner_dimension: 64, columns: 64, block_dimension: 64, "
            "inner_block_dimension: 64, row_block_dimension: 64, tile_count: 4, data_base: 655360, "
            "data_limit: 720896, data_type: F16 }");
  // Index 1 has no recorded decision, so even a matching key fails.
  const Result<std::uint16_t> extra = resident_tile_rotation(parent, config, child, replaying);
  EXPECT_EQ(error_text(extra.error()),
            "SRAM allocation failed: resident placement instance has an unexpected operation at index 1");
  // Both failed calls used up an index.
  EXPECT_EQ(error_text(replaying.finish_resident_placement().error()),
            "SRAM allocation failed: resident placement instance consumed 2/0 GEMM/owner decisions, expected 1/0");

  // Another planner's decision already sits at this call's index.
  const MemoryPolicy out_of_order = *memory.record_resident_placement(placement_template, parent, 1);
  placement_template.decisions->push_back(ResidentPlacementDecision{});
  const Result<std::uint16_t> late = resident_tile_rotation(parent, config, child, out_of_order);
  EXPECT_EQ(error_text(late.error()), "SRAM allocation failed: resident placement template was recorded out of order");

  // The child was not planned on the parent's tiles, or the recording began on a larger schedule.
  const Result<std::uint16_t> beyond =
      resident_tile_rotation(parent, config, std::vector{weight_block(4, 1, 64)}, memory);
  EXPECT_EQ(error_text(beyond.error()), "invalid graph: GEMM resident block lies on tile 4 outside the parent's 4 tiles");
  // The recording's schedule has one allocation, but the call's parent has none, so the recorded
  // start lies beyond it.
  const MemoryPolicy started_later =
      *memory.record_resident_placement(ResidentPlacementTemplate{}, schedule_of(0, 4, {home(0, 0, BASE, 8, 0, 1)}), 1);
  const Result<std::uint16_t> early = resident_tile_rotation(parent, config, child, started_later);
  EXPECT_EQ(error_text(early.error()),
            "SRAM allocation failed: resident placement recording starts at allocation 1 beyond the parent's 0 "
            "allocations");
}

TEST(ResidentRotationTest, RotatingAPlanAndBackRestoresItWithoutChangingSharedCommands) {
  BlockedGemmPlan plan = *plan_blocked_gemm(square_config(4));
  // Peak SRAM is keyed by tile. Tile 2 is absent, so the rotation must also move keys into gaps.
  plan.schedule.peak_sram = {{0, 100}, {1, 200}, {3, 300}};
  const BlockedGemmPlan original = plan;
  const Phase::Compute* compute = original.schedule.phases.at(1).as_compute();
  ASSERT_NE(compute, nullptr);
  // Taken from the original plan. Rotating the copy leaves this command's tile alone, so rotation
  // must not write through the shared pointers.
  const SharedKernelCommand shared = compute->commands.at(0);
  const std::uint16_t tile_before = shared->tile;

  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 1));
  EXPECT_EQ(shared->tile, tile_before);
  EXPECT_EQ(plan.right.at(0).tile, (original.right.at(0).tile + 1) % 4);
  // Under rotation 1, tile 3's entry wraps to tile 0.
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{1, 100}, {2, 200}, {0, 300}}));
  // A further 3 makes 4, which is 0 modulo the four tiles, so the plan compares equal to the
  // original.
  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 3));
  EXPECT_EQ(plan, original);

  // Tile 4 becomes (4 + 1) mod 4 = 1, the same key as tile 0's entry.
  plan.schedule.peak_sram = {{0, 100}, {4, 200}};
  EXPECT_EQ(error_text(rotate_gemm_plan_tiles(plan, 1).error()),
            "invalid graph: GEMM tile rotation produced duplicate peak SRAM entries");
  // After the duplicate error the peak SRAM map is left empty.
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
}

TEST(ResidentRotationTest, RenumberingShiftsEveryTensorReferenceOrFailsOnOverflow) {
  BlockedGemmConfig config = square_config(2);
  config.inner_block_dimension = 32;
  const BlockedGemmPlan original = *plan_blocked_gemm(config);
  BlockedGemmPlan plan = original;
  // Every tensor identifier shifts by the same 100: outputs, allocations, alias sources, command
  // outputs and inputs, and transfers.
  ASSERT_TRUE(remap_gemm_tensors(plan, 100));
  EXPECT_EQ(plan.output.at(0).tensor.value, original.output.at(0).tensor.value + 100);
  for (std::size_t index = 0; index < plan.schedule.allocations.size(); ++index) {
    const Allocation& before = original.schedule.allocations[index];
    const Allocation& after = plan.schedule.allocations[index];
    EXPECT_EQ(after.tensor.value, before.tensor.value + 100);
    if (before.kind.alias()) {
      EXPECT_EQ(after.kind.alias()->source.value, before.kind.alias()->source.value + 100);
    }
  }
  for (std::size_t phase = 0; phase < plan.schedule.phases.size(); ++phase) {
    if (const Phase::Compute* compute = plan.schedule.phases[phase].as_compute()) {
      const Phase::Compute* before = original.schedule.phases[phase].as_compute();
      for (std::size_t index = 0; index < compute->commands.size(); ++index) {
        EXPECT_EQ(compute->commands[index]->output.value, before->commands[index]->output.value + 100);
        // Only the first input of each command is compared.
        EXPECT_EQ(compute->commands[index]->inputs.at(0).value, before->commands[index]->inputs.at(0).value + 100);
      }
    }
    if (const Phase::Exchange* exchange = plan.schedule.phases[phase].as_exchange()) {
      for (std::size_t index = 0; index < exchange->transfers.size(); ++index) {
        EXPECT_EQ(exchange->transfers[index].tensor.value,
                  original.schedule.phases[phase].as_exchange()->transfers[index].tensor.value + 100);
      }
    }
  }

  BlockedGemmPlan overflowing = original;
  // Adding UINT64_MAX to any identifier above 0 overflows the 64-bit value.
  EXPECT_EQ(error_text(remap_gemm_tensors(overflowing, UINT64_MAX).error()), "invalid graph: GEMM tensor ID overflow");
}

TEST(ResidentRotationTest, ParentsBeyondTheirTilesOrIdentifiersAreGraphErrors) {
  const BlockedGemmConfig config = square_config(4);
  const std::vector<BlockPlacement> child{weight_block(0, 64, 64)};
  const MemoryPolicy balanced = MemoryPolicy::contiguous(BASE, LIMIT);
  Schedule transfer_beyond = schedule_of(0, 4, {});
  // The transfer names tile 9 on a four-tile parent, though no allocation does.
  transfer_beyond.phases.push_back(Phase::exchange_phase({Transfer{0, 9, TensorId{0}, 64, 0x50000}}));
  struct Case {
    const char* name;
    Schedule parent;
    bool recording;
  };
  const Case cases[] = {
      {"allocation on tile 9 of 4", schedule_of(0, 4, {home(0, 9, BASE, 64, 0, LIVE_FOREVER)}), false},
      {"allocation on tile 9 of 4, recording", schedule_of(0, 4, {home(0, 9, BASE, 64, 0, LIVE_FOREVER)}), true},
      {"transfer to tile 9 of 4", transfer_beyond, false},
      {"tensor UINT64_MAX", schedule_of(0, 4, {home(UINT64_MAX, 0, BASE, 64, 0, LIVE_FOREVER)}), false},
  };
  for (const Case& c : cases) {
    // The recording cases start on an empty four-tile schedule, so the recording's own start is
    // valid and only the parent is at fault.
    const MemoryPolicy memory =
        c.recording ? *balanced.record_resident_placement(ResidentPlacementTemplate{}, schedule_of(0, 4, {}), 1)
                    : balanced;
    const Result<std::uint16_t> rotation = resident_tile_rotation(c.parent, config, child, memory);
    ASSERT_FALSE(rotation.has_value()) << c.name;
    EXPECT_TRUE(rotation.error().is_graph()) << c.name << ": " << error_text(rotation.error());
  }
  // The same config and child succeed on an empty four-tile parent, so each failure above comes
  // from its parent alone.
  EXPECT_TRUE(resident_tile_rotation(schedule_of(0, 4, {}), config, child, balanced).has_value());
}

}  // namespace
}  // namespace trelm
