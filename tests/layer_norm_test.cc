// The row-sharded residual add and the affine layer normalisation: commands,
// staging, parameter owner choice, the epsilon code and every failure.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/core/transfer_validation.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/memory/resident_placement.h"
#include "compiler/rowwise/affine_layer_norm.h"
#include "compiler/rowwise/residual_add.h"
#include "compiler/rowwise/tensor_lifetimes.h"
#include "tests/rowwise_test_support.h"

namespace trelm::rowwise {
namespace {

using testing::allocation;
using testing::call_on;
using testing::caller_faults;
using testing::commands_of;
using testing::expect_rule;
using testing::graph;
using testing::home;
using testing::LoweredOperands;
using testing::lowered_operands;
using testing::memory;
using testing::Outcome;
using testing::outcome;
using testing::PlannerCall;
using testing::RuleCase;
using testing::schedule_with;
using testing::transfers_of;

// The epsilon all configurations here share; epsilon_q30 turns these bits into 1074, the code
// expected as the last argument of each layer-norm command below.
const std::uint32_t EPSILON_BITS = std::bit_cast<std::uint32_t>(1e-6F);

// Builds a placement from its fields in order: tile, first row, row count, column count, tensor
// identifier and SRAM address.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                        std::uint64_t tensor, std::uint32_t address) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

MemoryPolicy policy_of(std::vector<MemoryArena> resident_arenas, std::vector<MemoryArena> transient) {
  MemoryPolicy policy;
  policy.resident = std::move(resident_arenas);
  policy.transient = std::move(transient);
  return policy;
}

// --- residual add ---

// A schedule of `tile_count` tiles whose every shard has a home live for the whole program, holding
// the whole 16-column panels the add covers.
Schedule holding(std::uint16_t tile_count, const std::vector<RowShardPlacement>& destination,
                 const std::vector<RowShardPlacement>& source) {
  // Each shard gets a home sized to whole 16-column panels of 2-byte elements. 4 rows x 16 columns
  // give 4 x 16 x 2 = 128 bytes, and 3 rows x 24 columns round up to 3 x 32 x 2 = 192 bytes.
  std::vector<Allocation> homes;
  for (const std::vector<RowShardPlacement>* shards : {&destination, &source}) {
    for (const RowShardPlacement& placed : *shards) {
      const std::uint64_t bytes = std::uint64_t{placed.rows} * ((placed.columns + 15U) / 16 * 16) * 2;
      homes.push_back(home(placed.tensor.value, placed.tile, placed.address, static_cast<std::uint32_t>(bytes)));
    }
  }
  return schedule_with(tile_count, std::move(homes));
}

// The residual add on `schedule`, as a planner call.
PlannerCall add_on(Schedule schedule, std::vector<RowShardPlacement> destination,
                   std::vector<RowShardPlacement> source) {
  return call_on(std::move(schedule), [&](Schedule& changed) {
    return append_add_f16_row_shards_in_place(changed, destination, source);
  });
}

// Tile 0's source shares its tile with the destination and needs no transfer. Tile 2's source for
// tile 1's destination moves as one 128-byte transfer of tensor 3 from tile 2 to tile 1, staged at
// 0x50000. The add appends an exchange phase (index 0) and a compute phase (index 1).
TEST(ResidualAdd, StagesRemoteSourcesAndAddsEveryShardInPlace) {
  const std::vector<RowShardPlacement> destination{shard(0, 0, 4, 16, 0, 0x90000), shard(1, 4, 4, 16, 1, 0x90000)};
  const std::vector<RowShardPlacement> source{shard(0, 0, 4, 16, 2, 0x90000), shard(2, 4, 4, 16, 3, 0x90000)};
  // Three tiles, because the second source sits on tile 2.
  Schedule schedule = holding(3, destination, source);
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(*result, destination);
  // Allocations equal those of a fresh holding schedule, so staging at 0x50000 claims no
  // allocation.
  EXPECT_EQ(schedule.allocations, holding(3, destination, source).allocations);
  // Transfer fields as these cases use them: source tile, destination tile, tensor, byte count and
  // staging address.
  EXPECT_EQ(transfers_of(schedule, 0), (std::vector<Transfer>{{2, 1, TensorId{3}, 128, 0x50000}}));
  const auto commands = commands_of(schedule, 1);
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(schedule.phases[1].as_compute()->op, OpId{1});
  const KernelCommand& second = *commands[1];
  EXPECT_EQ(second.tile, 1U);
  EXPECT_EQ(second.output, TensorId{1});
  // The add is in place: the command writes destination tensor 1, reads it first, and reads the
  // staged source tensor 3 second.
  EXPECT_EQ(second.inputs, (std::vector<TensorId>{TensorId{1}, TensorId{3}}));
  // The first argument is the padded byte count divided by four, both here and in the narrow-panel
  // test: 128 / 4 = 32 here, 192 / 4 = 48 there.
  EXPECT_EQ(second.arguments, (std::vector<std::uint32_t>{32, 5, 2}));
  EXPECT_EQ(*second.specialization, (SpecializationKey{"add_f16", {4, 16}, 6, "row-sharded-residual", 4,
                                                       KernelAbi::generic()}));
  EXPECT_EQ(second.metadata, (CommandMetadata{{"columns", "16"},
                                              {"label", "row-sharded residual add"},
                                              {"row_start", "4"},
                                              {"rows", "4"}}));
}

// With no remote source the exchange phase stays empty but is still appended, so the compute phase
// keeps index 1.
TEST(ResidualAdd, ColocatedSourcesStillAppendAnEmptyExchangePhase) {
  const std::vector<RowShardPlacement> destination{shard(0, 0, 4, 16, 0, 0x90000)};
  const std::vector<RowShardPlacement> source{shard(0, 0, 4, 16, 1, 0x91000)};
  Schedule schedule = holding(1, destination, source);
  ASSERT_EQ(outcome(append_add_f16_row_shards_in_place(schedule, destination, source)), "ok");
  EXPECT_TRUE(transfers_of(schedule, 0).empty());
  EXPECT_EQ(commands_of(schedule, 1).size(), 1U);
}

// Two destination shards on one tile used to stage both sources at the window's base.
TEST(ResidualAdd, StagesTwoRemoteSourcesOfOneTileSideBySide) {
  const std::vector<RowShardPlacement> destination{shard(0, 0, 4, 16, 0, 0x90000), shard(0, 4, 4, 16, 1, 0x90100)};
  const std::vector<RowShardPlacement> source{shard(1, 0, 4, 16, 2, 0x90000), shard(2, 4, 4, 16, 3, 0x90000)};
  Schedule schedule = holding(3, destination, source);
  // Both remote sources are 4 x 16 x 2 = 128 bytes. The first is staged at 0x50000 and the second
  // right after it at 0x50000 + 0x80 = 0x50080, and the pair passes validate_transfers.
  ASSERT_EQ(outcome(append_add_f16_row_shards_in_place(schedule, destination, source)), "ok");
  const std::vector<Transfer>& transfers = transfers_of(schedule, 0);
  EXPECT_EQ(transfers, (std::vector<Transfer>{{1, 0, TensorId{2}, 128, 0x50000}, {2, 0, TensorId{3}, 128, 0x50080}}));
  EXPECT_EQ(outcome(validate_transfers(transfers)), "ok");
}

// A16 storage holds whole panels: 24 columns occupy two 16-column panels.
TEST(ResidualAdd, AddsThePanelPaddedSizeOfANarrowLastPanel) {
  const std::vector<RowShardPlacement> destination{shard(0, 0, 3, 24, 0, 0x90000)};
  const std::vector<RowShardPlacement> source{shard(1, 0, 3, 24, 1, 0x90000)};
  Schedule schedule = holding(2, destination, source);
  ASSERT_EQ(outcome(append_add_f16_row_shards_in_place(schedule, destination, source)), "ok");
  // 24 columns round up to 32, so the transfer moves 3 x 32 x 2 = 192 bytes rather than 3 x 24 x 2
  // = 144.
  EXPECT_EQ(transfers_of(schedule, 0).at(0).bytes, 3U * 32 * 2);
  EXPECT_EQ(commands_of(schedule, 1).at(0)->arguments, (std::vector<std::uint32_t>{48, 8, 0}));
}

TEST(ResidualAdd, RejectsEveryFaultAndLeavesTheScheduleUnchanged) {
  // one places a single shard at row 0 and address 0x90000 on the given tile. add builds a
  // two-tile schedule holding both sides and runs the add on it, so each case differs only in its
  // shards.
  const auto one = [](std::uint16_t tile, std::uint16_t rows, std::uint16_t columns, std::uint64_t tensor) {
    return std::vector{shard(tile, 0, rows, columns, tensor, 0x90000)};
  };
  const auto add = [](std::vector<RowShardPlacement> destination, std::vector<RowShardPlacement> source) {
    return [=] { return add_on(holding(2, destination, source), destination, source); };
  };
  // Window sizes behind these cases: 512 rows x 32 columns x 2 bytes = 32768 bytes lowers, while
  // 513 rows = 33792 bytes does not. Two sources of 16384 and 16448 bytes on one tile sum to 32832
  // and fail, although each fits alone. 65535 rows x 65536 padded columns x 2 bytes exceeds 32
  // bits and is a memory error, not a graph error.
  expect_rule({
      {"empty", add({}, {}), Outcome::GraphError, graph("row-sharded add requires matching non-empty inputs")},
      {"unequal lengths", add(one(0, 4, 16, 0), {}), Outcome::GraphError,
       graph("row-sharded add requires matching non-empty inputs")},
      {"other rows", add(one(0, 4, 16, 0), one(1, 5, 16, 1)), Outcome::GraphError,
       graph("row-sharded add source is missing")},
      {"other columns", add(one(0, 4, 16, 0), one(1, 4, 32, 1)), Outcome::GraphError,
       graph("row-sharded add inputs have incompatible columns")},
      {"odd columns", add(one(0, 4, 15, 0), one(1, 4, 15, 1)), Outcome::GraphError,
       graph("row-sharded add inputs have incompatible columns")},
      {"one window", add(one(0, 512, 32, 0), one(1, 512, 32, 1)), Outcome::Lowers},
      {"beyond the window", add(one(0, 513, 32, 0), one(1, 513, 32, 1)), Outcome::GraphError,
       graph("row-sharded add source exceeds the exchange window")},
      {"beyond 32 bits", add(one(0, 65535, 65534, 0), one(0, 65535, 65534, 1)), Outcome::MemoryError,
       memory("row-sharded add size overflow")},
      // A second remote source on one tile that no longer fits behind the first.
      {"two sources beyond one window",
       add({shard(0, 0, 256, 32, 0, 0x90000), shard(0, 256, 257, 32, 1, 0xa0000)},
           {shard(1, 0, 256, 32, 2, 0x90000), shard(1, 256, 257, 32, 3, 0xa0000)}),
       Outcome::GraphError, graph("row-sharded add source exceeds the exchange window")},
  });
}

// A 0-byte transfer is no transfer: lowering used to refuse what the add returned.
TEST(ResidualAdd, RejectsEmptyShards) {
  // Each case holds both tensors in 32-byte homes on their own tiles. Empty shards are refused
  // whether the source is remote or colocated, while one row of 16 columns, exactly 1 x 16 x 2 =
  // 32 bytes, lowers.
  const auto add = [](RowShardPlacement destination, RowShardPlacement source) {
    return [=] {
      return add_on(schedule_with(2, {home(0, destination.tile, destination.address, 32),
                                      home(1, source.tile, source.address, 32)}),
                    {destination}, {source});
    };
  };
  const std::string empty = graph("row-sharded add requires non-empty shards");
  expect_rule({
      {"remote rows 0", add(shard(0, 0, 0, 16, 0, 0x90000), shard(1, 0, 0, 16, 1, 0x90000)), Outcome::GraphError,
       empty},
      {"colocated rows 0", add(shard(0, 0, 0, 16, 0, 0x90000), shard(0, 0, 0, 16, 1, 0x91000)), Outcome::GraphError,
       empty},
      {"remote columns 0", add(shard(0, 0, 1, 0, 0, 0x90000), shard(1, 0, 1, 0, 1, 0x90000)), Outcome::GraphError,
       empty},
      {"remote row", add(shard(0, 0, 1, 16, 0, 0x90000), shard(1, 0, 1, 16, 1, 0x90000)), Outcome::Lowers},
  });
}

// fault, when set, damages the otherwise sound two-tile schedule before the add runs. The shards
// name tiles 0 and 1 unless a case moves one to tile 2, the first tile past the schedule's two.
TEST(ResidualAdd, RejectsCallerSchedulesAndShardsBeyondTheTileCount) {
  const auto add = [](std::function<void(Schedule&)> fault, std::uint16_t destination_tile,
                      std::uint16_t source_tile) {
    return [=] {
      Schedule schedule = schedule_with(2, {home(0, 0, 0x90000, 32), home(1, 1, 0x90000, 32)});
      if (fault) {
        fault(schedule);
      }
      return add_on(std::move(schedule), {shard(destination_tile, 0, 1, 16, 0, 0x90000)},
                    {shard(source_tile, 0, 1, 16, 1, 0x90000)});
    };
  };
  std::vector<RuleCase> cases{
      {"sound", add({}, 0, 1), Outcome::Lowers},
      {"destination beyond the tiles", add({}, 2, 1), Outcome::GraphError,
       graph("a row-sharded add destination on tile 2 is beyond the schedule's 2 tiles")},
      {"source beyond the tiles", add({}, 0, 2), Outcome::GraphError,
       graph("a row-sharded add source on tile 2 is beyond the schedule's 2 tiles")},
  };
  // Every damaged schedule from caller_faults must be refused with a graph error.
  for (const testing::CallerFault& fault : caller_faults()) {
    cases.push_back({fault.name, add(fault.apply, 0, 1), Outcome::GraphError});
  }
  expect_rule(cases);
}

// Tensors 0 and 1 side by side on tile 0, 16 rows of 64 columns each, tensor 2 on tile 1 and tensor 3
// behind tensor 1 on tile 0, all live for the whole program. A shard claiming 40 rows of tensor 0
// used to be added over tensor 1.
Schedule neighbours() {
  // Each home is 2048 bytes, 16 rows x 64 columns x 2 bytes. Tensor 1 starts at 0xa0800, exactly
  // where tensor 0 ends, and tensor 3 at 0xa1000, where tensor 1 ends, so any overrun of a home
  // lands in a neighbour.
  return schedule_with(2, {home(0, 0, 0xa0000, 2048), home(1, 0, 0xa0800, 2048), home(2, 1, 0xa0000, 2048),
                           home(3, 0, 0xa1000, 2048)});
}

// `schedule` after `change`.
Schedule changed(Schedule schedule, const std::function<void(Schedule&)>& change) {
  // The schedule is taken by value, so each call changes its own copy.
  change(schedule);
  return schedule;
}

TEST(ResidualAdd, TouchesOnlyShardsInsideLiveHomesOfTheirTensors) {
  const RowShardPlacement destination = shard(0, 0, 16, 64, 0, 0xa0000);
  const RowShardPlacement remote = shard(1, 0, 16, 64, 2, 0xa0000);
  const RowShardPlacement colocated = shard(0, 0, 16, 64, 3, 0xa1000);
  const auto with = [](RowShardPlacement placed, std::uint16_t tile, std::uint64_t tensor) {
    placed.tile = tile;
    placed.tensor = TensorId{tensor};
    return placed;
  };
  // Sets live_until of the allocation at `position`. For example, ending(0, 1) makes tensor 0's
  // home end at phase 1, before the compute phase [1, 2) the add appends.
  const auto ending = [](std::uint64_t position, std::uint64_t live_until) {
    return changed(neighbours(),
                   [=](Schedule& schedule) { schedule.allocations.set_live_until({position}, live_until); });
  };
  const auto add = [](Schedule schedule, RowShardPlacement into, RowShardPlacement from) {
    return [=] { return add_on(schedule, {into}, {from}); };
  };
  // Tensor 2's home ended by an earlier lifetime end, after one more phase.
  const Schedule ended = changed(neighbours(), [](Schedule& schedule) {
    schedule.phases.push_back(Phase::exchange_phase());
    ASSERT_EQ(outcome(end_tensor_lifetimes(schedule, TensorId{2})), "ok");
  });
  // Remote sources are checked over the exchange phase [0, 1); destinations and colocated sources
  // over the compute phase [1, 2). 40 rows x 64 columns x 2 bytes = 5120 bytes overrun a 2048-byte
  // home. A 2048-byte shard at 0xa0400 ends at 0xa0c00, past its home's end at 0xa0800.
  expect_rule({
      {"remote source", add(neighbours(), destination, remote), Outcome::Lowers},
      {"colocated source", add(neighbours(), destination, colocated), Outcome::Lowers},
      {"40 rows over 16-row homes", add(neighbours(), shard(0, 0, 40, 64, 0, 0xa0000), shard(1, 0, 40, 64, 2, 0xa0000)),
       Outcome::GraphError,
       graph("row-sharded add destination tensor 0 has no live home on tile 0 holding its 5120-byte shard at 0xa0000 "
             "over phases [1, 2)")},
      {"remote source reaching past its home", add(neighbours(), destination, shard(1, 0, 16, 64, 2, 0xa0400)),
       Outcome::GraphError,
       graph("row-sharded add source tensor 2 has no live home on tile 1 holding its 2048-byte shard at 0xa0400 over "
             "phases [0, 1)")},
      {"destination without a home on its tile", add(neighbours(), with(destination, 1, 0), remote),
       Outcome::GraphError,
       graph("row-sharded add destination tensor 0 has no live home on tile 1 holding its 2048-byte shard at 0xa0000 "
             "over phases [1, 2)")},
      {"remote source without a home on its tile", add(neighbours(), destination, with(remote, 1, 9)),
       Outcome::GraphError,
       graph("row-sharded add source tensor 9 has no live home on tile 1 holding its 2048-byte shard at 0xa0000 over "
             "phases [0, 1)")},
      {"colocated source without a home on its tile", add(neighbours(), destination, with(colocated, 0, 2)),
       Outcome::GraphError,
       graph("row-sharded add source tensor 2 has no live home on tile 0 holding its 2048-byte shard at 0xa1000 over "
             "phases [1, 2)")},
      {"destination home ending before the compute phase", add(ending(0, 1), destination, remote),
       Outcome::GraphError,
       graph("row-sharded add destination tensor 0 has no live home on tile 0 holding its 2048-byte shard at 0xa0000 "
             "over phases [1, 2)")},
      {"colocated source home ending before the compute phase", add(ending(3, 1), destination, colocated),
       Outcome::GraphError,
       graph("row-sharded add source tensor 3 has no live home on tile 0 holding its 2048-byte shard at 0xa1000 over "
             "phases [1, 2)")},
      // The transfer reads a remote source in the exchange phase only.
      {"remote source home ending after the exchange phase", add(ending(2, 1), destination, remote), Outcome::Lowers},
      {"remote source ended by an earlier lifetime end", add(ended, destination, remote), Outcome::GraphError,
       graph("row-sharded add source tensor 2 has no live home on tile 1 holding its 2048-byte shard at 0xa0000 over "
             "phases [1, 2)")},
  });
}

// Tensor 1 has one home of 32 rows x 64 columns (4096 bytes) at 0xa0000 on tile 0; tensor 2 the same
// on tile 1 and on tile 2; all live for the whole program. `more` are further allocations.
Schedule one_home_each(std::vector<Allocation> more = {}) {
  std::vector<Allocation> allocations{home(1, 0, 0xa0000, 4096), home(2, 1, 0xa0000, 4096), home(2, 2, 0xa0000, 4096)};
  allocations.insert(allocations.end(), more.begin(), more.end());
  return schedule_with(3, std::move(allocations));
}

// The kernel and the transfer name the caller's tensor, which lowering finds at its one live home: a
// shard at an offset inside that home used to be added at the home's start, over other rows.
TEST(ResidualAdd, AddressesEveryShardAtItsTensorsOneLiveHome) {
  const auto add = [](Schedule schedule, std::vector<RowShardPlacement> into, std::vector<RowShardPlacement> from) {
    return [=] { return add_on(schedule, into, from); };
  };
  // Rows 16..32 of a 32-row matrix elsewhere, in homes of their own: tensor 3 on tile 1, tensor 4 on
  // tile 0 and tensor 5, a view of tensor 2's rows 16..32 on tile 1.
  const std::vector<Allocation> upper_rows{
      home(3, 1, 0xa2000, 2048), home(4, 0, 0xa2000, 2048),
      allocation(5, 1, 0xa0800, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{2}))};
  // A shard must start at its tensor's one live home. Rows 16..32 of a 64-column matrix begin 16 x
  // 64 x 2 = 2048 bytes in, at 0xa0800. That start is accepted as a tensor of its own, like alias
  // 5 inside tensor 2's 4096-byte home. It is refused as an offset into tensor 1's home at
  // 0xa0000.
  expect_rule({
      {"views exactly filling their homes",
       add(one_home_each(), {shard(0, 0, 32, 64, 1, 0xa0000)}, {shard(1, 0, 32, 64, 2, 0xa0000)}), Outcome::Lowers},
      {"a source view in a backed alias of its own",
       add(one_home_each(upper_rows), {shard(0, 16, 16, 64, 4, 0xa2000)}, {shard(1, 16, 16, 64, 5, 0xa0800)}),
       Outcome::Lowers},
      // The add would write 0xa0000: rows 0..16.
      {"a destination at an offset in its home",
       add(one_home_each(upper_rows), {shard(0, 16, 16, 64, 1, 0xa0800)}, {shard(1, 16, 16, 64, 3, 0xa2000)}),
       Outcome::GraphError,
       graph("row-sharded add destination tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte "
             "shard at 0xa0800")},
      // Both would send the home's first rows; rows 16..32 would never travel.
      {"two source shards of one home sent to two tiles",
       add(one_home_each({home(6, 1, 0xa2000, 2048), home(7, 2, 0xa2000, 2048)}),
           {shard(1, 0, 16, 64, 6, 0xa2000), shard(2, 16, 16, 64, 7, 0xa2000)},
           {shard(0, 0, 16, 64, 1, 0xa0000), shard(0, 16, 16, 64, 1, 0xa0800)}),
       Outcome::GraphError,
       graph("row-sharded add source tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte shard "
             "at 0xa0800")},
      {"a colocated source at an offset in its home",
       add(one_home_each(upper_rows), {shard(0, 16, 16, 64, 4, 0xa2000)}, {shard(0, 16, 16, 64, 1, 0xa0800)}),
       Outcome::GraphError,
       graph("row-sharded add source tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte shard "
             "at 0xa0800")},
      // Lowering could not tell which home the kernel means.
      {"two homes of one destination tensor on one tile",
       add(schedule_with(2, {home(1, 0, 0xa0000, 2048), home(1, 0, 0xa2000, 2048), home(2, 1, 0xa0000, 2048),
                             home(3, 1, 0xa2000, 2048)}),
           {shard(0, 0, 16, 64, 1, 0xa0000), shard(0, 16, 16, 64, 1, 0xa2000)},
           {shard(1, 0, 16, 64, 2, 0xa0000), shard(1, 16, 16, 64, 3, 0xa2000)}),
       Outcome::GraphError,
       graph("row-sharded add destination tensor 1 has two live homes on tile 0 at phase 1: 0xa0000 and 0xa2000")},
  });

  // What the kernel touches once lowered: the shards' own bytes.
  Schedule schedule = one_home_each(upper_rows);
  // Destination tensor 3 and source alias 5 share tile 1, so nothing is staged, and the kernel
  // works on the shards' own addresses.
  ASSERT_EQ(outcome(append_add_f16_row_shards_in_place(schedule, std::vector{shard(1, 16, 16, 64, 3, 0xa2000)},
                                                       std::vector{shard(1, 16, 16, 64, 5, 0xa0800)})),
            "ok");
  // The operands of the compute phase at index 1: the output address first, then the input
  // addresses in command order.
  EXPECT_EQ(lowered_operands(schedule, 1), (std::vector<LoweredOperands>{{0xa2000, {0xa2000, 0xa0800}}}));
}

// Lowering refuses a second send of one tensor to one tile in an exchange phase, and the compute phase
// after it reads every input of a staged tensor on that tile at the staging address.
TEST(ResidualAdd, StagesATensorOnATileOnlyWhereNoOtherAddReadsIt) {
  const auto add = [](Schedule schedule, std::vector<RowShardPlacement> into, std::vector<RowShardPlacement> from) {
    return [=] { return add_on(schedule, into, from); };
  };
  // Rows 0..16 and 16..32 of the destination on tile 0, as tensors 1 and 4.
  const Schedule two_destinations = one_home_each({home(4, 0, 0xa2000, 2048)});
  // Each half is 2048 bytes: rows 0..16 as tensor 1 at 0xa0000 and rows 16..32 as tensor 4 at
  // 0xa2000, both on tile 0.
  const std::vector<RowShardPlacement> halves{shard(0, 0, 16, 64, 1, 0xa0000), shard(0, 16, 16, 64, 4, 0xa2000)};
  // One tensor may be sent to several tiles, but only once to each tile per exchange phase. It may
  // never be staged on a tile where some add also reads it in place. A destination tensor may have
  // only one shard per tile, while adding a tensor to itself in place lowers.
  expect_rule({
      {"one source to two tiles",
       add(one_home_each({home(3, 2, 0xa2000, 4096)}),
           {shard(0, 0, 32, 64, 1, 0xa0000), shard(2, 0, 32, 64, 3, 0xa2000)},
           {shard(1, 0, 32, 64, 2, 0xa0000), shard(1, 0, 32, 64, 2, 0xa0000)}),
       Outcome::Lowers},
      {"two shards of one tensor from two tiles to two tiles",
       add(one_home_each({home(5, 1, 0xa2000, 2048)}),
           {shard(0, 0, 16, 64, 1, 0xa0000), shard(1, 16, 16, 64, 5, 0xa2000)},
           {shard(1, 0, 16, 64, 2, 0xa0000), shard(2, 16, 16, 64, 2, 0xa0000)}),
       Outcome::Lowers},
      {"the same source shard to two destinations on one tile",
       add(one_home_each({home(4, 0, 0xa2000, 2048)}),
           {shard(0, 0, 16, 64, 1, 0xa0000), shard(0, 0, 16, 64, 4, 0xa2000)},
           {shard(1, 0, 16, 64, 2, 0xa0000), shard(1, 0, 16, 64, 2, 0xa0000)}),
       Outcome::GraphError, graph("row-sharded add sends source tensor 2 to tile 0 twice in one exchange phase")},
      {"two source shards of one tensor to one tile", add(two_destinations, halves,
           {shard(1, 0, 16, 64, 2, 0xa0000), shard(2, 16, 16, 64, 2, 0xa0000)}),
       Outcome::GraphError, graph("row-sharded add sends source tensor 2 to tile 0 twice in one exchange phase")},
      // The add of rows 0..16 would read the staged rows 16..32.
      {"a tensor staged where it is also added in place",
       add(changed(two_destinations, [](Schedule& schedule) { schedule.allocations.push(home(2, 0, 0xa4000, 2048)); }),
           halves, {shard(0, 0, 16, 64, 2, 0xa4000), shard(1, 16, 16, 64, 2, 0xa0000)}),
       Outcome::GraphError, graph("row-sharded add stages tensor 2 on tile 0 where an add also reads it in place")},
      // The destination would be read from the staged source.
      {"a source staged onto its own destination tensor",
       add(schedule_with(2, {home(1, 0, 0xa0000, 2048), home(1, 1, 0xa0000, 2048)}),
           {shard(0, 0, 16, 64, 1, 0xa0000)}, {shard(1, 0, 16, 64, 1, 0xa0000)}),
       Outcome::GraphError, graph("row-sharded add stages tensor 1 on tile 0 where an add also reads it in place")},
      // Both adds would land on the home's first rows.
      {"two destination shards of one tensor on one tile",
       add(schedule_with(2, {home(1, 0, 0xa0000, 4096), home(2, 1, 0xa0000, 2048), home(3, 1, 0xa2000, 2048)}),
           {shard(0, 0, 16, 64, 1, 0xa0000), shard(0, 16, 16, 64, 1, 0xa0000)},
           {shard(1, 0, 16, 64, 2, 0xa0000), shard(1, 16, 16, 64, 3, 0xa2000)}),
       Outcome::GraphError, graph("row-sharded add destination tensor 1 has two shards on tile 0")},
      {"a destination tensor doubled in place",
       add(schedule_with(1, {home(1, 0, 0xa0000, 2048)}), {shard(0, 0, 16, 64, 1, 0xa0000)},
           {shard(0, 0, 16, 64, 1, 0xa0000)}),
       Outcome::Lowers},
  });
}

// The exchange moves whole words: a remote source at 0xa0002 used to fail in exchange lowering.
TEST(ResidualAdd, SendsRemoteSourcesFromWholeWords) {
  // The source's home and shard share one address, so each case varies only the alignment and the
  // tile. 0xa4004 is a multiple of four and lowers; 0xa0002 is not and is refused.
  const auto add = [](std::uint32_t source_address, std::uint16_t source_tile) {
    return [=] {
      return add_on(schedule_with(2, {home(1, 0, 0xa0000, 2048), home(2, source_tile, source_address, 2048)}),
                    {shard(0, 0, 16, 64, 1, 0xa0000)}, {shard(source_tile, 0, 16, 64, 2, source_address)});
    };
  };
  expect_rule({
      {"remote source on a whole word", add(0xa4004, 1), Outcome::Lowers},
      {"remote source on a half word", add(0xa0002, 1), Outcome::GraphError,
       graph("row-sharded add source tensor 2 on tile 1 starts at 0xa0002, not on a whole word")},
  });
}

// A home alias holds a shard only where allocation validation finds it backed by its source.
TEST(ResidualAdd, OnlyBackedAliasesHoldAShard) {
  // A 2048-byte alias on tile 1 of tensor `source`, live for the whole program from phase 0.
  const auto view_of = [](std::uint64_t tensor, std::uint64_t source, std::uint32_t address) {
    return allocation(tensor, 1, address, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{source}));
  };
  const auto add = [](std::vector<Allocation> storage) {
    return [=] {
      std::vector<Allocation> allocations{home(1, 0, 0xa0000, 2048)};
      allocations.insert(allocations.end(), storage.begin(), storage.end());
      // Two exchange phases come first, so the add's exchange phase has index 2 and the remote
      // alias is checked over [2, 3), as in the expected text.
      return add_on(schedule_with(2, std::move(allocations), {Phase::exchange_phase(), Phase::exchange_phase()}),
                    {shard(0, 0, 16, 64, 1, 0xa0000)}, {shard(1, 0, 16, 64, 5, 0xa0800)});
    };
  };
  const std::string unheld = graph(
      "row-sharded add source tensor 5 has no live home on tile 1 holding its 2048-byte shard at 0xa0800 over phases "
      "[2, 3)");
  // Alias 5 spans 0xa0800..0xa1000, which lies inside a 4096-byte source home from 0xa0000 but
  // outside a 2048-byte one ending at 0xa0800. A home ending at phase 1 no longer backs it at
  // phase 2. Two aliases of each other back nothing.
  expect_rule({
      {"alias inside its live source", add({home(2, 1, 0xa0000, 4096), view_of(5, 2, 0xa0800)}), Outcome::Lowers},
      {"alias whose source home has ended", add({home(2, 1, 0xa0000, 4096, 0, 1), view_of(5, 2, 0xa0800)}),
       Outcome::GraphError, unheld},
      {"alias outside its source", add({home(2, 1, 0xa0000, 2048), view_of(5, 2, 0xa0800)}), Outcome::GraphError,
       unheld},
      {"alias in a cycle of aliases", add({view_of(5, 6, 0xa0800), view_of(6, 5, 0xa0800)}), Outcome::GraphError,
       unheld},
  });
}

// Tile 0 holds one 128 x 64 source (16 KB) seen as `count` alias tensors, each added into a
// destination of its own on tiles 1 .. count. One exchange phase of 150 such sends from tile 0 does
// not encode; the add spreads them over passes of at most 60.
Schedule broadcast(std::uint16_t count, std::vector<RowShardPlacement>& destination,
                   std::vector<RowShardPlacement>& source) {
  // Tensor 0 is the one real home on tile 0, and tensors 1..count alias it whole. Destination k is
  // tensor 1000 + k in a home on tile k. Shard k covers rows 128(k - 1)..128k, and each shard is
  // 128 x 64 x 2 = 16384 bytes.
  std::vector<Allocation> allocations{home(0, 0, 0xa0000, 16384)};
  for (std::uint16_t k = 1; k <= count; ++k) {
    allocations.push_back(allocation(k, 0, 0xa0000, 16384, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{0})));
    allocations.push_back(home(1000 + k, k, 0xa0000, 16384));
    destination.push_back(shard(k, static_cast<std::uint16_t>(128 * (k - 1)), 128, 64, 1000 + k, 0xa0000));
    source.push_back(shard(0, static_cast<std::uint16_t>(128 * (k - 1)), 128, 64, k, 0xa0000));
  }
  return schedule_with(static_cast<std::uint16_t>(count + 1), std::move(allocations));
}

TEST(ResidualAdd, SpreadsSendsOverPassesWhereOneExchangePhaseWouldNotEncode) {
  struct Case {
    std::uint16_t count;
    std::vector<std::size_t> per_pass;
  };
  // 60 sends fit one pass; 150 split as 60 + 60 + 30. Each pass is an exchange phase at even index
  // 2p followed by its compute phase at 2p + 1.
  for (const Case& test : {Case{60, {60}}, Case{150, {60, 60, 30}}}) {
    SCOPED_TRACE(test.count);
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    Schedule schedule = broadcast(test.count, destination, source);
    const Schedule original = schedule;
    ASSERT_EQ(outcome(append_add_f16_row_shards_in_place(schedule, destination, source)), "ok");
    // Two phases per pass: 2 phases for 60 sends, 6 for 150.
    ASSERT_EQ(schedule.phases.size(), 2 * test.per_pass.size());
    std::size_t added = 0;
    for (std::size_t pass = 0; pass < test.per_pass.size(); ++pass) {
      const std::vector<Transfer>& transfers = transfers_of(schedule, 2 * pass);
      ASSERT_EQ(transfers.size(), test.per_pass[pass]);
      const auto commands = commands_of(schedule, 2 * pass + 1);
      ASSERT_EQ(commands.size(), test.per_pass[pass]);
      EXPECT_EQ(schedule.phases[2 * pass + 1].as_compute()->op, OpId{2 * pass + 1});
      for (std::size_t k = 0; k < transfers.size(); ++k) {
        // In destination order, each add in the pass that brings its source.
        const RowShardPlacement& into = destination[added + k];
        // Every source leaves tile 0 and is staged at 0x50000 on its own destination tile, so the
        // staged copies share an address only across different tiles.
        EXPECT_EQ(transfers[k], (Transfer{0, into.tile, source[added + k].tensor, 16384, 0x50000}));
        EXPECT_EQ(commands[k]->output, into.tensor);
      }
      added += transfers.size();
    }
    // The passes add phases only; the allocations match the copy taken before the call.
    EXPECT_EQ(schedule.allocations, original.allocations);
    EXPECT_TRUE(testing::validates_and_lowers(schedule));

    // The same sends and adds in one pair of phases.
    if (test.per_pass.size() > 1) {
      // in_one_pass folds all the sends and adds from phase 0 into one exchange and one compute
      // phase. That schedule must fail to encode, which shows that 150 sends from one tile need
      // more than one pass.
      EXPECT_TRUE(testing::fails_to_encode(testing::in_one_pass(schedule, 0)));
    }
  }
}

// --- epsilon code ---

TEST(EpsilonCode, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    float epsilon;
    std::uint32_t code;
  };
  // epsilon_q30 scales by 2^30 and rounds half away from zero. 1e-6 x 2^30 = 1073.74 gives 1074,
  // 2^-31 x 2^30 = 0.5 gives 1, 2.5 x 2^-30 gives 2.5 and then 3, and 2^-10 gives 2^20 = 0x100000.
  // Zero, negative and NaN give 0, while 4.0 x 2^30 = 2^32 and infinity saturate to UINT32_MAX.
  const std::vector<Case> cases{
      {1e-6F, 1074},
      {1e-5F, 10737},
      {std::ldexp(1.0F, -31), 1},
      {std::ldexp(2.5F, -30), 3},
      {std::ldexp(1.0F, -10), 0x100000},
      {0.0F, 0},
      {-1e-6F, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {4.0F, UINT32_MAX},
      {std::numeric_limits<float>::infinity(), UINT32_MAX},
  };
  for (const Case& test : cases) {
    // The function takes the float's bit pattern, so each case passes through bit_cast.
    EXPECT_EQ(epsilon_q30(std::bit_cast<std::uint32_t>(test.epsilon)), test.code) << test.epsilon;
  }
}

// --- affine layer normalisation ---

// Two one-row shards on tile 0 at 0xb0000 and 0xb0100; tile 0's resident arena [0xc0000, 0xc0400) is
// full, so the parameters go to tile 1.
struct TwoShardsBesideTheOwner {
  // Each one-row shard of 64 columns is 64 x 2 = 128 bytes, matching the 128-byte homes of tensors
  // 0 and 1. Tensor 2's 0x400-byte home fills tile 0's resident arena, leaving only tile 1 room
  // for the parameters.
  std::uint16_t columns = 64;
  std::vector<RowShardPlacement> input{shard(0, 0, 1, columns, 0, 0xb0000), shard(0, 1, 1, columns, 1, 0xb0100)};
  Schedule schedule = schedule_with(2, {home(0, 0, 0xb0000, 128), home(1, 0, 0xb0100, 128),
                                      home(2, 0, 0xc0000, 0x400)});
  MemoryPolicy policy = policy_of({MemoryArena::low(0xc0000, 0xc0400)}, {MemoryArena::low(0xb0000, 0xb1000)});
  // The window runs from 0xb0000 to 0xc0400, with epsilon 1e-6.
  AppendAffineLayerNormConfig config{0xb0000, 0xc0400, EPSILON_BITS};
};

// Two shards on one tile used to receive the parameters twice into the same staging addresses.
TEST(AffineLayerNorm, StagesTheParametersOncePerTile) {
  TwoShardsBesideTheOwner fixture;
  const auto result = append_affine_layer_norm_f16_with_memory_policy(fixture.schedule, fixture.input, fixture.config,
                                                                      fixture.policy);
  ASSERT_EQ(outcome(result), "ok");
  const TensorId gamma{3};
  const TensorId beta{4};
  // The fresh tensors follow the largest existing identifier, 2. gamma is 3 and beta is 4, each
  // 128 bytes on tile 1 at 0xc0000 and 0xc0080. Outputs 5 and 6 are placed right behind their
  // inputs, at 0xb0000 + 0x80 and 0xb0100 + 0x80.
  EXPECT_EQ(result->affine, (std::vector{shard(1, 0, 1, 64, 3, 0xc0000), shard(1, 1, 1, 64, 4, 0xc0080)}));
  EXPECT_EQ(result->output, (std::vector{shard(0, 0, 1, 64, 5, 0xb0080), shard(0, 1, 1, 64, 6, 0xb0180)}));
  const std::vector<Transfer>& transfers = transfers_of(fixture.schedule, 0);
  // Both shards sit on tile 0, yet gamma and beta each travel only once from tile 1, to 0x50000
  // and 0x50080.
  EXPECT_EQ(transfers, (std::vector<Transfer>{{1, 0, gamma, 128, 0x50000}, {1, 0, beta, 128, 0x50080}}));
  EXPECT_EQ(outcome(validate_transfers(transfers)), "ok");
  for (const KernelCommand* command : commands_of(fixture.schedule, 1)) {
    EXPECT_EQ(command->inputs.back(), gamma);
    // Each command normalises 1 row of 64 columns with epsilon code 1074 and names gamma as its
    // last input.
    EXPECT_EQ(command->arguments, (std::vector<std::uint32_t>{1, 64, 1074}));
    EXPECT_EQ(*command->specialization,
              (SpecializationKey{"layer_norm_affine_f16", {1, 64}, 6, "normalize", 8, KernelAbi::generic()}));
    EXPECT_EQ(command->metadata.at("label"), "affine LayerNorm");
  }
  // beta is recorded as an alias of gamma rather than a home of its own. The parameters live from
  // phase 0, and the output lives from the compute phase, 1.
  EXPECT_EQ(fixture.schedule.allocations[4],
            (Allocation{beta, 1, 0xc0080, 128, 0, LIVE_FOREVER, AllocationKind::home_alias(gamma)}));
  EXPECT_EQ(fixture.schedule.allocations[5],
            (Allocation{TensorId{5}, 0, 0xb0080, 128, 1, LIVE_FOREVER, AllocationKind::home()}));
}

// Staged parameters of more than 8192 columns would run past the exchange window.
TEST(AffineLayerNorm, RejectsParametersThatCannotBeStagedOnlyWhenTheyMustBe) {
  TwoShardsBesideTheOwner fixture;
  // 8208 columns make 8208 x 2 = 16416 bytes per parameter. gamma and beta together need 32832
  // bytes, more than 2 x 8192 x 2 = 32768.
  fixture.input = {shard(0, 0, 1, 8208, 0, 0xb0000)};
  // A 16416-byte home for the one-row input, plus a full resident arena on tile 0, so the
  // parameters must be staged from tile 1.
  fixture.schedule = schedule_with(2, {home(0, 0, 0xb0000, 16416), home(2, 0, 0xc0000, 0x400)});
  fixture.policy.resident = {MemoryArena::low(0xc0000, 0xd0000)};
  const Schedule original = fixture.schedule;
  EXPECT_EQ(outcome(append_affine_layer_norm_f16_with_memory_policy(fixture.schedule, fixture.input, fixture.config,
                                                                    fixture.policy)),
            graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"));
  // The refused call leaves the schedule equal to the copy, with no parameter allocation behind.
  EXPECT_EQ(fixture.schedule, original);

  // On the owner tile itself nothing is staged.
  fixture.policy.transient = {MemoryArena::low(0xb0000, 0xc0000)};
  // With a single tile the owner is the input's own tile, so nothing is staged and the same 8208
  // columns lower.
  Schedule owner_only = schedule_with(1, {home(0, 0, 0xb0000, 16416)});
  EXPECT_EQ(outcome(append_affine_layer_norm_f16_with_memory_policy(owner_only, fixture.input, fixture.config,
                                                                    fixture.policy)),
            "ok");
}

TEST(AffineLayerNorm, PrefersLeastPressureThenAnInputTileThenTheLowerTile) {
  // A 16-column shard needs 16 x 2 x 2 = 64 bytes of gamma and beta, placed at the top of the
  // resident arena: 0xc1000 - 64.
  const std::vector<RowShardPlacement> input{shard(2, 0, 1, 16, 0, 0xb0000)};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb1000)});
  const AppendAffineLayerNormConfig config{0xb0000, 0xc1000, EPSILON_BITS};
  struct Case {
    const char* name;
    std::vector<Allocation> extra;
    std::uint16_t owner;
  };
  // Pressure is live storage inside the resident arena. With none, the input's tile 2 wins. A
  // 64-byte home on tile 2 moves the owner to the lower of tiles 0 and 1, and loading tiles 0 and
  // 2 leaves tile 1. Storage live until phase 0, or outside the arena at 0xb0800, adds no
  // pressure.
  const std::vector<Case> cases{
      {"equal pressure", {}, 2},
      {"pressure on the input tile", {home(9, 2, 0xc0000, 64)}, 0},
      {"pressure on tiles 0 and 2", {home(9, 2, 0xc0000, 64), home(8, 0, 0xc0000, 64)}, 1},
      {"finished storage adds no pressure", {Allocation{TensorId{9}, 2, 0xc0000, 64, 0, 0, AllocationKind::home()}}, 2},
      {"outside the resident arena", {home(9, 2, 0xb0800, 64)}, 2},
  };
  for (const Case& test : cases) {
    std::vector<Allocation> allocations{home(0, 2, 0xb0000, 32)};
    allocations.insert(allocations.end(), test.extra.begin(), test.extra.end());
    Schedule schedule = schedule_with(3, std::move(allocations));
    const auto result = append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, policy);
    ASSERT_EQ(outcome(result), "ok") << test.name;
    EXPECT_EQ(result->affine.front().tile, test.owner) << test.name;
    EXPECT_EQ(result->affine.front().address, 0xc1000U - 64) << test.name;
  }
}

TEST(AffineLayerNorm, FusedAddReadsTheColocatedRightShard) {
  // The right shards are listed in the reverse tile order, so pairing must go by tile and rows,
  // not by list position.
  const std::vector<RowShardPlacement> residual{shard(0, 0, 2, 16, 0, 0xb0000), shard(1, 2, 2, 16, 1, 0xb0000)};
  const std::vector<RowShardPlacement> right{shard(1, 2, 2, 16, 3, 0xb0400), shard(0, 0, 2, 16, 2, 0xb0400)};
  Schedule schedule = schedule_with(2, {home(0, 0, 0xb0000, 64), home(1, 1, 0xb0000, 64),
                                      home(2, 0, 0xb0400, 64), home(3, 1, 0xb0400, 64)});
  const auto result = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, residual, right, {0xb0000, 0xc0000, EPSILON_BITS},
      policy_of({MemoryArena::high(0xb0000, 0xc0000)}, {MemoryArena::low(0xb0000, 0xc0000)}));
  ASSERT_EQ(outcome(result), "ok");
  const auto commands = commands_of(schedule, 1);
  ASSERT_EQ(commands.size(), 2U);
  // Residual tensor 1, its right shard 3 on tile 1, and gamma 4, the next identifier after 3.
  EXPECT_EQ(commands[1]->inputs, (std::vector<TensorId>{TensorId{1}, TensorId{3}, TensorId{4}}));
  EXPECT_EQ(commands[1]->specialization->role, "add-and-normalize");
  EXPECT_EQ(commands[1]->metadata.at("label"), "fused residual add and LayerNorm");
}

TEST(AffineLayerNorm, ReportsEveryFaultWithItsMessage) {
  // Read where tensor 0 has its home, outside every arena.
  const std::vector<RowShardPlacement> good{shard(0, 0, 4, 16, 0, 0xa0000)};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb1000)});
  const AppendAffineLayerNormConfig config{0xb0000, 0xc1000, EPSILON_BITS};
  const auto with_epsilon = [&](float epsilon) {
    AppendAffineLayerNormConfig changed = config;
    changed.epsilon_bits = std::bit_cast<std::uint32_t>(epsilon);
    return changed;
  };
  const auto with_window = [&](std::uint32_t base, std::uint32_t limit) {
    return AppendAffineLayerNormConfig{base, limit, EPSILON_BITS};
  };
  const std::string invalid = graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
    MemoryPolicy policy;
    std::string expected;
  };
  // 0 (zero, negative) and saturated (infinite) epsilon codes are refused. 0x100000 (2^-10) is
  // refused too, while 1 (2^-31) lowers. The 64-byte parameters cannot fit a 0x20-byte arena, and
  // 65535 x 65520 x 2 bytes overflows. A 256 x 16 output needs 8192 bytes, more than the
  // 0x1800-byte transient arena.
  const std::vector<Case> cases{
      {"no input", {}, config, policy, invalid},
      {"zero columns", {shard(0, 0, 4, 0, 0, 0xb0000)}, config, policy, invalid},
      {"24 columns", {shard(0, 0, 4, 24, 0, 0xb0000)}, config, policy, invalid},
      {"mixed columns", {shard(0, 0, 4, 16, 0, 0xb0000), shard(1, 4, 4, 32, 1, 0xb0000)}, config, policy, invalid},
      {"tile beyond the schedule", {shard(2, 0, 4, 16, 0, 0xb0000)}, config, policy, invalid},
      {"misaligned shard", {shard(0, 0, 4, 16, 0, 0xb0004)}, config, policy, invalid},
      {"misaligned window", good, with_window(0xb0004, 0xc1000), policy, invalid},
      {"empty window", good, with_window(0xc1000, 0xc1000), policy, invalid},
      {"epsilon 0", good, with_epsilon(0.0F), policy, invalid},
      {"negative epsilon", good, with_epsilon(-1e-6F), policy, invalid},
      {"infinite epsilon", good, with_epsilon(std::numeric_limits<float>::infinity()), policy, invalid},
      {"epsilon 2^-10", good, with_epsilon(std::ldexp(1.0F, -10)), policy, invalid},
      {"epsilon 2^-31", good, with_epsilon(std::ldexp(1.0F, -31)), policy, "ok"},
      {"no resident arena", good, config, policy_of({}, policy.transient), memory("invalid tile-memory policy")},
      {"no room for the parameters", good, config, policy_of({MemoryArena::high(0xc0000, 0xc0020)}, policy.transient),
       memory("no tile can hold the 64-byte affine LayerNorm parameters")},
      {"output too large", {shard(0, 0, 65535, 65520, 0, 0xb0000)}, config, policy,
       memory("LayerNorm output size overflow")},
      {"no room for the output", {shard(0, 0, 256, 16, 0, 0xa0000)}, config,
       policy_of(policy.resident, {MemoryArena::low(0xb0000, 0xb1800)}),
       memory("cannot place 8192-byte LayerNorm output on tile 0 for rows 0..256 at phase 1 (128 occupied bytes across "
              "1 ranges): SRAM allocation failed: no arena can hold a 8192-byte SRAM allocation")},
  };
  for (const Case& test : cases) {
    // Tensor 9 fills the transient arena's top; tensor 0's one home is where the shards are read.
    Schedule schedule = schedule_with(2, {home(9, 0, 0xb1000, 128), home(0, 0, 0xa0000, 0x2000)});
    // Each case gets a fresh schedule, so one case's allocations cannot affect the next.
    EXPECT_EQ(outcome(append_affine_layer_norm_f16_with_memory_policy(schedule, test.input, test.config, test.policy)),
              test.expected)
        << test.name;
  }
}

TEST(AffineLayerNorm, FusedVariantNeedsMatchingColocatedShards) {
  const RowShardPlacement residual = shard(0, 0, 4, 16, 0, 0xb0000);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xb0000, 0xc0000);
  const std::string expected = graph("fused residual LayerNorm requires matching colocated row shards");
  // Each right shard differs from the residual in one way: none at all, another tile, another
  // first row, fewer rows, or more columns.
  const std::vector<std::vector<RowShardPlacement>> rights{
      {},
      {shard(1, 0, 4, 16, 1, 0xb0400)},
      {shard(0, 4, 4, 16, 1, 0xb0400)},
      {shard(0, 0, 2, 16, 1, 0xb0400)},
      {shard(0, 0, 4, 32, 1, 0xb0400)},
  };
  for (const std::vector<RowShardPlacement>& right : rights) {
    Schedule schedule = schedule_with(2, {});
    EXPECT_EQ(outcome(append_add_affine_layer_norm_f16_with_memory_policy(
                  schedule, std::vector{residual}, right, {0xb0000, 0xc0000, EPSILON_BITS}, policy)),
              expected);
    // A refused fused call appends no phase.
    EXPECT_TRUE(schedule.phases.empty());
  }
  Schedule schedule = schedule_with(2, {});
  // Two empty lists match trivially but are still refused.
  EXPECT_EQ(outcome(append_add_affine_layer_norm_f16_with_memory_policy(schedule, {}, {},
                                                                        {0xb0000, 0xc0000, EPSILON_BITS}, policy)),
            expected);
}

TEST(AffineLayerNorm, ReplaysTheRecordedOwnerAndReportsWhenItIsFull) {
  const std::vector<RowShardPlacement> input{shard(0, 0, 1, 16, 0, 0xb0000)};
  const AppendAffineLayerNormConfig config{0xb0000, 0xc1000, EPSILON_BITS};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb1000)});
  const ResidentPlacementTemplate recorded;

  // Tile 0 carries resident pressure, so tile 1 is recorded.
  Schedule probe = schedule_with(2, {home(0, 0, 0xb0000, 32), home(1, 0, 0xc0000, 64)});
  // Recording on probe, where tile 0 holds 64 bytes of resident storage, stores tile 1 as the
  // owner decision in `recorded`.
  const MemoryPolicy recording = *policy.record_resident_placement(recorded, probe, 1);
  const auto first = append_affine_layer_norm_f16_with_memory_policy(probe, input, config, recording);
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_EQ(first->affine.front().tile, 1U);
  // The recording is finished before any replay reads `recorded`.
  EXPECT_EQ(outcome(recording.finish_resident_placement()), "ok");

  // The replay keeps tile 1 although tile 1 now carries the pressure, and fails once tile 1 is full.
  Schedule replayed = schedule_with(2, {home(0, 0, 0xb0000, 32), home(1, 1, 0xc0000, 64)});
  const auto second = append_affine_layer_norm_f16_with_memory_policy(
      replayed, input, config, *policy.replay_resident_placement(recorded));
  ASSERT_EQ(outcome(second), "ok");
  EXPECT_EQ(second->affine.front().tile, 1U);

  // Tile 1's 0x1000-byte home fills the whole resident arena [0xc0000, 0xc1000). The replayed
  // owner cannot take the 64 bytes, and the call fails instead of choosing another tile.
  Schedule full = schedule_with(2, {home(0, 0, 0xb0000, 32), home(1, 1, 0xc0000, 0x1000)});
  EXPECT_EQ(outcome(append_affine_layer_norm_f16_with_memory_policy(full, input, config,
                                                                    *policy.replay_resident_placement(recorded))),
            memory("replayed affine LayerNorm owner tile 1 cannot hold 64 bytes"));
}

// One four-row shard on tile 0 at 0xb0000 of a two-tile schedule, normalised through each variant.
struct LayerNormEntry {
  const char* name;
  std::function<Result<AppendedAffineLayerNorm>(Schedule&, const std::vector<RowShardPlacement>&)> run;
};

std::vector<LayerNormEntry> layer_norm_entries() {
  // All four variants share these arenas, this window and epsilon 1e-6, so every entry lowers the
  // same four-row input.
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb1000)});
  const AppendAffineLayerNormConfig config{0xb0000, 0xc1000, EPSILON_BITS};
  return {
      {"with a policy",
       [=](Schedule& schedule, const std::vector<RowShardPlacement>& input) {
         return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, policy);
       }},
      {"fused",
       [=](Schedule& schedule, const std::vector<RowShardPlacement>& input) {
         // The fused right shard is the input shifted by one identifier and 0x800 bytes, which is
         // tensor 1's home in holding_the_input.
         std::vector<RowShardPlacement> right = input;
         for (RowShardPlacement& placed : right) {
           placed.tensor = TensorId{placed.tensor.value + 1};
           placed.address += 0x800;
         }
         return append_add_affine_layer_norm_f16_with_memory_policy(schedule, input, right, config, policy);
       }},
      {"in arenas",
       [=](Schedule& schedule, const std::vector<RowShardPlacement>& input) {
         // The window [0xb0000, 0xb1000) here covers the outputs. "in arenas" gets the resident
         // arenas for the parameters; "in one window" gets nothing more.
         return append_affine_layer_norm_f16_in_arenas(schedule, input, {0xb0000, 0xb1000, EPSILON_BITS},
                                                       policy.resident);
       }},
      {"in one window",
       [=](Schedule& schedule, const std::vector<RowShardPlacement>& input) {
         return append_affine_layer_norm_f16(schedule, input, {0xb0000, 0xb1000, EPSILON_BITS});
       }},
  };
}

// The input shard (tensor 0), the fused variant's right shard (tensor 1, 0x800 bytes behind it) and
// a tensor of the given identifier on tile 1, clear of every arena.
Schedule holding_the_input(std::uint64_t largest = 2) {
  // `largest` lets a test set the largest identifier in the schedule, after which the fresh gamma,
  // beta and output identifiers are taken.
  return schedule_with(2, {home(0, 0, 0xb0000, 128), home(1, 0, 0xb0800, 128),
                           home(largest, 1, 0x60000, 32)});
}

TEST(AffineLayerNorm, RejectsWindowsAndArenasInTheExchangeWindowOrBeyondDataMemory) {
  const std::vector<RowShardPlacement> input{shard(0, 0, 4, 16, 0, 0xb0000)};
  // Each case runs on a fresh holding_the_input schedule.
  const auto on_input = [](std::function<Result<AppendedAffineLayerNorm>(Schedule&)> run) {
    return [=] { return call_on(holding_the_input(), run); };
  };
  const auto with_policy = [&](std::vector<MemoryArena> resident_arenas, std::vector<MemoryArena> transient,
                               AppendAffineLayerNormConfig config = {0xb0000, 0xc1000, EPSILON_BITS}) {
    return on_input([=](Schedule& schedule) {
      return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config,
                                                             policy_of(resident_arenas, transient));
    });
  };
  const std::vector<MemoryArena> resident_arenas{MemoryArena::high(0xc0000, 0xc1000)};
  const std::vector<MemoryArena> transient{MemoryArena::low(0xb0000, 0xb1000)};
  const auto plan = [](AffineLayerNormConfig config) {
    return [=] {
      const auto planned = plan_affine_layer_norm_f16(config);
      // The plan's schedule is wrapped as a PlannerCall, so plan results are judged by the same
      // rule as the appends.
      return PlannerCall(planned ? Result<Schedule>(planned->schedule) : std::unexpected(planned.error()));
    };
  };
  // Ranges up to 0xe8000 lower and ranges to 0xe8008 are refused. Ranges inside [0x50000,
  // 0x60000), or reaching 8 bytes into it from 0x4f000, are refused. This holds for the transient
  // arena, parameter arenas, the config window and a plan alike.
  expect_rule({
      {"transient arena in the window", with_policy(resident_arenas, {MemoryArena::low(0x50000, 0x60000)}),
       Outcome::MemoryError},
      {"resident arena past data memory", with_policy({MemoryArena::high(0xe0000, 0x100000)}, transient),
       Outcome::MemoryError},
      {"config window in the window", with_policy(resident_arenas, transient, {0x50000, 0x60000, EPSILON_BITS}),
       Outcome::MemoryError},
      {"config window past data memory", with_policy(resident_arenas, transient, {0xb0000, 0xe8008, EPSILON_BITS}),
       Outcome::MemoryError},
      {"parameter arena in the window", on_input([&](Schedule& schedule) {
         return append_affine_layer_norm_f16_in_arenas(schedule, input, {0xb0000, 0xb1000, EPSILON_BITS},
                                                       std::vector{MemoryArena::high(0x4f000, 0x50008)});
       }),
       Outcome::MemoryError},
      {"one window in the window", on_input([&](Schedule& schedule) {
         return append_affine_layer_norm_f16(schedule, input, {0x50000, 0x60000, EPSILON_BITS});
       }),
       Outcome::MemoryError},
      {"up to the end of data memory", with_policy({MemoryArena::high(0xe0000, 0xe8000)}, transient), Outcome::Lowers},
      {"plan in the window", plan({24, 64, 12, 2, 0x50000, 0x60000, EPSILON_BITS}), Outcome::MemoryError},
      {"plan past data memory", plan({24, 64, 12, 2, 0xe0000, 0xe8008, EPSILON_BITS}), Outcome::MemoryError},
      {"plan up to the end of data memory", plan({24, 64, 12, 2, 0xe0000, 0xe8000, EPSILON_BITS}), Outcome::Lowers},
  });
}

TEST(AffineLayerNorm, RejectsCallerSchedulesAndShardsBeyondTheTileCount) {
  const std::vector<RowShardPlacement> input{shard(0, 0, 4, 16, 0, 0xb0000)};
  // Each variant must lower the sound schedule and refuse every damaged one with a graph error.
  for (const LayerNormEntry& entry : layer_norm_entries()) {
    SCOPED_TRACE(entry.name);
    const auto run = [=](std::function<void(Schedule&)> fault) {
      return [=] {
        return call_on(fault ? changed(holding_the_input(), fault) : holding_the_input(),
                       [&](Schedule& schedule) { return entry.run(schedule, input); });
      };
    };
    std::vector<RuleCase> cases{{"sound", run({}), Outcome::Lowers}};
    for (const testing::CallerFault& fault : caller_faults()) {
      cases.push_back({fault.name, run(fault.apply), Outcome::GraphError});
    }
    expect_rule(cases);
  }
  // A right shard that pairs with no residual shard still names a tile.
  expect_rule({{"right shard beyond the tiles",
                [=] {
                  return call_on(holding_the_input(), [&](Schedule& schedule) {
                    return append_add_affine_layer_norm_f16_with_memory_policy(
                        schedule, std::vector{input[0], input[0]},
                        std::vector{shard(0, 0, 4, 16, 1, 0xb0800), shard(2, 0, 4, 16, 2, 0xb0800)},
                        {0xb0000, 0xc1000, EPSILON_BITS},
                        policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb1000)}));
                  });
                },
                Outcome::GraphError, graph("a LayerNorm right shard on tile 2 is beyond the schedule's 2 tiles")}});
}

// The layer normalisation on one shard, or fused on a residual and a right shard, with outputs in
// [0xb0000, 0xb4000) and parameters in [0xc0000, 0xc1000).
std::function<Result<AppendedAffineLayerNorm>(Schedule&)> normalising(RowShardPlacement input) {
  return [=](Schedule& schedule) {
    return append_affine_layer_norm_f16(schedule, std::vector{input}, {0xb0000, 0xb4000, EPSILON_BITS});
  };
}

// Outputs go to the transient arena [0xb0000, 0xb4000), and the parameters go to the resident
// arena [0xc0000, 0xc1000).
std::function<Result<AppendedAffineLayerNorm>(Schedule&)> fusing(RowShardPlacement residual, RowShardPlacement right) {
  return [=](Schedule& schedule) {
    return append_add_affine_layer_norm_f16_with_memory_policy(
        schedule, std::vector{residual}, std::vector{right}, {0xb0000, 0xc1000, EPSILON_BITS},
        policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb4000)}));
  };
}

// A shard claiming 40 rows of tensor 0 used to be normalised from tensor 1's bytes.
TEST(AffineLayerNorm, ReadsOnlyShardsInsideLiveHomesOfTheirTensors) {
  const auto on = [](Schedule schedule, std::function<Result<AppendedAffineLayerNorm>(Schedule&)> run) {
    return [=] { return call_on(schedule, run); };
  };
  // Tensor `tensor`'s home ended by an earlier lifetime end, after one more phase.
  const auto ended = [](std::uint64_t tensor) {
    // The pushed exchange phase moves the compute phase the layer norm appends from [1, 2) to [2,
    // 3).
    return changed(neighbours(), [=](Schedule& schedule) {
      schedule.phases.push_back(Phase::exchange_phase());
      ASSERT_EQ(outcome(end_tensor_lifetimes(schedule, TensorId{tensor})), "ok");
    });
  };
  const RowShardPlacement input = shard(0, 0, 16, 64, 0, 0xa0000);
  const RowShardPlacement right = shard(0, 0, 16, 64, 1, 0xa0800);
  // A 16-row home holds 2048 bytes, and a 40-row shard needs 5120. Every shard is checked over the
  // compute phase [1, 2), or [2, 3) after the extra phase of the ended schedules. A home ending at
  // phase 1 is not live in it.
  expect_rule({
      {"input", on(neighbours(), normalising(input)), Outcome::Lowers},
      {"input and right", on(neighbours(), fusing(input, right)), Outcome::Lowers},
      {"input of 40 rows over a 16-row home", on(neighbours(), normalising(shard(0, 0, 40, 64, 0, 0xa0000))),
       Outcome::GraphError,
       graph("LayerNorm input tensor 0 has no live home on tile 0 holding its 5120-byte shard at 0xa0000 over phases "
             "[1, 2)")},
      {"right of 40 rows over a 16-row home",
       on(changed(neighbours(), [](Schedule& schedule) { schedule.allocations.push(home(4, 0, 0xa2000, 5120)); }),
          fusing(shard(0, 0, 40, 64, 4, 0xa2000), shard(0, 0, 40, 64, 1, 0xa0800))),
       Outcome::GraphError,
       graph("LayerNorm right tensor 1 has no live home on tile 0 holding its 5120-byte shard at 0xa0800 over phases "
             "[1, 2)")},
      {"input without a home on its tile", on(neighbours(), normalising(shard(1, 0, 16, 64, 0, 0xa0000))),
       Outcome::GraphError,
       graph("LayerNorm input tensor 0 has no live home on tile 1 holding its 2048-byte shard at 0xa0000 over phases "
             "[1, 2)")},
      {"right without a home on its tile",
       on(neighbours(), fusing(shard(1, 0, 16, 64, 2, 0xa0000), shard(1, 0, 16, 64, 1, 0xa0800))),
       Outcome::GraphError,
       graph("LayerNorm right tensor 1 has no live home on tile 1 holding its 2048-byte shard at 0xa0800 over phases "
             "[1, 2)")},
      {"input ended by an earlier lifetime end", on(ended(0), normalising(input)), Outcome::GraphError,
       graph("LayerNorm input tensor 0 has no live home on tile 0 holding its 2048-byte shard at 0xa0000 over phases "
             "[2, 3)")},
      {"right ended by an earlier lifetime end", on(ended(1), fusing(input, right)), Outcome::GraphError,
       graph("LayerNorm right tensor 1 has no live home on tile 0 holding its 2048-byte shard at 0xa0800 over phases "
             "[2, 3)")},
      {"input home ending at the compute phase",
       on(changed(neighbours(), [](Schedule& schedule) { schedule.allocations.set_live_until({0}, 1); }),
          normalising(input)),
       Outcome::GraphError,
       graph("LayerNorm input tensor 0 has no live home on tile 0 holding its 2048-byte shard at 0xa0000 over phases "
             "[1, 2)")},
  });
}

// Tensor 1 has one home of 32 rows x 64 columns (4096 bytes) at 0xa0000 on tile 0, live for the whole
// program, beside tensor 4's home of 16 rows at 0xa2000; `more` are further allocations.
Schedule one_home_and_rows_16_to_32(std::vector<Allocation> more = {}) {
  std::vector<Allocation> allocations{home(1, 0, 0xa0000, 4096), home(4, 0, 0xa2000, 2048)};
  allocations.insert(allocations.end(), more.begin(), more.end());
  return schedule_with(2, std::move(allocations));
}

// The kernel names the caller's tensor, which lowering finds at its one live home: a shard at an
// offset inside that home used to be normalised from the home's first rows.
TEST(AffineLayerNorm, ReadsEveryShardAtItsTensorsOneLiveHome) {
  const auto on = [](Schedule schedule, std::function<Result<AppendedAffineLayerNorm>(Schedule&)> run) {
    return [=] { return call_on(schedule, run); };
  };
  // A view of rows 16..32 of tensor 1's 4096-byte home, 2048 bytes in at 0xa0800.
  const Allocation upper_view =
      allocation(5, 0, 0xa0800, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1}));
  const auto both_halves = [](RowShardPlacement first, RowShardPlacement second) {
    return [=](Schedule& schedule) {
      return append_affine_layer_norm_f16(schedule, std::vector{first, second}, {0xb0000, 0xb4000, EPSILON_BITS});
    };
  };
  expect_rule({
      {"input exactly filling its home", on(one_home_and_rows_16_to_32(), normalising(shard(0, 0, 32, 64, 1, 0xa0000))),
       Outcome::Lowers},
      {"input in a backed alias of its own",
       on(one_home_and_rows_16_to_32({upper_view}), normalising(shard(0, 16, 16, 64, 5, 0xa0800))), Outcome::Lowers},
      {"right in a backed alias of its own",
       on(one_home_and_rows_16_to_32({upper_view}),
          fusing(shard(0, 16, 16, 64, 4, 0xa2000), shard(0, 16, 16, 64, 5, 0xa0800))),
       Outcome::Lowers},
      // It would read 0xa0000: rows 0..16.
      {"input at an offset in its home",
       on(one_home_and_rows_16_to_32(), normalising(shard(0, 16, 16, 64, 1, 0xa0800))),
       Outcome::GraphError,
       graph("LayerNorm input tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte shard at "
             "0xa0800")},
      {"right at an offset in its home",
       on(one_home_and_rows_16_to_32(), fusing(shard(0, 16, 16, 64, 4, 0xa2000), shard(0, 16, 16, 64, 1, 0xa0800))),
       Outcome::GraphError,
       graph("LayerNorm right tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte shard at "
             "0xa0800")},
      {"two homes of one tensor on one tile",
       on(schedule_with(2, {home(1, 0, 0xa0000, 2048), home(1, 0, 0xa2000, 2048)}),
          both_halves(shard(0, 0, 16, 64, 1, 0xa0000), shard(0, 16, 16, 64, 1, 0xa2000))),
       Outcome::GraphError,
       graph("LayerNorm input tensor 1 has two live homes on tile 0 at phase 1: 0xa0000 and 0xa2000")},
  });

  // What the kernels read once lowered: the shard's own bytes.
  Schedule schedule = one_home_and_rows_16_to_32({upper_view});
  // Residual tensor 4 and right alias 5 are both on tile 0, so the kernel reads them at their own
  // addresses, 0xa2000 and 0xa0800, not at tensor 1's home.
  ASSERT_EQ(outcome(fusing(shard(0, 16, 16, 64, 4, 0xa2000), shard(0, 16, 16, 64, 5, 0xa0800))(schedule)), "ok");
  const std::vector<LoweredOperands> operands = lowered_operands(schedule, 0);
  ASSERT_EQ(operands.size(), 1U);
  EXPECT_EQ(operands[0].inputs.at(0), 0xa2000U);
  EXPECT_EQ(operands[0].inputs.at(1), 0xa0800U);
}

// A home alias holds a shard only where allocation validation finds it backed by its source.
TEST(AffineLayerNorm, OnlyBackedAliasesHoldAShard) {
  const auto view_of = [](std::uint64_t tensor, std::uint64_t source) {
    return allocation(tensor, 0, 0xa0800, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{source}));
  };
  const auto with = [](std::vector<Allocation> storage, bool fused) {
    return [=] {
      std::vector<Allocation> allocations{home(4, 0, 0xa2000, 2048)};
      allocations.insert(allocations.end(), storage.begin(), storage.end());
      const RowShardPlacement viewed = shard(0, 16, 16, 64, 5, 0xa0800);
      // Two exchange phases come first, so the appended compute phase has index 3 and the expected
      // texts name [3, 4).
      return call_on(schedule_with(2, std::move(allocations), {Phase::exchange_phase(), Phase::exchange_phase()}),
                     fused ? fusing(shard(0, 16, 16, 64, 4, 0xa2000), viewed) : normalising(viewed));
    };
  };
  const std::string input = graph(
      "LayerNorm input tensor 5 has no live home on tile 0 holding its 2048-byte shard at 0xa0800 over phases [3, 4)");
  const std::string right = graph(
      "LayerNorm right tensor 5 has no live home on tile 0 holding its 2048-byte shard at 0xa0800 over phases [3, 4)");
  // The three unbacked layouts: a 4096-byte source ending at phase 1, a 2048-byte source ending at
  // 0xa0800 where the alias starts, and two aliases of each other.
  const std::vector<Allocation> ended{home(1, 0, 0xa0000, 4096, 0, 1), view_of(5, 1)};
  const std::vector<Allocation> outside{home(1, 0, 0xa0000, 2048), view_of(5, 1)};
  const std::vector<Allocation> cycle{view_of(5, 6), view_of(6, 5)};
  expect_rule({
      {"input in an alias inside its live source", with({home(1, 0, 0xa0000, 4096), view_of(5, 1)}, false),
       Outcome::Lowers},
      {"input in an alias whose source home has ended", with(ended, false), Outcome::GraphError, input},
      {"input in an alias outside its source", with(outside, false), Outcome::GraphError, input},
      {"input in a cycle of aliases", with(cycle, false), Outcome::GraphError, input},
      {"right in an alias whose source home has ended", with(ended, true), Outcome::GraphError, right},
      {"right in an alias outside its source", with(outside, true), Outcome::GraphError, right},
      {"right in a cycle of aliases", with(cycle, true), Outcome::GraphError, right},
  });
}

// The shards are checked before the owner is chosen: a refused call leaves a recording session's owner
// cursor where it was, and the next call records the first owner.
TEST(AffineLayerNorm, ARefusedShardLeavesTheSessionsOwnerCursorAlone) {
  const ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording =
      *policy_of({MemoryArena::high(0xc0000, 0xc1000)}, {MemoryArena::low(0xb0000, 0xb4000)})
           .record_resident_placement(placement_template, neighbours(), 1);
  const AppendAffineLayerNormConfig config{0xb0000, 0xc1000, EPSILON_BITS};
  Schedule schedule = neighbours();
  const auto normalise = [&](std::uint16_t rows) {
    return outcome(append_affine_layer_norm_f16_with_memory_policy(
        schedule, std::vector{shard(0, 0, rows, 64, 0, 0xa0000)}, config, recording));
  };
  // The 40-row shard, 5120 bytes over a 2048-byte home, is refused before an owner is chosen, so
  // the cursor stays at 0. The following 16-row call records the first decision and moves the
  // cursor to 1.
  EXPECT_EQ(normalise(40), graph("LayerNorm input tensor 0 has no live home on tile 0 holding its 5120-byte shard at 0xa0000 over phases [1, 2)"));
  EXPECT_EQ(recording.resident_placement_session->owner_cursor->load(), 0U);
  EXPECT_EQ(normalise(16), "ok");
  EXPECT_EQ(recording.resident_placement_session->owner_cursor->load(), 1U);
  EXPECT_EQ(placement_template.owner_decisions->size(), 1U);
}

// Shards of 6 rows on tile 0 and 29 rows on tile 1 (tensors 0 and 1) of 256 columns and, for the fused
// add, right shards of the same rows (tensors 2 and 3). Parameters and outputs share the 4 KiB
// [0x7d0c0, 0x7e0c0), which holds tile 0's output beside the parameters but not tile 1's.
Schedule uneven_shards(bool with_right) {
  // Tile 0's 6 rows x 256 columns x 2 bytes = 3072 bytes, and tile 1's 29 rows = 14848 bytes. The
  // right shards use the same sizes at 0xa4000.
  std::vector<Allocation> homes{home(0, 0, 0xa0000, 3072), home(1, 1, 0xa0000, 14848)};
  if (with_right) {
    homes.insert(homes.end(), {home(2, 0, 0xa4000, 3072), home(3, 1, 0xa4000, 14848)});
  }
  return schedule_with(2, std::move(homes));
}

// An output placed before a failing one used to stay behind, live from a compute phase that was never
// appended, and a shard of no rows was accepted and then refused at its placement.
TEST(AffineLayerNorm, ARefusedOutputLeavesOnlyTheParameters) {
  // Parameters for 256 columns take 256 x 2 x 2 = 1024 bytes at the arena's top, 0x7e0c0 - 0x400 =
  // 0x7dcc0. That leaves exactly 3072 bytes below for tile 0's output, and nowhere near room for
  // tile 1's 14848 in its own 4096 bytes.
  const MemoryPolicy shared = policy_of({MemoryArena::high(0x7d0c0, 0x7e0c0)}, {MemoryArena::low(0x7d0c0, 0x7e0c0)});
  const AppendAffineLayerNormConfig config{0x7d0c0, 0x7e0c0, EPSILON_BITS};
  const auto normalise_in = [=](MemoryPolicy policy, std::vector<RowShardPlacement> input) {
    return [=] {
      return call_on(uneven_shards(false), [&](Schedule& schedule) {
        return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, policy);
      });
    };
  };
  const auto normalise = [=](std::vector<RowShardPlacement> input) { return normalise_in(shared, input); };
  const auto fuse = [=](std::vector<RowShardPlacement> residual, std::vector<RowShardPlacement> right) {
    return [=] {
      return call_on(uneven_shards(true), [&](Schedule& schedule) {
        return append_add_affine_layer_norm_f16_with_memory_policy(schedule, residual, right, config, shared);
      });
    };
  };
  // The documented leftovers, and nothing else: gamma's 1024-byte home at the top of tile 0's arena and
  // beta's alias in its upper half, both resident, and no phase.
  const auto leaving_the_parameters = [](std::uint64_t gamma, std::function<PlannerCall()> run) {
    return [=] {
      PlannerCall call = run();
      Schedule expected = *call.before;
      // gamma's identifier follows the largest in the schedule: 2 after tensors 0..1, or 4 after
      // tensors 0..3 for the fused call. beta is the upper 512 bytes, at 0x7dcc0 + 0x200 =
      // 0x7dec0.
      expected.allocations.push(home(gamma, 0, 0x7dcc0, 1024));
      expected.allocations.push(
          allocation(gamma + 1, 0, 0x7dec0, 512, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{gamma})));
      // Apart from these two parameter allocations, the failed call leaves the schedule as it was,
      // with no output allocation and no phase.
      EXPECT_EQ(call.after, expected) << fmt::format("{:?}", call.after.allocations);
      return call;
    };
  };
  const std::vector<RowShardPlacement> input{shard(0, 0, 6, 256, 0, 0xa0000), shard(1, 6, 29, 256, 1, 0xa0000)};
  const std::vector<RowShardPlacement> right{shard(0, 0, 6, 256, 2, 0xa4000), shard(1, 6, 29, 256, 3, 0xa4000)};
  const std::string no_room = memory(
      "cannot place 14848-byte LayerNorm output on tile 1 for rows 6..35 at phase 1 (0 occupied bytes across 0 "
      "ranges): SRAM allocation failed: no arena can hold a 14848-byte SRAM allocation");
  const std::string invalid = graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  // Cutting tile 1's shard to 2 rows, 2 x 256 x 2 = 1024 bytes, lets it lower. A shard of 0 rows
  // is refused as a graph error rather than failing at its placement.
  expect_rule({
      {"outputs in a larger transient arena",
       normalise_in(policy_of(shared.resident, {MemoryArena::low(0xb0000, 0xb8000)}), input), Outcome::Lowers},
      {"tile 1's shard cut to 2 rows", normalise({input[0], shard(1, 6, 2, 256, 1, 0xa0000)}), Outcome::Lowers},
      {"fused, tile 1's shard cut to 2 rows",
       fuse({input[0], shard(1, 6, 2, 256, 1, 0xa0000)}, {right[0], shard(1, 6, 2, 256, 3, 0xa4000)}),
       Outcome::Lowers},
      {"tile 1's output does not fit", leaving_the_parameters(2, normalise(input)), Outcome::MemoryError, no_room,
       true},
      {"fused, tile 1's output does not fit", leaving_the_parameters(4, fuse(input, right)), Outcome::MemoryError,
       no_room, true},
      {"a shard of no rows", normalise({input[0], shard(1, 6, 0, 256, 1, 0xa0000)}), Outcome::GraphError, invalid},
      {"fused, a shard of no rows",
       fuse({input[0], shard(1, 6, 0, 256, 1, 0xa0000)}, {right[0], shard(1, 6, 0, 256, 3, 0xa4000)}),
       Outcome::GraphError, invalid},
  });
}

// Identifiers near the top used to wrap to 0 and alias tensor 0: gamma, beta and the output take three.
TEST(AffineLayerNorm, FreshTensorIdsNeverWrap) {
  // Three identifiers are taken after the largest. top - 3 leaves room for top - 2, top - 1 and
  // top, while top - 2 would need top + 1 and is refused as an overflow.
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<RowShardPlacement> input{shard(0, 0, 4, 16, 0, 0xb0000)};
  for (const LayerNormEntry& entry : layer_norm_entries()) {
    SCOPED_TRACE(entry.name);
    const auto run = [=](std::uint64_t largest) {
      return [=] {
        return call_on(holding_the_input(largest), [&](Schedule& schedule) { return entry.run(schedule, input); });
      };
    };
    expect_rule({
        {"largest ID three below the top", run(top - 3), Outcome::Lowers},
        {"largest ID two below the top", run(top - 2), Outcome::GraphError, graph("LayerNorm tensor ID overflow")},
    });
  }
}

TEST(AffineLayerNormPlan, PlacesShardsTileByTileAndRejectsBadConfigurations) {
  // 30 rows of 32 columns in shards of 12 over 3 tiles give shards of 12, 12 and 6 rows at 0xa0000
  // on tiles 0, 1 and 2, with one output per shard and two phases.
  const auto result = plan_affine_layer_norm_f16({30, 32, 12, 3, 0xa0000, 0xa1000, EPSILON_BITS});
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(result->input, (std::vector{shard(0, 0, 12, 32, 0, 0xa0000), shard(1, 12, 12, 32, 1, 0xa0000),
                                        shard(2, 24, 6, 32, 2, 0xa0000)}));
  EXPECT_EQ(result->schedule.phases.size(), 2U);
  EXPECT_EQ(result->output.size(), 3U);
  // The plan's schedule carries no layouts and no peak SRAM records.
  EXPECT_TRUE(result->schedule.layouts.empty());
  EXPECT_TRUE(result->schedule.peak_sram.empty());

  const std::string invalid =
      graph("FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM");
  struct Case {
    AffineLayerNormConfig config;
    std::string expected;
  };
  // Refused: zero rows, zero columns, 24 columns (not a multiple of 16), zero shard rows, zero
  // tiles, a base of 0xa0004, and an empty window. 30 rows in shards of 12 need 3 tiles, so 2 are
  // too few. A 12 x 32 x 2 = 768-byte shard overruns the 512 bytes before 0xa0200. An epsilon of 0
  // gets the append-level message.
  const std::vector<Case> cases{
      {{0, 32, 12, 3, 0xa0000, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 0, 12, 3, 0xa0000, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 24, 12, 3, 0xa0000, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 32, 0, 3, 0xa0000, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 32, 12, 0, 0xa0000, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 32, 12, 3, 0xa0004, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 32, 12, 3, 0xa1000, 0xa1000, EPSILON_BITS}, invalid},
      {{30, 32, 12, 2, 0xa0000, 0xa1000, EPSILON_BITS},
       graph("FP16 affine layer norm needs 3 tiles for its row shards but only 2 are available")},
      {{30, 32, 12, 3, 0xa0000, 0xa0200, EPSILON_BITS}, memory("FP16 affine layer norm shard 0 exceeds 0xa0200")},
      {{65535, 65520, 65535, 1, 0xa0000, 0xe8000, EPSILON_BITS},
       memory("FP16 affine layer norm shard 0 exceeds 0xe8000")},
      {{30, 32, 12, 3, 0xa0000, 0xa1000, 0},
       graph("appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon")},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(outcome(plan_affine_layer_norm_f16(test.config)), test.expected) << fmt::format("{:?}", test.config);
  }
}

}  // namespace
}  // namespace trelm::rowwise
