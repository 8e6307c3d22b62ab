// Bias addition on C16 output blocks: one staged copy per destination tile, the command words,
// placement clear of every allocation, output blocks at the one live home (or backed alias) of their
// tensor, an exchange phase that lowering encodes, and the failures with what each leaves behind.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/core/transfer_validation.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/gemm_bias.h"
#include "compiler/gemm/gemm_row_block.h"
#include "tests/planner_rule.h"
#include "tests/memory_test_support.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::call_on;
using testing::error_text;
using testing::expect_rule;
using testing::home;
using testing::Outcome;
using testing::PlannerCall;
using testing::schedule_of;

constexpr std::uint32_t BASE = 0xA0000;
constexpr std::uint32_t LIMIT = 0xE8000;

// An output block whose tensor is its tile.
BlockPlacement output_block(std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                            std::uint16_t rows = 12, std::uint16_t columns = 64) {
  return BlockPlacement{.tensor = TensorId{tile},
                        .tile = tile,
                        .address = BASE,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = static_cast<std::uint16_t>(block_row * rows),
                        .rows = rows,
                        .column_start = static_cast<std::uint16_t>(block_column * columns),
                        .columns = columns};
}

// `schedule` with a permanent home for every output block on its tiles; blocks of one tensor at one
// address share theirs.
Schedule holding(Schedule schedule, const std::vector<BlockPlacement>& output) {
  std::map<std::tuple<std::uint64_t, std::uint16_t, std::uint32_t>, std::uint32_t> homes;
  for (const BlockPlacement& block : output) {
    if (block.tile < schedule.tile_count) {
      std::uint32_t& bytes = homes[{block.tensor.value, block.tile, block.address}];
      bytes = std::max(bytes, std::uint32_t{block.rows} * block.columns * 2);
    }
  }
  for (const auto& [place, bytes] : homes) {
    schedule.allocations.push(home(std::get<0>(place), std::get<1>(place), std::get<2>(place), bytes));
  }
  return schedule;
}

std::string appended(Schedule& schedule, const std::vector<BlockPlacement>& output, std::uint32_t base = BASE) {
  const Result<std::vector<BlockPlacement>> biases = append_bias_f16_c16(schedule, output, base, LIMIT);
  return biases ? "ok" : error_text(biases.error());
}

TEST(GemmBiasTest, OneCopyPerDestinationTileServesEveryBlockOfTheColumnThere) {
  // Column 0 has blocks on tile 0 (the owner) and two on tile 1; column 1 one block on tile 1.
  std::vector<BlockPlacement> output{output_block(0, 0, 0), output_block(1, 1, 0), output_block(1, 2, 0),
                                     output_block(1, 0, 1)};
  output[2].tensor = TensorId{2};
  output[2].address = BASE + 0x1000;
  output[3].tensor = TensorId{3};
  output[3].address = BASE + 0x2000;
  Schedule schedule = holding(schedule_of(0, 2, {}), output);
  const Result<std::vector<BlockPlacement>> biases = append_bias_f16_c16(schedule, output, BASE, LIMIT);
  ASSERT_TRUE(biases) << error_text(biases.error());
  ASSERT_EQ(biases->size(), 2U);

  const std::vector<Transfer>& transfers = schedule.phases.at(0).as_exchange()->transfers;
  ASSERT_EQ(transfers.size(), 1U);
  EXPECT_EQ(transfers[0], (Transfer{0, 1, biases->at(0).tensor, 128, EXCHANGE_WINDOW_BASE}));
  const Result<void> valid = validate_transfers(transfers);
  EXPECT_TRUE(valid) << error_text(valid.error());
  const std::vector<SharedKernelCommand>& commands = schedule.phases.at(1).as_compute()->commands;
  ASSERT_EQ(commands.size(), 4U);
  for (std::size_t index = 0; index < output.size(); ++index) {
    EXPECT_EQ(commands[index]->inputs,
              (std::vector<TensorId>{output[index].tensor, biases->at(output[index].block_column).tensor}));
  }
}

TEST(GemmBiasTest, CommandsCarryRowsPanelsAndTheirShapeKey) {
  const std::vector<BlockPlacement> output{output_block(0, 0, 0, 13, 64)};
  Schedule schedule = holding(schedule_of(3, 1, {}), output);
  ASSERT_EQ(appended(schedule, output), "ok");
  ASSERT_EQ(schedule.phases.size(), 5U);
  EXPECT_TRUE(schedule.phases[3].as_exchange()->transfers.empty());
  const Phase::Compute* compute = schedule.phases[4].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{4});
  const KernelCommand& command = *compute->commands.at(0);
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{13, 2 | (4 << 16), 1}));
  EXPECT_EQ(*command.specialization, (SpecializationKey{.operation = "add_bias_f16_c16",
                                                        .shape = {13, 64},
                                                        .worker_count = 6,
                                                        .role = "blocked-bias",
                                                        .alignment = 8,
                                                        .abi = KernelAbi::generic()}));
  EXPECT_EQ(command.metadata,
            (CommandMetadata{{"label", "blocked bias add"}, {"row_start", "0"}, {"column_start", "0"}}));
}

TEST(GemmBiasTest, BiasBlocksMissEveryAllocationWhateverItsLifetime) {
  // Tile 0 holds dead data at the window's base and live data after it; the output lies below the window.
  std::vector<BlockPlacement> output{output_block(0, 0, 0), output_block(0, 0, 1)};
  output[0].address = 0x90000;
  output[1].tensor = TensorId{2};
  output[1].address = 0x90000 + 12 * 64 * 2;
  Schedule schedule =
      holding(schedule_of(2, 1, {home(7, 0, BASE, 0x100, 0, 1), home(8, 0, BASE + 0x100, 0x40, 1, 2)}), output);
  const Result<std::vector<BlockPlacement>> biases = append_bias_f16_c16(schedule, output, BASE, LIMIT);
  ASSERT_TRUE(biases) << error_text(biases.error());
  EXPECT_EQ(biases->at(0).address, BASE + 0x140);
  EXPECT_EQ(biases->at(1).address, BASE + 0x1C0);
  EXPECT_EQ(biases->at(0).tensor, TensorId{9});
  EXPECT_EQ(biases->at(1).tensor, TensorId{10});
  EXPECT_EQ(schedule.allocations[4],
            (Allocation{TensorId{9}, 0, BASE + 0x140, 128, 0, LIVE_FOREVER, AllocationKind::home()}));
}

TEST(GemmBiasTest, FailuresReportTheirMessagesAndLeaveWhatTheyMade) {
  const std::string alignment =
      "invalid graph: C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
  struct Case {
    const char* name;
    std::vector<BlockPlacement> output;
    std::uint32_t base;
    std::string expected;
    std::size_t bias_allocations;  // left behind
  };
  // Nine one-row 2048-column blocks whose bias lies on tile 0 need 9 x 4096 bytes of tile 1's window.
  std::vector<BlockPlacement> wide;
  for (std::uint16_t column = 0; column < 9; ++column) {
    for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{1}}) {
      BlockPlacement block = output_block(tile, tile, column, 1, 2048);
      block.tensor = TensorId{100U * (tile + 1U) + column};
      block.address = BASE + column * 0x1000U;
      wide.push_back(block);
    }
  }
  const Case cases[] = {
      {"no output blocks", {}, BASE, alignment, 0},
      {"eight columns", {output_block(0, 0, 0, 12, 8)}, BASE, alignment, 0},
      {"base four bytes past a multiple of eight", {output_block(0, 0, 0)}, BASE + 4, alignment, 0},
      {"block beyond the tiles", {output_block(2, 0, 0)}, BASE,
       "invalid graph: C16 output block lies on tile 2 outside the schedule's 2 tiles", 0},
      {"columns 0 and 2 only", {output_block(0, 0, 0), output_block(1, 0, 2)}, BASE,
       "invalid graph: C16 output has a missing column block", 1},
      {"staging beyond the window", wide, BASE,
       "SRAM allocation failed: C16 bias staging exhausts tile 1 exchange window", 9},
  };
  for (const Case& c : cases) {
    Schedule schedule = holding(schedule_of(0, 2, {}), c.output);
    const std::size_t homes = schedule.allocations.size();
    EXPECT_EQ(appended(schedule, c.output, c.base), c.expected) << c.name;
    EXPECT_EQ(schedule.allocations.size() - homes, c.bias_allocations) << c.name;
    EXPECT_TRUE(schedule.phases.empty()) << c.name;
  }
}

// Output blocks of one block row, one column block per tile from tile 0, each with its permanent home.
struct BiasFixture {
  std::vector<BlockPlacement> output;
  Schedule schedule;
};

BiasFixture bias_fixture(std::uint16_t column_blocks, std::uint16_t tile_count = 4) {
  BiasFixture fixture{{}, schedule_of(0, tile_count, {})};
  for (std::uint16_t column = 0; column < column_blocks; ++column) {
    const BlockPlacement block = output_block(column, 0, column);
    fixture.output.push_back(block);
    fixture.schedule.allocations.push(home(block.tensor.value, block.tile, block.address, 12 * 64 * 2, 0,
                                           LIVE_FOREVER));
  }
  // A second block row on the next tiles, so that biases travel.
  for (std::uint16_t column = 0; column < column_blocks; ++column) {
    BlockPlacement block = output_block(static_cast<std::uint16_t>((column + 1) % tile_count), 1, column);
    block.tensor = TensorId{100U + column};
    block.address = BASE + 0x1000;
    fixture.output.push_back(block);
    fixture.schedule.allocations.push(home(block.tensor.value, block.tile, block.address, 12 * 64 * 2, 0,
                                           LIVE_FOREVER));
  }
  return fixture;
}

using BiasCall = std::function<Result<std::vector<BlockPlacement>>(Schedule&, const std::vector<BlockPlacement>&)>;

BiasCall in_arenas(std::vector<MemoryArena> arenas) {
  return [arenas](Schedule& schedule, const std::vector<BlockPlacement>& output) {
    return append_bias_f16_c16_in_arenas(schedule, output, arenas);
  };
}

BiasCall in_window(std::uint32_t base, std::uint32_t limit) {
  return [base, limit](Schedule& schedule, const std::vector<BlockPlacement>& output) {
    return append_bias_f16_c16(schedule, output, base, limit);
  };
}

// The call on the output blocks of `fixture`, checked on the fixture's schedule.
PlannerCall call_on_fixture(BiasFixture fixture, const BiasCall& call) {
  return call_on(std::move(fixture.schedule),
                 [&output = fixture.output, &call](Schedule& schedule) { return call(schedule, output); });
}

// The call on a fixture of two column blocks, after `change`.
std::function<PlannerCall()> on_fixture(std::function<void(BiasFixture&)> change, BiasCall call) {
  return [change = std::move(change), call = std::move(call)] {
    BiasFixture fixture = bias_fixture(2);
    if (change) {
      change(fixture);
    }
    return call_on_fixture(std::move(fixture), call);
  };
}

TEST(GemmBiasTest, ArenasMeetingTheExchangeWindowAreRefused) {
  expect_rule({
      {"window over the exchange window", on_fixture(nullptr, in_window(0x50000, 0x60000)), Outcome::MemoryError},
      {"Low arena ending inside it", on_fixture(nullptr, in_arenas({MemoryArena::low(0x4F000, 0x50800)})),
       Outcome::MemoryError},
      {"second arena inside it",
       on_fixture(nullptr, in_arenas({MemoryArena::low(0xC0000, 0xC1000), MemoryArena::high(0x52000, 0x53000)})),
       Outcome::MemoryError},
      {"arena just above it", on_fixture(nullptr, in_arenas({MemoryArena::low(0x58000, 0x60000)})), Outcome::Lowers},
  });
}

TEST(GemmBiasTest, CallerSchedulesBeyondTheirTilesOrIdentifiersAreGraphErrors) {
  const auto key = make_shared_value<SpecializationKey>(SpecializationKey{
      .operation = "busy", .shape = {}, .worker_count = 1, .role = "test", .alignment = 8,
      .abi = KernelAbi::generic()});
  const BiasCall plain = in_window(BASE, LIMIT);
  expect_rule({
      {"allocation on tile 9 of 4",
       on_fixture([](BiasFixture& f) { f.schedule.allocations.push(home(50, 9, 0xC0000, 64, 0, 1)); }, plain),
       Outcome::GraphError},
      {"transfer to tile 9 of 4",
       on_fixture(
           [](BiasFixture& f) {
             f.schedule.phases.push_back(Phase::exchange_phase({Transfer{0, 9, TensorId{0}, 64, 0x50000}}));
           },
           plain),
       Outcome::GraphError},
      {"command on tile 9 of 4",
       on_fixture(
           [&key](BiasFixture& f) {
             f.schedule.phases.push_back(Phase::compute_phase(
                 OpId{0}, {make_shared_value<KernelCommand>(KernelCommand{
                              .tile = 9, .output = TensorId{0}, .inputs = {}, .arguments = {},
                              .specialization = key, .metadata = {}})}));
           },
           plain),
       Outcome::GraphError},
      {"output block on tile 9 of 4", on_fixture([](BiasFixture& f) { f.output.back().tile = 9; }, plain),
       Outcome::GraphError},
      {"tensor UINT64_MAX",
       on_fixture(
           [](BiasFixture& f) { f.schedule.allocations.push(home(UINT64_MAX, 0, 0xC0000, 64, 0, LIVE_FOREVER)); },
           plain),
       Outcome::GraphError},
      {"schedule within its tiles", on_fixture(nullptr, plain), Outcome::Lowers},
  });
}

TEST(GemmBiasTest, FreshTensorIdentifiersDoNotWrap) {
  // Largest identifier UINT64_MAX - 2: two bias blocks take the last two, a third would wrap to 0.
  const auto top_at = [](std::uint16_t column_blocks) {
    return [column_blocks](BiasFixture& f) {
      f = bias_fixture(column_blocks);
      f.schedule.allocations.push(home(UINT64_MAX - 2, 0, 0xC0000, 64, 0, LIVE_FOREVER));
    };
  };
  expect_rule({
      // The third bias block finds no identifier; the two before it stay, as a failure in placement leaves them.
      {"three column blocks", on_fixture(top_at(3), in_window(BASE, LIMIT)), Outcome::GraphError,
       "invalid graph: C16 bias tensor ID overflow", true},
      {"two column blocks", on_fixture(top_at(2), in_window(BASE, LIMIT)), Outcome::Lowers},
  });
}

TEST(GemmBiasTest, ArenasPastDataMemoryAreRefused) {
  expect_rule({
      // The bias used to land at 0xFFFFFF70, which validated and then failed to lower.
      {"High arena to 0xFFFFFFF0", on_fixture(nullptr, in_arenas({MemoryArena::high(0x88000, 0xFFFFFFF0)})),
       Outcome::MemoryError},
      {"window one byte past data memory", on_fixture(nullptr, in_window(BASE, LIMIT + 1)), Outcome::MemoryError},
      {"High arena ending with data memory", on_fixture(nullptr, in_arenas({MemoryArena::high(0x88000, LIMIT)})),
       Outcome::Lowers},
  });
}

TEST(GemmBiasTest, OutputBlocksMustLieInsideALiveHomeOfTheirTensor) {
  const BiasCall plain = in_window(BASE, LIMIT);
  // Tile 0's block claims 40 rows where its home holds 12, and tensor 5 follows that home: the kernel
  // would add the bias into tensor 5.
  const auto claim_40_rows = [](BiasFixture& f) {
    f.output[0].rows = 40;
    f.schedule.allocations.push(home(5, 0, BASE + 12 * 64 * 2, 12 * 64 * 2));
  };
  // After two phases the bias is added in phase 3; the home of tensor 101 (tile 2) ends at `live_until`.
  const auto second_row_home_until = [](std::uint64_t live_until) {
    return [live_until](BiasFixture& f) {
      f.schedule.phases.push_back(Phase::exchange_phase());
      f.schedule.phases.push_back(Phase::exchange_phase());
      f.schedule.allocations.set_live_until(std::vector<std::uint64_t>{3}, live_until);
    };
  };
  expect_rule({
      {"block claiming rows beyond its home", on_fixture(claim_40_rows, plain), Outcome::GraphError,
       "invalid graph: C16 bias output tensor 0 has no live home on tile 0 holding its 5120-byte block at 0xa0000 "
       "over phases [1, 2)"},
      {"block on a tile where its tensor has no home",
       on_fixture([](BiasFixture& f) { f.output.back().tile = 3; }, plain), Outcome::GraphError},
      {"home ended before the bias phase", on_fixture(second_row_home_until(3), plain), Outcome::GraphError},
      {"home ending with the bias phase", on_fixture(second_row_home_until(4), plain), Outcome::Lowers},
      {"blocks inside their homes", on_fixture(nullptr, plain), Outcome::Lowers},
      // 65535 x 65520 x 2 bytes do not fit 32 bits, nor therefore any home.
      {"block beyond 32 bits",
       [&plain] { return call_on_fixture(BiasFixture{{output_block(0, 0, 0, 65535, 65520)}, schedule_of(0, 1, {})},
                                         plain); },
       Outcome::MemoryError, "SRAM allocation failed: C16 bias output block size overflow"},
  });
}

// A block of tensor 1, rows `row_start` .. `row_start` + 16 of 64 columns at `address` on `tile`.
BlockPlacement tensor_1_block(std::uint16_t row_start, std::uint32_t address, std::uint16_t tile = 0) {
  BlockPlacement block = output_block(tile, 1, 0, 16, 64);
  block.tensor = TensorId{1};
  block.row_start = row_start;
  block.address = address;
  return block;
}

// The bias of `blocks` over the given storage on a schedule of 2 tiles and `phases` phases.
std::function<PlannerCall()> bias_of(std::vector<BlockPlacement> blocks, std::vector<Allocation> storage,
                                     std::size_t phases = 0) {
  return [=] { return call_on_fixture(BiasFixture{blocks, schedule_of(phases, 2, storage)}, in_window(BASE, LIMIT)); };
}

// Tensor 1's block of `tensor_1_block` on tile 0, over the given storage.
std::function<PlannerCall()> block_of_tensor_1(std::uint16_t row_start, std::uint32_t address,
                                               std::vector<Allocation> storage, std::size_t phases = 0) {
  return bias_of({tensor_1_block(row_start, address)}, std::move(storage), phases);
}

TEST(GemmBiasTest, AnOutputBlockStartsAtTheOneLiveHomeOfItsTensor) {
  // Tensor 1 holds 32 rows x 64 columns; the kernel adds into its tensor, which lowering finds at its home.
  const std::vector<Allocation> whole{home(1, 0, BASE, 4096)};
  const std::vector<Allocation> halves{home(1, 0, BASE, 2048), home(1, 0, BASE + 0x2000, 2048)};
  expect_rule({
      // The kernel would add the bias into rows 0..16.
      {"rows 16..32 at an offset inside the home", block_of_tensor_1(16, BASE + 0x800, whole), Outcome::GraphError,
       "invalid graph: C16 bias output tensor 1 on tile 0 is addressed at its home 0xa0000, not at its 2048-byte "
       "block at 0xa0800"},
      {"two homes of the tensor live at once", block_of_tensor_1(16, BASE + 0x2000, halves), Outcome::GraphError,
       "invalid graph: C16 bias output tensor 1 has two live homes on tile 0 at phase 1: 0xa0000 and 0xa2000"},
      // Both blocks would be added to at the home, its first rows twice.
      {"rows 0..16 and 16..32 of one home",
       bias_of({tensor_1_block(0, BASE), tensor_1_block(16, BASE)}, whole), Outcome::GraphError,
       "invalid graph: C16 bias output tensor 1 has two blocks on tile 0"},
      {"rows 0..16 at the home's start", block_of_tensor_1(0, BASE, whole), Outcome::Lowers},
      {"block filling its home", block_of_tensor_1(0, BASE, {home(1, 0, BASE, 2048)}), Outcome::Lowers},
      {"blocks of one tensor on two tiles",
       bias_of({tensor_1_block(0, BASE), tensor_1_block(16, BASE, 1)}, {home(1, 0, BASE, 2048), home(1, 1, BASE, 2048)}),
       Outcome::Lowers},
  });
}

TEST(GemmBiasTest, OnlyABackedAliasHoldsAnOutputBlock) {
  // Tensor 1 is an alias of tensor 9 at the block's address; the bias is added in phase 3.
  const auto alias_of_9 = [](std::vector<Allocation> source) {
    source.push_back(Allocation{TensorId{1}, 0, BASE, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{9})});
    return block_of_tensor_1(0, BASE, std::move(source), 2);
  };
  const std::string unheld =
      "invalid graph: C16 bias output tensor 1 has no live home on tile 0 holding its 2048-byte block at 0xa0000 "
      "over phases [3, 4)";
  expect_rule({
      {"alias of an ended home", alias_of_9({home(9, 0, BASE, 2048, 0, 1)}), Outcome::GraphError, unheld},
      {"alias beyond its source", alias_of_9({home(9, 0, BASE, 1024)}), Outcome::GraphError, unheld},
      {"alias in a cycle",
       alias_of_9({Allocation{TensorId{9}, 0, BASE, 2048, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1})}}),
       Outcome::GraphError, unheld},
      {"backed alias", alias_of_9({home(9, 0, BASE, 2048)}), Outcome::Lowers},
  });
}

// One-row blocks of `columns` columns on 1472 tiles: column c's first block, which owns its bias, on
// tile 777, its second on tile c mod 7, so that every copy leaves tile 777 and each takes its own slot
// of the exchange phase. Every block has its own tensor and a permanent home below the bias window.
BiasFixture one_row_columns_from_777(std::uint32_t column_blocks, std::uint16_t columns) {
  BiasFixture fixture{{}, schedule_of(0, 1472, {})};
  std::map<std::uint16_t, std::uint32_t> cursor;
  const auto add = [&](std::uint16_t tile, std::uint16_t block_row, std::uint32_t column, std::uint64_t tensor) {
    const std::uint32_t bytes = std::uint32_t{columns} * 2;
    std::uint32_t& next = cursor.try_emplace(tile, 0x60000).first->second;
    fixture.output.push_back(BlockPlacement{.tensor = TensorId{tensor},
                                            .tile = tile,
                                            .address = next,
                                            .block_row = block_row,
                                            .block_column = static_cast<std::uint16_t>(column),
                                            .row_start = block_row,
                                            .rows = 1,
                                            .column_start = static_cast<std::uint16_t>(column * columns),
                                            .columns = columns});
    fixture.schedule.allocations.push(home(tensor, tile, next, bytes));
    next += bytes;
  };
  for (std::uint32_t column = 0; column < column_blocks; ++column) {
    add(777, 0, column, column);
    add(static_cast<std::uint16_t>(column % 7), 1, column, column_blocks + column);
  }
  return fixture;
}

std::function<PlannerCall()> from_777(std::uint32_t column_blocks, std::uint16_t columns) {
  return [=] { return call_on_fixture(one_row_columns_from_777(column_blocks, columns), in_window(0xB0000, LIMIT)); };
}

// The bias over the output of an FP16 multiply of rows x inner x columns on `tiles`, planned by the
// blocked multiply planner with the row block it would choose.
std::function<PlannerCall()> over_multiply(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                           std::uint16_t tiles) {
  return [=]() -> PlannerCall {
    const std::optional<std::uint16_t> row_block =
        choose_gemm_row_block_for(rows, 32, columns, 64, tiles, GemmDataType::f16());
    if (!row_block) {
      return PlannerCall(std::unexpected(CompileError(CompileError::Graph{"no row block"})), {}, {});
    }
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(
        BlockedGemmConfig{rows, inner, columns, 64, 32, *row_block, tiles, BASE, LIMIT, GemmDataType::f16()});
    if (!plan) {
      return PlannerCall(std::unexpected(plan.error()), {}, {});
    }
    return call_on(std::move(plan->schedule), [&output = plan->output](Schedule& schedule) {
      return append_bias_f16_c16(schedule, output, BASE, LIMIT);
    });
  };
}

TEST(GemmBiasTest, AnExchangePhaseThatDoesNotEncodeIsRefusedBeforeAnyChange) {
  const std::string unencodable =
      "SRAM allocation failed: C16 bias exchange from tile 777 cannot be encoded in one exchange phase: exchange "
      "schedule is not encodable: plan offset range";
  expect_rule({
      // 3300 copies leave tile 777 one slot after another; lowering lays them exactly so, and from the
      // 3005th on the slots start past the reach of the phase's timeline.
      {"3300 16-column copies from tile 777", from_777(3300, 16), Outcome::MemoryError, unencodable},
      {"3005 16-column copies from tile 777", from_777(3005, 16), Outcome::MemoryError, unencodable},
      {"3004 16-column copies from tile 777", from_777(3004, 16), Outcome::Lowers},
      {"2047 32-column copies from tile 777", from_777(2047, 32), Outcome::Lowers},
      {"128 x 768 x 30528 on 1472 tiles", over_multiply(128, 768, 30528, 1472), Outcome::Lowers},
      {"128 x 1024 x 50304 on 1472 tiles", over_multiply(128, 1024, 50304, 1472), Outcome::Lowers},
      {"128 x 768 x 30528 on 256 tiles", over_multiply(128, 768, 30528, 256), Outcome::Lowers},
  });
}

}  // namespace
}  // namespace trelm
