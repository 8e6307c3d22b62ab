// Blocked GeLU: local and moved outputs, panel groups over passes, commands and
// allocations, and every failure.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"
#include "compiler/core/transfer_validation.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/rowwise/blocked_gelu.h"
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
using testing::memory;
using testing::Outcome;
using testing::outcome;
using testing::PlannerCall;
using testing::RuleCase;
using testing::schedule_of;
using testing::schedule_with;
using testing::transfers_of;

BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t rows,
                     std::uint16_t column_start, std::uint16_t columns) {
  return BlockPlacement{TensorId{tensor}, tile, address, 0, static_cast<std::uint16_t>(column_start / 64), 0, rows,
                        column_start, columns};
}

// The block's resident home and, behind it, a filler that takes the rest of [address, limit).
std::vector<Allocation> filling(const BlockPlacement& source, std::uint64_t filler, std::uint32_t limit) {
  const std::uint32_t bytes = std::uint32_t{source.rows} * source.columns * 2;
  return {home(source.tensor.value, source.tile, source.address, bytes),
          home(filler, source.tile, source.address + bytes, limit - source.address - bytes)};
}

// The GeLU on `schedule` with outputs in the Low arena [base, limit), as a planner call.
std::function<PlannerCall()> gelu_on(Schedule schedule, std::vector<BlockPlacement> source, std::uint32_t base,
                                     std::uint32_t limit) {
  return [=] {
    return call_on(schedule, [&](Schedule& changed) {
      return append_c16_to_a16_blocks_gelu_f16(changed, source, base, limit);
    });
  };
}

TEST(BlockedGelu, KeepsOutputsBesideLiveSourcesOnTheirTiles) {
  const std::vector<BlockPlacement> source{block(0, 0, 0xa0000, 13, 0, 64), block(1, 1, 0xa0000, 13, 64, 64)};
  Schedule schedule = schedule_with(2, {home(0, 0, 0xa0000, 1664), home(1, 1, 0xa0000, 1664)});
  const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
  ASSERT_EQ(outcome(result), "ok");
  ASSERT_EQ(result->size(), 2U);
  BlockPlacement expected = source[1];
  expected.tensor = TensorId{3};
  expected.address = 0xa0680;
  EXPECT_EQ((*result)[1], expected);
  EXPECT_EQ(schedule.allocations[2], (Allocation{TensorId{2}, 0, 0xa0680, 1664, 0, LIVE_FOREVER, AllocationKind::home()}));
  ASSERT_EQ(schedule.phases.size(), 1U);
  const auto commands = commands_of(schedule, 0);
  ASSERT_EQ(commands.size(), 2U);
  const KernelCommand& second = *commands[1];
  EXPECT_EQ(second.tile, 1U);
  EXPECT_EQ(second.inputs, (std::vector<TensorId>{TensorId{1}, TensorId{1}}));
  EXPECT_EQ(second.arguments, (std::vector<std::uint32_t>{13, 2 | 4 << 16, 1}));
  EXPECT_EQ(*second.specialization,
            (SpecializationKey{"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8, KernelAbi::generic()}));
  EXPECT_EQ(second.metadata, (CommandMetadata{{"column_start", "64"}, {"label", "blocked GeLU"}, {"row_start", "0"}}));
}

TEST(BlockedGelu, MovesAFullTilesOutputInTransferSizedPanelGroups) {
  const BlockPlacement source = block(0, 0, 0xa0000, 72, 0, 128);
  Schedule schedule = schedule_with(2, filling(source, 1, 0xb0000));
  const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{source}, 0xa0000, 0xb0000);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(result->at(0).tile, 1U);
  EXPECT_EQ(result->at(0).address, 0xa0000U);
  ASSERT_EQ(schedule.phases.size(), 2U);
  const std::vector<Transfer>& transfers = transfers_of(schedule, 0);
  EXPECT_EQ(transfers, (std::vector<Transfer>{{0, 1, TensorId{3}, 16128, 0x50000},
                                              {0, 1, TensorId{5}, 2304, 0x50000 + 16128}}));
  EXPECT_EQ(outcome(validate_transfers(transfers)), "ok");
  const auto commands = commands_of(schedule, 1);
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0]->arguments[1], 12U | 7U << 16);
  EXPECT_EQ(commands[1]->arguments[1], 12U | 1U << 16);
  EXPECT_EQ(commands[0]->metadata.at("column_start"), "0");
  EXPECT_EQ(commands[1]->metadata.at("column_start"), "112");
  EXPECT_EQ(commands[1]->output, TensorId{6});
  EXPECT_EQ(commands[1]->inputs, (std::vector<TensorId>{TensorId{5}, TensorId{5}}));
  EXPECT_EQ(schedule.phases[1].as_compute()->op, OpId{1});
  const std::vector<Allocation> appended(schedule.allocations.begin() + 2, schedule.allocations.end());
  EXPECT_EQ(appended, (std::vector<Allocation>{
                          {TensorId{2}, 1, 0xa0000, 18432, 1, LIVE_FOREVER, AllocationKind::home()},
                          {TensorId{3}, 0, 0xa0000, 16128, 0, 2, AllocationKind::home_alias(TensorId{0})},
                          {TensorId{4}, 1, 0xa0000, 16128, 1, 2, AllocationKind::home_alias(TensorId{2})},
                          {TensorId{5}, 0, 0xa0000 + 16128, 2304, 0, 2, AllocationKind::home_alias(TensorId{0})},
                          {TensorId{6}, 1, 0xa0000 + 16128, 2304, 1, 2, AllocationKind::home_alias(TensorId{2})},
                      }));
}

TEST(BlockedGelu, SpreadsPanelsBeyondOneWindowOverPasses) {
  // 64 rows: 2048-byte panels, 8 per transfer, 16 per window.
  const BlockPlacement source = block(0, 0, 0xa0000, 64, 0, 320);
  Schedule schedule = schedule_with(2, filling(source, 1, 0xb0000));
  ASSERT_EQ(outcome(append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{source}, 0xa0000, 0xb0000)), "ok");
  ASSERT_EQ(schedule.phases.size(), 4U);
  const auto staged = [&](std::size_t phase) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sends;
    for (const Transfer& transfer : transfers_of(schedule, phase)) {
      sends.emplace_back(transfer.bytes, *transfer.staging_address);
    }
    return sends;
  };
  using Sends = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(staged(0), (Sends{{16384, 0x50000}, {16384, 0x50000 + 16384}}));
  EXPECT_EQ(staged(2), (Sends{{8192, 0x50000}}));
  EXPECT_EQ(commands_of(schedule, 3).at(0)->metadata.at("column_start"), "256");
  EXPECT_EQ(schedule.phases[3].as_compute()->op, OpId{3});
}

TEST(BlockedGelu, MovesTwoBlocksOfOneFullTileToDistinctTiles) {
  const BlockPlacement first = block(0, 0, 0xa0000, 16, 0, 64);
  const BlockPlacement second = block(1, 0, 0xa0800, 16, 64, 64);
  Schedule schedule = schedule_with(3, {home(0, 0, 0xa0000, 0x800), home(1, 0, 0xa0800, 0x800),
                                      home(2, 0, 0xa1000, 0xf000)});
  const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{first, second}, 0xa0000, 0xb0000);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(result->at(0).tile, 1U);
  EXPECT_EQ(result->at(1).tile, 2U);
}

TEST(BlockedGelu, ReportsEveryFaultWithItsMessage) {
  const std::string invalid = graph("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  const std::vector<MemoryArena> window{MemoryArena::low(0xa0000, 0xe8000)};
  const BlockPlacement good = block(0, 0, 0xa0000, 13, 0, 64);
  const auto gelu = [](std::vector<BlockPlacement> source, std::vector<MemoryArena> arenas) {
    return [=] {
      return call_on(schedule_with(2, {}), [&](Schedule& schedule) {
        return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, arenas);
      });
    };
  };
  expect_rule({
      {"no block", gelu({}, window), Outcome::GraphError, invalid},
      {"no arena", gelu({good}, {}), Outcome::GraphError, invalid},
      {"misaligned arena", gelu({good}, {MemoryArena::low(0xa0004, 0xe8000)}), Outcome::GraphError, invalid},
      {"empty arena", gelu({good}, {MemoryArena::low(0xa0000, 0xa0000)}), Outcome::GraphError, invalid},
      {"24 columns", gelu({block(0, 0, 0xa0000, 13, 0, 24)}, window), Outcome::GraphError, invalid},
      {"no columns", gelu({block(0, 0, 0xa0000, 13, 0, 0)}, window), Outcome::GraphError, invalid},
      {"block beyond 32 bits", gelu({block(0, 0, 0xa0000, 65535, 0, 65520)}, window), Outcome::MemoryError,
       memory("blocked GeLU block size overflow")},
      {"block ending beyond 32 bits", gelu({block(0, 0, 0xfffff000, 64, 0, 64)}, window), Outcome::MemoryError,
       memory("blocked GeLU block size overflow")},
      {"no tile left", gelu({good}, {MemoryArena::low(0xa0000, 0xa0100)}), Outcome::MemoryError,
       memory("cannot place 1664-byte blocked GeLU output for rows 0..13 and columns 0..64 on its source tile 0 or a "
              "distinct remote tile at phase 0")},
  });
}

// The panel groups are planned before the outputs are pushed.
TEST(BlockedGelu, RejectsMovedPanelsLargerThanOneTransfer) {
  const auto moved = [](std::uint16_t rows) {
    const BlockPlacement source = block(0, 0, 0xa0000, rows, 0, 16);
    return gelu_on(schedule_with(2, filling(source, 1, 0xb0000)), {source}, 0xa0000, 0xb0000);
  };
  expect_rule({
      {"518 rows", moved(518), Outcome::Lowers},
      {"519 rows", moved(519), Outcome::MemoryError,
       memory("one 519-row GeLU panel exceeds the exchange transfer limit")},
  });
}

// The exchange window and everything beyond data memory are no place for outputs.
TEST(BlockedGelu, RejectsArenasInTheExchangeWindowOrBeyondDataMemory) {
  const BlockPlacement source = block(0, 0, 0xa0000, 13, 0, 64);
  std::vector<RuleCase> cases;
  for (const testing::ArenaCase& test : testing::reserved_arena_cases()) {
    cases.push_back({test.name, [=] {
                       return call_on(schedule_with(2, {home(0, 0, 0xa0000, 1664)}), [&](Schedule& schedule) {
                         return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, std::vector{source},
                                                                            test.arenas);
                       });
                     },
                     test.expected});
  }
  expect_rule(cases);
}

TEST(BlockedGelu, RejectsCallerSchedulesAndBlocksBeyondTheTileCount) {
  const BlockPlacement source = block(0, 0, 0xa0000, 13, 0, 64);
  const Schedule holding_it = schedule_with(2, {home(0, 0, 0xa0000, 1664)});
  std::vector<RuleCase> cases{
      {"sound", gelu_on(holding_it, {source}, 0xa0000, 0xe8000), Outcome::Lowers},
      {"block beyond the tiles", gelu_on(holding_it, {block(0, 2, 0xa0000, 13, 0, 64)}, 0xa0000, 0xe8000),
       Outcome::GraphError, graph("a GeLU source block on tile 2 is beyond the schedule's 2 tiles")},
  };
  for (const testing::CallerFault& fault : caller_faults()) {
    Schedule faulty = holding_it;
    fault.apply(faulty);
    cases.push_back({fault.name, gelu_on(faulty, {source}, 0xa0000, 0xe8000), Outcome::GraphError});
  }
  expect_rule(cases);
}

// A block claiming 40 rows over a 16-row home used to be read from its neighbour's bytes.
TEST(BlockedGelu, ReadsOnlySourcesInsideLiveHomesOfTheirTensors) {
  const BlockPlacement local = block(0, 0, 0xa0000, 16, 0, 64);
  // 72 rows of 128 columns on a full tile move in two panel groups: 16128 bytes, then 2304 at 0xa3f00.
  const BlockPlacement moved = block(0, 0, 0xa0000, 72, 0, 128);
  BlockPlacement elsewhere = local;
  elsewhere.tile = 1;
  // The GeLU of `source` after `phases` empty exchange phases, with outputs in [0xa0000, 0xb0000).
  const auto gelu = [](BlockPlacement source, std::vector<Allocation> allocations, std::uint64_t phases = 0) {
    return gelu_on(schedule_of(phases, 2, std::move(allocations)), {source}, 0xa0000, 0xb0000);
  };
  expect_rule({
      {"block on its tile", gelu(local, {home(0, 0, 0xa0000, 2048)}), Outcome::Lowers},
      {"moved block", gelu(moved, filling(moved, 1, 0xb0000)), Outcome::Lowers},
      {"40 rows over a 16-row home",
       gelu(block(0, 0, 0xa0000, 40, 0, 64), {home(0, 0, 0xa0000, 2048), home(1, 0, 0xa0800, 2048)}),
       Outcome::GraphError,
       graph("GeLU source tensor 0 has no live home on tile 0 holding its 5120-byte block at 0xa0000 over phases [0, "
             "1)")},
      {"moved panels past the home", gelu(moved, {home(0, 0, 0xa0000, 16128), home(1, 0, 0xa3f00, 0x10000 - 16128)}),
       Outcome::GraphError,
       graph("GeLU source tensor 0 has no live home on tile 0 holding its 2304-byte panels at 0xa3f00 over phases [0, "
             "2)")},
      {"no home on its tile", gelu(elsewhere, {home(0, 0, 0xa0000, 2048)}), Outcome::GraphError,
       graph("GeLU source tensor 0 has no live home on tile 1 holding its 2048-byte block at 0xa0000 over phases [0, "
             "1)")},
      {"home ended before the call", gelu(local, {home(0, 0, 0xa0000, 2048, 0, 1)}, 1), Outcome::GraphError,
       graph("GeLU source tensor 0 has no live home on tile 0 holding its 2048-byte block at 0xa0000 over phases [1, "
             "2)")},
      // A block that stays is read in the compute phase at the call's phase count only.
      {"home ending after the local compute phase", gelu(local, {home(0, 0, 0xa0000, 2048, 0, 1)}), Outcome::Lowers},
      // Moved panels stay held through the compute phase after their exchange.
      {"moved block's home ending after the exchange phase",
       gelu(moved, {home(0, 0, 0xa0000, 18432, 0, 1), home(1, 0, 0xa4800, 0x10000 - 18432)}), Outcome::GraphError,
       graph("GeLU source tensor 0 has no live home on tile 0 holding its 16128-byte panels at 0xa0000 over phases [0, "
             "2)")},
  });
}

// Tensor 1 has one home of 32 rows x 64 columns (4096 bytes) at 0xa0000 on tile 0; `more` are further
// allocations. A block that stays on its tile is read by its kernel through its tensor, which lowering
// finds at its one live home: a block at an offset inside that home used to be read from the home's
// first rows.
Schedule one_home(std::vector<Allocation> more = {}) {
  std::vector<Allocation> allocations{home(1, 0, 0xa0000, 4096)};
  allocations.insert(allocations.end(), more.begin(), more.end());
  return schedule_with(2, std::move(allocations));
}

TEST(BlockedGelu, ReadsABlockThatStaysAtItsTensorsOneLiveHome) {
  const Allocation upper_view =
      allocation(5, 0, 0xa0800, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1}));
  // The rest of tile 0's window [0xa0000, 0xb0000) is taken, so an output must move.
  const Allocation filler = home(9, 0, 0xa1000, 0xf000);
  expect_rule({
      {"block exactly filling its home", gelu_on(one_home(), {block(1, 0, 0xa0000, 32, 0, 64)}, 0xa0000, 0xe8000),
       Outcome::Lowers},
      {"block in a backed alias of its own",
       gelu_on(one_home({upper_view}), {block(5, 0, 0xa0800, 16, 0, 64)}, 0xa0000, 0xe8000), Outcome::Lowers},
      // A moved block travels through an alias at its own address.
      {"moved block at an offset in its home",
       gelu_on(one_home({filler}), {block(1, 0, 0xa0800, 16, 0, 64)}, 0xa0000, 0xb0000), Outcome::Lowers},
      // The kernel would read 0xa0000: rows 0..16.
      {"block at an offset in its home", gelu_on(one_home(), {block(1, 0, 0xa0800, 16, 0, 64)}, 0xa0000, 0xe8000),
       Outcome::GraphError,
       graph("GeLU source tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte block at 0xa0800")},
      {"two homes of one tensor on one tile",
       gelu_on(schedule_with(2, {home(1, 0, 0xa0000, 2048), home(1, 0, 0xa2000, 2048)}),
               {block(1, 0, 0xa0000, 16, 0, 64), block(1, 0, 0xa2000, 16, 64, 64)}, 0xa0000, 0xe8000),
       Outcome::GraphError, graph("GeLU source tensor 1 has two live homes on tile 0 at phase 0: 0xa0000 and 0xa2000")},
  });

  // What the kernel reads once lowered: the block's own bytes.
  Schedule schedule = one_home({upper_view});
  ASSERT_EQ(outcome(append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{block(5, 0, 0xa0800, 16, 0, 64)}, 0xa0000,
                                                      0xe8000)),
            "ok");
  EXPECT_EQ(testing::lowered_operands(schedule, 0),
            (std::vector<testing::LoweredOperands>{{0xa1000, {0xa0800, 0xa0800}}}));
}

// A GeLU whose blocks all stay appends its compute phase only, so when the caller's schedule ends in an
// exchange phase, lowering reads from what that phase stages on the tile in place of the block's home.
// Tensor 7 has a 2 KiB home at 0x90000 on tiles 0 and 1; phase 0 computes, phase 1 exchanges `sends`.
Schedule after_exchange(std::vector<Transfer> sends, std::vector<Allocation> more = {}) {
  std::vector<Allocation> allocations{home(7, 0, 0x90000, 2048), home(7, 1, 0x90000, 2048),
                                      home(8, 0, 0x91000, 2048)};
  allocations.insert(allocations.end(), more.begin(), more.end());
  return schedule_with(2, std::move(allocations),
                       {Phase::compute_phase(OpId{0}), Phase::exchange_phase(std::move(sends))});
}

TEST(BlockedGelu, RefusesABlockThatTheCallersLastExchangePhaseReplacesByAStagedCopy) {
  const Transfer seven_to_one{0, 1, TensorId{7}, 2048, 0x50000};
  const BlockPlacement on_one = block(7, 1, 0x90000, 16, 0, 64);
  // Tile 0's window [0xa0000, 0xb0000) is full, so its block of tensor 8 moves to tile 1.
  const Allocation tile_zero_full = home(9, 0, 0xa0000, 0x10000);
  expect_rule({
      {"block staged by the exchange phase just before", gelu_on(after_exchange({seven_to_one}), {on_one}, 0xa0000,
                                                                 0xe8000),
       Outcome::GraphError,
       graph("GeLU source tensor 7 on tile 1 is replaced by the copy that exchange phase 1 stages at 0x50000, which a "
             "kernel of phase 2 would read instead of its 2048-byte block at 0x90000")},
      {"exchange phase sending another tensor",
       gelu_on(after_exchange({Transfer{0, 1, TensorId{8}, 2048, 0x50000}}), {on_one}, 0xa0000, 0xe8000),
       Outcome::Lowers},
      {"exchange phase staging the tensor on another tile",
       gelu_on(after_exchange({Transfer{1, 0, TensorId{7}, 2048, 0x50000}}), {on_one}, 0xa0000, 0xe8000),
       Outcome::Lowers},
      // A moved block puts the GeLU's own exchange phase between the caller's and the kernels.
      {"block that stays while another moves",
       gelu_on(after_exchange({seven_to_one}, {tile_zero_full}), {on_one, block(8, 0, 0x91000, 16, 64, 64)}, 0xa0000,
               0xb0000),
       Outcome::Lowers},
  });

  Schedule schedule = after_exchange({Transfer{0, 1, TensorId{8}, 2048, 0x50000}});
  ASSERT_EQ(outcome(append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{on_one}, 0xa0000, 0xe8000)), "ok");
  EXPECT_EQ(testing::lowered_operands(schedule, 1),
            (std::vector<testing::LoweredOperands>{{0xa0000, {0x90000, 0x90000}}}));
  schedule = after_exchange({seven_to_one}, {tile_zero_full});
  ASSERT_EQ(outcome(append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{on_one, block(8, 0, 0x91000, 16, 64, 64)},
                                                      0xa0000, 0xb0000)),
            "ok");
  EXPECT_EQ(testing::lowered_operands(schedule, 1).front(), (testing::LoweredOperands{0xa0000, {0x90000, 0x90000}}));
}

// The exchange moves whole words: a moved block at 0xa0002 used to fail in exchange lowering.
TEST(BlockedGelu, SendsMovedBlocksFromWholeWords) {
  const auto moved_from = [](std::uint32_t address) {
    const BlockPlacement source = block(0, 0, address, 16, 0, 64);
    return gelu_on(schedule_with(2, filling(source, 1, 0xb0000)), {source}, 0xa0000, 0xb0000);
  };
  expect_rule({
      {"moved block on a whole word", moved_from(0xa0004), Outcome::Lowers},
      {"moved block on a half word", moved_from(0xa0002), Outcome::GraphError,
       graph("GeLU source tensor 0 on tile 0 starts at 0xa0002, not on a whole word")},
  });
}

// A home alias holds a block only where allocation validation finds it backed by its source. Tensor
// 5 views rows 16..32 of tensor 1 at 0xb0800 on tile 0, outside the outputs' window [0xa0000, 0xb0000),
// which a filler takes where the block must move; two phases come before the call.
TEST(BlockedGelu, OnlyBackedAliasesHoldABlock) {
  const auto view_of = [](std::uint64_t tensor, std::uint64_t source) {
    return allocation(tensor, 0, 0xb0800, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{source}));
  };
  const auto gelu = [](std::vector<Allocation> storage, bool moved) {
    if (moved) {
      storage.push_back(home(9, 0, 0xa0000, 0x10000));
    }
    return gelu_on(schedule_with(2, storage, {Phase::exchange_phase(), Phase::exchange_phase()}),
                   {block(5, 0, 0xb0800, 16, 0, 64)}, 0xa0000, 0xb0000);
  };
  const std::string stays = graph(
      "GeLU source tensor 5 has no live home on tile 0 holding its 2048-byte block at 0xb0800 over phases [2, 3)");
  const std::string moves = graph(
      "GeLU source tensor 5 has no live home on tile 0 holding its 2048-byte panels at 0xb0800 over phases [2, 4)");
  const std::vector<Allocation> live{home(1, 0, 0xb0000, 4096), view_of(5, 1)};
  const std::vector<Allocation> ended{home(1, 0, 0xb0000, 4096, 0, 1), view_of(5, 1)};
  const std::vector<Allocation> outside{home(1, 0, 0xb0000, 2048), view_of(5, 1)};
  const std::vector<Allocation> cycle{view_of(5, 6), view_of(6, 5)};
  expect_rule({
      {"staying block in an alias inside its live source", gelu(live, false), Outcome::Lowers},
      {"moved block in an alias inside its live source", gelu(live, true), Outcome::Lowers},
      {"staying block in an alias whose source home has ended", gelu(ended, false), Outcome::GraphError, stays},
      {"staying block in an alias outside its source", gelu(outside, false), Outcome::GraphError, stays},
      {"staying block in a cycle of aliases", gelu(cycle, false), Outcome::GraphError, stays},
      {"moved block in an alias whose source home has ended", gelu(ended, true), Outcome::GraphError, moves},
      {"moved block in an alias outside its source", gelu(outside, true), Outcome::GraphError, moves},
      {"moved block in a cycle of aliases", gelu(cycle, true), Outcome::GraphError, moves},
  });
}

// Tile 0 is full with one 128 x 64 block (16 KB) seen as `count` alias tensors, each of which moves to
// a tile of its own. One exchange phase of 150 such sends from tile 0 does not encode; the GeLU
// spreads them over passes of at most 60.
TEST(BlockedGelu, SpreadsMovedBlocksOverPassesWhereOneExchangePhaseWouldNotEncode) {
  struct Case {
    std::uint16_t count;
    std::vector<std::size_t> per_pass;
  };
  for (const Case& test : {Case{60, {60}}, Case{150, {60, 60, 30}}}) {
    SCOPED_TRACE(test.count);
    std::vector<Allocation> allocations{home(0, 0, 0xa0000, 16384)};
    std::vector<BlockPlacement> source;
    for (std::uint16_t k = 1; k <= test.count; ++k) {
      allocations.push_back(allocation(k, 0, 0xa0000, 16384, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{0})));
      source.push_back(block(k, 0, 0xa0000, 128, 0, 64));
    }
    Schedule schedule = schedule_with(static_cast<std::uint16_t>(test.count + 1), std::move(allocations));
    const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xa4000);
    ASSERT_EQ(outcome(result), "ok");
    ASSERT_EQ(schedule.phases.size(), 2 * test.per_pass.size());
    std::size_t moved = 0;
    for (std::size_t pass = 0; pass < test.per_pass.size(); ++pass) {
      const std::vector<Transfer>& transfers = transfers_of(schedule, 2 * pass);
      ASSERT_EQ(transfers.size(), test.per_pass[pass]);
      EXPECT_EQ(commands_of(schedule, 2 * pass + 1).size(), test.per_pass[pass]);
      for (const Transfer& transfer : transfers) {
        // In source order, each block whole in the first pass that takes it.
        const BlockPlacement& output = result->at(moved++);
        EXPECT_EQ(output.tile, moved);
        EXPECT_EQ(transfer.source_tile, 0U);
        EXPECT_EQ(transfer.destination_tile, output.tile);
        EXPECT_EQ(transfer.bytes, 16384U);
        EXPECT_EQ(transfer.staging_address, 0x50000U);
      }
    }
    EXPECT_TRUE(testing::validates_and_lowers(schedule));
    if (test.per_pass.size() > 1) {
      EXPECT_TRUE(testing::fails_to_encode(testing::in_one_pass(schedule, 0)));
    }
  }
}

// Identifiers near the top used to wrap to 0 and alias tensor 0.
TEST(BlockedGelu, FreshTensorIdsNeverWrap) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const BlockPlacement source = block(0, 0, 0xa0000, 16, 0, 64);
  // One output that stays, or one that moves with an input and an output alias.
  const auto gelu = [&](bool moved, std::uint64_t largest) {
    return gelu_on(schedule_with(2, filling(source, largest, moved ? 0xb0000 : 0xa1000)), {source}, 0xa0000, 0xb0000);
  };
  expect_rule({
      {"local output below the top", gelu(false, top - 2), Outcome::Lowers},
      {"moved output past the top", gelu(true, top - 2), Outcome::GraphError, graph("GeLU tensor ID overflow")},
      {"moved output up to the top", gelu(true, top - 3), Outcome::Lowers},
  });
  for (const bool moved : {false, true}) {
    Schedule schedule = schedule_with(2, filling(source, top - 3, moved ? 0xb0000 : 0xa1000));
    const auto result = append_c16_to_a16_blocks_gelu_f16(schedule, std::vector{source}, 0xa0000, 0xb0000);
    ASSERT_EQ(outcome(result), "ok");
    EXPECT_EQ(result->at(0).tile, moved ? 1U : 0U);
  }
}

}  // namespace
}  // namespace trelm::rowwise
