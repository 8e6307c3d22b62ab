// Multiplies fed from FP16 row shards or blocks: the argument words, shapes and spans of the
// placement kernels, the coverage rule (overlapping records no longer pass), input spans inside live
// homes or backed aliases, spans that travel on whole words, the rejections that leave the parent
// unchanged, staging over several window passes, passes whose exchange phases encode and the arena
// policy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/f16_input_gemm.h"
#include "compiler/lowering/allocation_validation.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::call_on;
using testing::error_text;
using testing::expect_rule;
using testing::home;
using testing::Outcome;
using testing::PlannerCall;

constexpr std::uint32_t INPUT_BASE = 0xA0000;
constexpr std::uint32_t DATA_BASE = 0xB0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

BlockedGemmConfig config_of(std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t row_block_dimension,
                            std::uint16_t tile_count, GemmDataType data_type = GemmDataType::f16(),
                            std::uint16_t inner_block_dimension = 64) {
  return BlockedGemmConfig{rows,       inner_dimension, 64,        64,         inner_block_dimension,
                           row_block_dimension, tile_count, DATA_BASE, DATA_LIMIT, data_type, true};
}

rowwise::RowShardPlacement shard(std::uint64_t tensor, std::uint16_t tile, std::uint16_t row_start,
                                 std::uint16_t rows, std::uint16_t columns = 64, std::uint32_t address = INPUT_BASE) {
  return rowwise::RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

BlockPlacement input_block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                           std::uint16_t column_start = 0, std::uint16_t block_row = 0) {
  return BlockPlacement{TensorId{tensor}, tile, INPUT_BASE, block_row, 0, row_start, rows, column_start, 64};
}

Schedule parent_of(std::uint16_t tile_count, const std::vector<rowwise::RowShardPlacement>& shards) {
  Schedule parent;
  parent.tile_count = tile_count;
  for (const rowwise::RowShardPlacement& input : shards) {
    parent.allocations.push(home(input.tensor.value, input.tile, input.address, input.rows * input.columns * 2U));
  }
  return parent;
}

Schedule parent_of(std::uint16_t tile_count, const std::vector<BlockPlacement>& blocks) {
  Schedule parent;
  parent.tile_count = tile_count;
  for (const BlockPlacement& input : blocks) {
    parent.allocations.push(home(input.tensor.value, input.tile, input.address, input.rows * input.columns * 2U));
  }
  return parent;
}

// Three 10-row shards, one per tile, feeding two 15-row left blocks: 10 + 5 and 5 + 10 rows.
std::vector<rowwise::RowShardPlacement> three_shards() {
  return {shard(0, 0, 0, 10), shard(1, 1, 10, 10), shard(2, 2, 20, 10)};
}

std::vector<SharedKernelCommand> commands_of(const Schedule& schedule, std::size_t phase) {
  const Phase::Compute* compute = schedule.phases.at(phase).as_compute();
  return compute == nullptr ? std::vector<SharedKernelCommand>{} : compute->commands;
}

const Allocation* allocation_of(const Schedule& schedule, TensorId tensor) {
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor) {
      return &allocation;
    }
  }
  return nullptr;
}

std::vector<std::string> copy_rows_in_order(const Schedule& schedule, std::size_t phase) {
  std::vector<std::string> rows;
  for (const SharedKernelCommand& command : commands_of(schedule, phase)) {
    rows.push_back(command->metadata.at("copy_rows").str());
  }
  return rows;
}

TEST(F16InputGemmTest, MismatchedShardsAreReblockedFromSpansOfTheirRows) {
  struct Case {
    GemmDataType data_type;
    const char* operation;
    const char* role;
    std::uint32_t alignment;
    // Count words of 10 and 5 copied rows: 16-column panels, or 32-column panels with the scale's
    // low six bits (-4 is 0xFC, so 0x3C) in bits 10-15.
    std::uint32_t count_10;
    std::uint32_t count_5;
  };
  const Case cases[] = {
      {GemmDataType::f16(), "reblock_f16_a16_to_a16", "row-sharded A16 GEMM input placement", 8, 0x4000A, 0x40005},
      {GemmDataType::f8_f143(-4, -7), "quantize_reblock_a16_to_a32_f143",
       "row-sharded A16 to native FP8 GEMM input placement", 16, 0x2F00A, 0x2F005},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.operation);
    Schedule parent = parent_of(4, three_shards());
    ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(parent, three_shards(), config_of(30, 64, 16, 4, test_case.data_type)));

    // Source rows 10 and block rows 15 in the first word; the destination row in bits 10-19 of the second.
    struct Expected {
      std::uint32_t offset_word;
      std::uint32_t count_word;
      std::vector<std::uint64_t> shape;
      std::uint16_t source_tile;
      std::uint32_t span_address;
      std::uint32_t span_bytes;  // three panels of 10 source rows, then the copied rows of the last
    };
    const Expected expected[] = {
        {0, test_case.count_10, {10, 15, 10}, 0, INPUT_BASE, 3 * 320 + 10 * 32},
        {10 << 10, test_case.count_5, {10, 15, 5}, 1, INPUT_BASE, 3 * 320 + 5 * 32},
        {0, test_case.count_5, {10, 15, 5}, 1, INPUT_BASE + 5 * 32, 3 * 320 + 5 * 32},
        {5 << 10, test_case.count_10, {10, 15, 10}, 2, INPUT_BASE, 3 * 320 + 10 * 32},
    };
    const std::vector<SharedKernelCommand> commands = commands_of(parent, 1);
    ASSERT_EQ(commands.size(), 4U);
    const std::vector<Transfer>& transfers = parent.phases.at(0).as_exchange()->transfers;
    std::size_t remote = 0;
    for (std::size_t index = 0; index < commands.size(); ++index) {
      const KernelCommand& command = *commands[index];
      const Expected& want = expected[index];
      EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{10 | (15 << 10), want.offset_word, want.count_word}));
      EXPECT_EQ(command.specialization->operation, test_case.operation);
      EXPECT_EQ(command.specialization->shape, want.shape);
      EXPECT_EQ(command.specialization->role, test_case.role);
      EXPECT_EQ(command.specialization->alignment, test_case.alignment);
      EXPECT_EQ(command.specialization->worker_count, 6);
      ASSERT_EQ(command.inputs.size(), 2U);
      EXPECT_EQ(command.inputs[0], command.inputs[1]);

      const Allocation* span = allocation_of(parent, command.inputs[0]);
      ASSERT_NE(span, nullptr);
      EXPECT_EQ(span->tile, want.source_tile);
      EXPECT_EQ(span->address, want.span_address);
      EXPECT_EQ(span->size, want.span_bytes);
      EXPECT_EQ(span->kind, AllocationKind::home_alias(TensorId{want.source_tile}));
      EXPECT_EQ(span->live_from, 0U);
      EXPECT_EQ(span->live_until, 2U);

      const auto sent = std::ranges::find(transfers, command.inputs[0], &Transfer::tensor);
      if (span->tile == command.tile) {
        EXPECT_EQ(sent, transfers.end()) << "a local span is read in place";
        continue;
      }
      ++remote;
      ASSERT_NE(sent, transfers.end());
      EXPECT_EQ(sent->source_tile, span->tile);
      EXPECT_EQ(sent->destination_tile, command.tile);
      EXPECT_EQ(sent->bytes, span->size);
    }
    EXPECT_EQ(transfers.size(), remote);
    EXPECT_TRUE(validate_allocations(parent));
  }
}

TEST(F16InputGemmTest, TheMultiplysTensorsFollowTheParentsAndTheInputViewsFollowTheMultiplys) {
  Schedule parent = parent_of(4, three_shards());
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(parent, three_shards(), config_of(30, 64, 16, 4)));
  std::vector<std::uint64_t> views;
  for (const SharedKernelCommand& command : commands_of(parent, 1)) {
    views.push_back(command->inputs[0].value);
  }
  std::uint64_t first = UINT64_MAX;
  std::uint64_t last = 0;
  for (const Allocation& allocation : parent.allocations) {
    if (allocation.tensor.value > 2 && std::ranges::find(views, allocation.tensor.value) == views.end()) {
      first = std::min(first, allocation.tensor.value);
      last = std::max(last, allocation.tensor.value);
    }
  }
  // The inputs are tensors 0 to 2.
  EXPECT_EQ(first, 3U);
  EXPECT_EQ(views, (std::vector<std::uint64_t>{last + 1, last + 2, last + 3, last + 4}));
}

TEST(F16InputGemmTest, ExactFragmentsAreCopiedOrQuantisedWhole) {
  // Two 13-row inputs that match the two 13-row left blocks: 13 x 64 x 2 / 8 = 208 words to copy.
  const std::vector<BlockPlacement> blocks{input_block(0, 0, 0, 13), input_block(1, 1, 13, 13, 0, 1)};
  const std::vector<rowwise::RowShardPlacement> shards{shard(0, 0, 0, 13), shard(1, 1, 13, 13)};
  struct Case {
    const char* name;
    std::function<Result<AppendedBlockedGemm>(Schedule&)> run;
    std::function<Schedule()> parent;
    const char* operation;
    std::vector<std::uint32_t> arguments;
    std::vector<std::uint64_t> shape;
    const char* role;
    std::uint32_t alignment;
  };
  const GemmDataType native = GemmDataType::f8_f143(-4, -7);
  const Case cases[] = {
      {"blocks F16", [&](Schedule& parent) { return append_blocked_gemm_f16_with_a16_blocks(parent, blocks, config_of(26, 64, 13, 2)); },
       [&] { return parent_of(2, blocks); }, "copy_u64", {208, 34, 4}, {13, 13, 13, 64},
       "distributed A16 GEMM input placement", 8},
      {"blocks F8F143",
       [&](Schedule& parent) { return append_blocked_gemm_f16_with_a16_blocks(parent, blocks, config_of(26, 64, 13, 2, native)); },
       [&] { return parent_of(2, blocks); }, "quantize_a16_to_a32_f143", {13, 64, 0xFC}, {13, 13, 13, 64},
       "distributed A16 to native FP8 GEMM input placement", 16},
      {"row shards F16", [&](Schedule& parent) { return append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(26, 64, 13, 2)); },
       [&] { return parent_of(2, shards); }, "copy_u64", {208, 34, 4}, {13, 64},
       "row-sharded A16 GEMM input placement", 8},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Schedule parent = test_case.parent();
    ASSERT_TRUE(test_case.run(parent));
    const std::vector<SharedKernelCommand> commands = commands_of(parent, 1);
    ASSERT_EQ(commands.size(), 2U);
    for (const SharedKernelCommand& command : commands) {
      EXPECT_EQ(command->specialization->operation, test_case.operation);
      EXPECT_EQ(command->arguments, test_case.arguments);
      EXPECT_EQ(command->specialization->shape, test_case.shape);
      EXPECT_EQ(command->specialization->role, test_case.role);
      EXPECT_EQ(command->specialization->alignment, test_case.alignment);
    }
    // Both commands have equal keys, which name one kernel through one shared value.
    EXPECT_EQ(commands[0]->specialization, commands[1]->specialization);
  }
}

TEST(F16InputGemmTest, AShardSpanStartsAtTheLeftBlocksColumns) {
  // One 24 x 128 shard and two 24 x 64 left blocks: the second block's panels start 64 columns in.
  const std::vector<rowwise::RowShardPlacement> shards{shard(0, 0, 0, 24, 128)};
  Schedule parent = parent_of(2, shards);
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(24, 128, 24, 2)));
  const std::vector<SharedKernelCommand> commands = commands_of(parent, 1);
  ASSERT_EQ(commands.size(), 2U);
  for (const SharedKernelCommand& command : commands) {
    const std::uint32_t column_start = command->metadata.at("column_start") == "64" ? 64 : 0;
    const Allocation* span = allocation_of(parent, command->inputs[0]);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->address, INPUT_BASE + column_start * 24 * 2);
    EXPECT_EQ(span->size, 24U * 64 * 2);
    EXPECT_EQ(command->specialization->operation, "copy_u64");
  }
  EXPECT_TRUE(validate_allocations(parent));
}

// Every rejection before the prelude leaves the parent as it was.
TEST(F16InputGemmTest, RejectedRequestsLeaveTheParentUnchanged) {
  const MemoryPolicy no_arenas;
  const std::vector<rowwise::RowShardPlacement> shards = three_shards();
  const std::vector<BlockPlacement> blocks{input_block(0, 0, 0, 16)};
  // Every call runs on the parent holding the three shards' homes.
  const auto on_shards_parent = [&shards](std::function<Result<AppendedBlockedGemm>(Schedule&)> append) {
    return [&shards, append = std::move(append)] { return call_on(parent_of(4, shards), append); };
  };
  const auto rows = [&](std::vector<rowwise::RowShardPlacement> input, BlockedGemmConfig config) {
    return on_shards_parent(
        [input, config](Schedule& parent) { return append_blocked_gemm_f16_with_a16_input(parent, input, config); });
  };
  const auto in_blocks = [&](std::vector<BlockPlacement> input, BlockedGemmConfig config) {
    return on_shards_parent(
        [input, config](Schedule& parent) { return append_blocked_gemm_f16_with_a16_blocks(parent, input, config); });
  };
  expect_rule({
      // F32 is refused before the policy, which here has no arena at all, is looked at.
      {"F32 rows", on_shards_parent([&](Schedule& parent) {
         return append_blocked_gemm_f16_with_a16_input_with_memory_policy(
             parent, shards, config_of(30, 64, 16, 4, GemmDataType::f32()), no_arenas);
       }),
       Outcome::GraphError, "invalid graph: A16 composition requires an FP16 GEMM"},
      {"F32 blocks", on_shards_parent([&](Schedule& parent) {
         return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
             parent, blocks, config_of(30, 64, 16, 4, GemmDataType::f32()), no_arenas);
       }),
       Outcome::GraphError, "invalid graph: A16 block composition requires an FP16 GEMM"},
      {"no arenas", on_shards_parent([&](Schedule& parent) {
         return append_blocked_gemm_f16_with_a16_input_with_memory_policy(parent, shards, config_of(30, 64, 16, 4),
                                                                           no_arenas);
       }),
       Outcome::MemoryError, "SRAM allocation failed: invalid tile-memory policy"},
      {"narrow shard", rows({shard(0, 0, 0, 10), shard(1, 1, 10, 20, 32)}, config_of(30, 64, 16, 4)),
       Outcome::GraphError, "invalid graph: A16 input columns do not all match 64"},
      {"shard beyond the tiles", rows({shard(0, 0, 0, 15), shard(1, 7, 15, 15)}, config_of(30, 64, 16, 4)),
       Outcome::GraphError, "invalid graph: A16 GEMM input lies on tile 7 outside the schedule's 4 tiles"},
      {"missing rows", rows({shard(0, 0, 0, 10), shard(2, 2, 20, 10)}, config_of(30, 64, 16, 4)),
       Outcome::GraphError, "invalid graph: GEMM row block 0..15 has only 10 A16 source rows"},
      // Overlapping shards whose rows sum to the block's 16 while rows 12..16 stay unwritten.
      {"overlapping shards", rows({shard(0, 0, 0, 8), shard(1, 1, 4, 8)}, config_of(16, 64, 16, 4)),
       Outcome::GraphError, "invalid graph: GEMM row block 0..16 has only 16 A16 source rows"},
      {"overlapping blocks", in_blocks({input_block(0, 0, 0, 8), input_block(1, 1, 4, 8)}, config_of(16, 64, 16, 4)),
       Outcome::GraphError, "invalid graph: GEMM input block (0, 0) has only 16 source rows"},
      {"block of other columns", in_blocks({input_block(0, 0, 0, 16, 64)}, config_of(16, 64, 16, 4)),
       Outcome::GraphError, "invalid graph: GEMM input block (0, 0) has only 0 source rows"},
      // A 1000-row source feeds both left blocks, and one of them lies on another tile: its span
      // crosses three full panels of the source, 96384 bytes to stage.
      {"span beyond the window", rows({shard(0, 0, 0, 1000, 64, 0x10000)}, config_of(24, 64, 12, 4)),
       Outcome::MemoryError, "SRAM allocation failed: one operation requires more than 32768 bytes in tile 1 address window"},
  });
}

TEST(F16InputGemmTest, BlocksAreTakenInRowOrderAndShardsInListOrder) {
  // The inputs listed from the last rows to the first.
  const std::vector<rowwise::RowShardPlacement> shards{shard(2, 2, 20, 10), shard(1, 1, 10, 10), shard(0, 0, 0, 10)};
  const std::vector<BlockPlacement> blocks{input_block(2, 2, 20, 10, 0, 2), input_block(1, 1, 10, 10, 0, 1),
                                           input_block(0, 0, 0, 10)};
  Schedule from_shards = parent_of(4, shards);
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(from_shards, shards, config_of(30, 64, 16, 4)));
  EXPECT_EQ(copy_rows_in_order(from_shards, 1), (std::vector<std::string>{"5", "10", "10", "5"}));
  Schedule from_blocks = parent_of(4, blocks);
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_blocks(from_blocks, blocks, config_of(30, 64, 16, 4)));
  EXPECT_EQ(copy_rows_in_order(from_blocks, 1), (std::vector<std::string>{"10", "5", "5", "10"}));
}

TEST(F16InputGemmTest, LocalSpansAreReadInPlaceBehindAnEmptyExchange) {
  // Two 12-row left blocks on the two tiles. Both arrangements load the tiles alike, so the blocks
  // land alike: in one the shards lie beside their blocks, in the other across.
  std::vector<std::size_t> transfer_counts;
  for (const std::uint16_t first_tile : {std::uint16_t{0}, std::uint16_t{1}}) {
    const std::uint16_t second_tile = first_tile == 0 ? std::uint16_t{1} : std::uint16_t{0};
    const std::vector<rowwise::RowShardPlacement> shards{shard(0, first_tile, 0, 12), shard(1, second_tile, 12, 12)};
    Schedule parent = parent_of(2, shards);
    ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(24, 64, 12, 2)));
    ASSERT_TRUE(parent.phases.at(0).is_exchange());
    EXPECT_EQ(commands_of(parent, 1).size(), 2U);
    transfer_counts.push_back(parent.phases[0].as_exchange()->transfers.size());
    EXPECT_TRUE(validate_allocations(parent));
  }
  std::ranges::sort(transfer_counts);
  EXPECT_EQ(transfer_counts, (std::vector<std::size_t>{0, 2}));
}

// Eight 16 x 512 shards for a 128 x 512 multiply on 2 tiles, each on the tile opposite its row
// block's: 32 remote 2048-byte spans per tile, 64 KiB against a 32 KiB window.
std::vector<rowwise::RowShardPlacement> opposite_shards() {
  std::vector<rowwise::RowShardPlacement> shards;
  for (std::uint16_t index = 0; index < 8; ++index) {
    shards.push_back(shard(index, static_cast<std::uint16_t>(1 - (index & 1U)), static_cast<std::uint16_t>(16 * index),
                           16, 512, INPUT_BASE + std::uint32_t{index / 2U} * 0x4000U));
  }
  return shards;
}

TEST(F16InputGemmTest, StagingBeyondOneWindowIsSpreadOverPasses) {
  const std::vector<rowwise::RowShardPlacement> shards = opposite_shards();
  Schedule parent = parent_of(2, shards);
  ASSERT_TRUE(append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(128, 512, 16, 2)));

  // Two placement pairs, then the multiply's own first exchange and compute phase.
  ASSERT_GE(parent.phases.size(), 6U);
  EXPECT_TRUE(commands_of(parent, 5).at(0)->specialization->operation.starts_with("gemm_f16_"));
  for (const std::size_t exchange : {0U, 2U}) {
    SCOPED_TRACE(exchange);
    const Phase::Exchange* staged = parent.phases[exchange].as_exchange();
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->transfers.size(), 32U);
    std::uint32_t staged_bytes[2] = {0, 0};
    for (const Transfer& transfer : staged->transfers) {
      ASSERT_TRUE(transfer.staging_address.has_value());
      EXPECT_LE(*transfer.staging_address + transfer.bytes, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
      staged_bytes[transfer.destination_tile] += transfer.bytes;
    }
    // Each pass fills both windows exactly.
    EXPECT_EQ(staged_bytes[0], EXCHANGE_WINDOW_BYTES);
    EXPECT_EQ(staged_bytes[1], EXCHANGE_WINDOW_BYTES);

    for (const SharedKernelCommand& command : commands_of(parent, exchange + 1)) {
      EXPECT_EQ(command->specialization->operation, "copy_u64");
      // Left blocks live from the first placement phase, also those filled by the second pass.
      for (const Allocation& allocation : parent.allocations) {
        if (allocation.tensor == command->output && allocation.kind.is_home()) {
          EXPECT_EQ(allocation.live_from, 1U);
        }
      }
      // A span's view lives over its own pass only.
      const Allocation* span = allocation_of(parent, command->inputs[0]);
      ASSERT_NE(span, nullptr);
      EXPECT_EQ(span->live_from, exchange);
      EXPECT_EQ(span->live_until, exchange + 2);
    }
  }
  EXPECT_TRUE(validate_allocations(parent));
}

TEST(F16InputGemmTest, ArenaFormsPlaceWeightsFromTheArenaTop) {
  const BlockedGemmConfig config = config_of(30, 64, 16, 4);
  Schedule plain = parent_of(4, three_shards());
  Schedule in_arenas = plain;
  const MemoryArena arena = MemoryArena::low(DATA_BASE, DATA_LIMIT);
  const Result<AppendedBlockedGemm> from_plain = append_blocked_gemm_f16_with_a16_input(plain, three_shards(), config);
  const Result<AppendedBlockedGemm> from_arenas = append_blocked_gemm_f16_with_a16_input_in_arenas(
      in_arenas, three_shards(), config, std::span(&arena, 1));
  ASSERT_TRUE(from_plain);
  ASSERT_TRUE(from_arenas);
  EXPECT_EQ(*from_plain, *from_arenas);
  EXPECT_EQ(plain, in_arenas);
  ASSERT_EQ(from_plain->right.size(), 1U);
  EXPECT_EQ(from_plain->right[0].address + 64U * 64 * 2, DATA_LIMIT);
}

// The rule for both forms on the three 10-row shards (or blocks) of a 30-row multiply on 4 tiles: an
// error of the expected kind, or a parent that validates and lowers.
using Append = std::function<Result<AppendedBlockedGemm>(Schedule&)>;

// The call on the parent holding the inputs' homes, after `change`; the rule is checked on the parent.
std::function<PlannerCall()> on_parent(std::function<void(Schedule&)> change, Append append) {
  return [change = std::move(change), append = std::move(append)] {
    Schedule parent = parent_of(4, three_shards());
    if (change) {
      change(parent);
    }
    return call_on(std::move(parent), append);
  };
}

// The shards' twins as input blocks, with the same tensors and homes.
std::vector<BlockPlacement> three_blocks() {
  std::vector<BlockPlacement> blocks;
  for (const rowwise::RowShardPlacement& input : three_shards()) {
    blocks.push_back(input_block(input.tensor.value, input.tile, input.row_start, input.rows));
  }
  return blocks;
}

Append rows_in(std::vector<MemoryArena> arenas, BlockedGemmConfig config = config_of(30, 64, 16, 4)) {
  return [arenas, config](Schedule& parent) {
    return append_blocked_gemm_f16_with_a16_input_in_arenas(parent, three_shards(), config, arenas);
  };
}

Append blocks_in(std::vector<MemoryArena> arenas) {
  return [arenas](Schedule& parent) {
    return append_blocked_gemm_f16_with_a16_blocks_in_arenas(parent, three_blocks(), config_of(30, 64, 16, 4), arenas);
  };
}

Append rows_with(MemoryPolicy memory) {
  return [memory](Schedule& parent) {
    return append_blocked_gemm_f16_with_a16_input_with_memory_policy(parent, three_shards(), config_of(30, 64, 16, 4),
                                                                     memory);
  };
}

Append rows_in_window(std::uint32_t data_base, std::uint32_t data_limit) {
  BlockedGemmConfig config = config_of(30, 64, 16, 4);
  config.data_base = data_base;
  config.data_limit = data_limit;
  return [config](Schedule& parent) { return append_blocked_gemm_f16_with_a16_input(parent, three_shards(), config); };
}

Append blocks_in_window(std::uint32_t data_base, std::uint32_t data_limit) {
  BlockedGemmConfig config = config_of(30, 64, 16, 4);
  config.data_base = data_base;
  config.data_limit = data_limit;
  return [config](Schedule& parent) { return append_blocked_gemm_f16_with_a16_blocks(parent, three_blocks(), config); };
}

TEST(F16InputGemmTest, ArenasMeetingTheExchangeWindowAreRefused) {
  const std::vector<MemoryArena> across{MemoryArena::low(0x50000, 0x60000)};
  expect_rule({
      // Placement used to land on the operands staged in the window.
      {"rows, Low arena over it", on_parent(nullptr, rows_in(across)), Outcome::MemoryError},
      {"blocks, Low arena over it", on_parent(nullptr, blocks_in(across)), Outcome::MemoryError},
      {"rows, policy ending inside it", on_parent(nullptr, rows_with(MemoryPolicy::contiguous(0x4C000, 0x54000))),
       Outcome::MemoryError},
      {"rows, data window over it", on_parent(nullptr, rows_in_window(0x50000, 0x60000)), Outcome::MemoryError},
      {"blocks, data window over it", on_parent(nullptr, blocks_in_window(0x50000, 0x60000)), Outcome::MemoryError},
      {"rows, Low arena just above it", on_parent(nullptr, rows_in({MemoryArena::low(0x58000, 0x80000)})),
       Outcome::Lowers},
      {"blocks, Low arena just above it", on_parent(nullptr, blocks_in({MemoryArena::low(0x58000, 0x80000)})),
       Outcome::Lowers},
  });
}

TEST(F16InputGemmTest, CallerSchedulesBeyondTheirTilesOrIdentifiersAreGraphErrors) {
  const std::vector<MemoryArena> arenas{MemoryArena::low(DATA_BASE, DATA_LIMIT)};
  const auto key = make_shared_value<SpecializationKey>(SpecializationKey{
      .operation = "busy", .shape = {}, .worker_count = 1, .role = "test", .alignment = 8,
      .abi = KernelAbi::generic()});
  expect_rule({
      {"allocation on tile 9 of 4",
       on_parent([](Schedule& parent) { parent.allocations.push(home(50, 9, 0xC0000, 64)); }, rows_in(arenas)),
       Outcome::GraphError},
      {"transfer from tile 9 of 4",
       on_parent(
           [](Schedule& parent) {
             parent.phases.push_back(Phase::exchange_phase({Transfer{9, 0, TensorId{0}, 64, 0x50000}}));
           },
           blocks_in(arenas)),
       Outcome::GraphError},
      {"command on tile 9 of 4",
       on_parent(
           [&key](Schedule& parent) {
             parent.phases.push_back(Phase::compute_phase(
                 OpId{0}, {make_shared_value<KernelCommand>(KernelCommand{
                              .tile = 9, .output = TensorId{0}, .inputs = {}, .arguments = {},
                              .specialization = key, .metadata = {}})}));
           },
           rows_in(arenas)),
       Outcome::GraphError},
      {"tensor UINT64_MAX",
       on_parent([](Schedule& parent) { parent.allocations.push(home(UINT64_MAX, 0, 0xC0000, 64)); }, rows_in(arenas)),
       Outcome::GraphError},
      {"rows within the tiles", on_parent(nullptr, rows_in(arenas)), Outcome::Lowers},
      {"blocks within the tiles", on_parent(nullptr, blocks_in(arenas)), Outcome::Lowers},
  });
}

TEST(F16InputGemmTest, FreshTensorIdentifiersDoNotWrap) {
  // The multiply's tensors and the input views need more than the two identifiers left.
  expect_rule({
      {"largest identifier UINT64_MAX - 2",
       on_parent([](Schedule& parent) { parent.allocations.push(home(UINT64_MAX - 2, 0, 0xC0000, 64)); },
                 rows_in({MemoryArena::low(DATA_BASE, DATA_LIMIT)})),
       Outcome::GraphError},
  });
}

TEST(F16InputGemmTest, ArenasPastDataMemoryAreRefused) {
  expect_rule({
      {"rows, High arena to 0xFFFFFFF0", on_parent(nullptr, rows_in({MemoryArena::high(0x88000, 0xFFFFFFF0)})),
       Outcome::MemoryError},
      {"blocks, second arena past data memory",
       on_parent(nullptr, blocks_in({MemoryArena::low(DATA_BASE, DATA_LIMIT), MemoryArena::high(0xE0000, 0xE8001)})),
       Outcome::MemoryError},
      {"rows, data window one byte past data memory", on_parent(nullptr, rows_in_window(DATA_BASE, DATA_LIMIT + 1)),
       Outcome::MemoryError},
      {"rows, High arena ending with data memory",
       on_parent(nullptr, rows_in({MemoryArena::high(0x88000, DATA_LIMIT)})), Outcome::Lowers},
  });
}

Append rows_from(std::vector<rowwise::RowShardPlacement> shards) {
  return [shards](Schedule& parent) {
    return append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(30, 64, 16, 4));
  };
}

Append blocks_from(std::vector<BlockPlacement> blocks) {
  return [blocks](Schedule& parent) {
    return append_blocked_gemm_f16_with_a16_blocks(parent, blocks, config_of(30, 64, 16, 4));
  };
}

// Tensor 1 (tile 1) gets the neighbour tensor 5 right after its 10-row home.
void add_neighbour_of_tensor_1(Schedule& parent) {
  parent.allocations.push(home(5, 1, INPUT_BASE + 10 * 64 * 2, 10 * 64 * 2));
}

// After two phases the prelude's first pass is phases 2 and 3; tensor 1's home ends at phase 2.
void end_tensor_1_before_the_prelude(Schedule& parent) {
  parent.phases.push_back(Phase::exchange_phase());
  parent.phases.push_back(Phase::exchange_phase());
  parent.allocations.set_live_until(std::vector<std::uint64_t>{1}, 2);
}

TEST(F16InputGemmTest, ShardSpansMustLieInsideALiveHomeOfTheirTensor) {
  // Shard 1 claims rows 10..30 where its home holds 10 rows: the spans would read tensor 5.
  const std::vector<rowwise::RowShardPlacement> oversized{shard(0, 0, 0, 10), shard(1, 1, 10, 20)};
  // The homes of the opposite shards end at `live_until`: their second window pass is phases 2 and 3.
  const auto two_passes_with_homes_until = [](std::uint64_t live_until) {
    return [live_until] {
      const std::vector<rowwise::RowShardPlacement> shards = opposite_shards();
      Schedule parent = parent_of(2, shards);
      parent.allocations.set_live_until(std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}, live_until);
      return call_on(std::move(parent), [&shards](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_input(schedule, shards, config_of(128, 512, 16, 2));
      });
    };
  };
  expect_rule({
      // The first left block's second fragment: four 20-row panels, the last up to its 5 copied rows.
      {"shard claiming rows beyond its home", on_parent(add_neighbour_of_tensor_1, rows_from(oversized)),
       Outcome::GraphError,
       "invalid graph: A16 GEMM input tensor 1 has no live home on tile 1 holding its 2080-byte span at 0xa0000 "
       "over phases [0, 2)"},
      {"shard on a tile where its tensor has no home",
       on_parent(nullptr, rows_from({shard(0, 0, 0, 10), shard(1, 1, 10, 10), shard(2, 3, 20, 10)})),
       Outcome::GraphError},
      {"home ended before the prelude", on_parent(end_tensor_1_before_the_prelude, rows_from(three_shards())),
       Outcome::GraphError,
       "invalid graph: A16 GEMM input tensor 1 has no live home on tile 1 holding its 1120-byte span at 0xa0000 "
       "over phases [2, 4)"},
      {"homes ending inside the second window pass", two_passes_with_homes_until(3), Outcome::GraphError},
      {"homes ending with the second window pass", two_passes_with_homes_until(4), Outcome::Lowers},
      {"shards inside their homes", on_parent(nullptr, rows_from(three_shards())), Outcome::Lowers},
  });
}

TEST(F16InputGemmTest, BlockSpansMustLieInsideALiveHomeOfTheirTensor) {
  // Block 1 claims rows 10..30 where its home holds 10 rows: the spans would read tensor 5.
  const std::vector<BlockPlacement> oversized{input_block(0, 0, 0, 10), input_block(1, 1, 10, 20, 0, 1)};
  expect_rule({
      {"block claiming rows beyond its home", on_parent(add_neighbour_of_tensor_1, blocks_from(oversized)),
       Outcome::GraphError,
       "invalid graph: distributed A16 GEMM input tensor 1 has no live home on tile 1 holding its 2080-byte span at "
       "0xa0000 over phases [0, 2)"},
      {"block on a tile where its tensor has no home",
       on_parent(nullptr, blocks_from({input_block(0, 0, 0, 10), input_block(1, 1, 10, 10, 0, 1),
                                       input_block(2, 3, 20, 10, 0, 2)})),
       Outcome::GraphError},
      {"home ended before the prelude", on_parent(end_tensor_1_before_the_prelude, blocks_from(three_blocks())),
       Outcome::GraphError},
      {"blocks inside their homes", on_parent(nullptr, blocks_from(three_blocks())), Outcome::Lowers},
  });
}

// Tensor 1's storage on tile 1 becomes a home alias of tensor 9, which `source` places: the spans of
// tensor 1 are held only where that alias is backed.
std::function<void(Schedule&)> tensor_1_as_alias_of(std::vector<Allocation> source, std::uint32_t alias_bytes) {
  return [source = std::move(source), alias_bytes](Schedule& parent) {
    parent.phases.push_back(Phase::exchange_phase());
    parent.phases.push_back(Phase::exchange_phase());
    parent.allocations.retain([](const Allocation& allocation) { return allocation.tensor != TensorId{1}; });
    parent.allocations.extend(source);
    parent.allocations.push(Allocation{TensorId{1}, 1, INPUT_BASE, alias_bytes, 0, LIVE_FOREVER,
                                       AllocationKind::home_alias(TensorId{9})});
  };
}

TEST(F16InputGemmTest, OnlyABackedAliasHoldsASpan) {
  constexpr std::uint32_t SHARD_BYTES = 10 * 64 * 2;
  const auto ended = tensor_1_as_alias_of({home(9, 1, INPUT_BASE, SHARD_BYTES, 0, 1)}, SHARD_BYTES);
  const auto beyond_its_source = tensor_1_as_alias_of({home(9, 1, INPUT_BASE, SHARD_BYTES / 2)}, SHARD_BYTES);
  // Tensor 9 is itself an alias of tensor 1: the two back nothing.
  const auto cycle = tensor_1_as_alias_of(
      {Allocation{TensorId{9}, 1, INPUT_BASE, SHARD_BYTES, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1})}},
      SHARD_BYTES);
  const auto backed = tensor_1_as_alias_of({home(9, 1, INPUT_BASE, SHARD_BYTES)}, SHARD_BYTES);
  const std::string unheld =
      "invalid graph: A16 GEMM input tensor 1 has no live home on tile 1 holding its 1120-byte span at 0xa0000 over "
      "phases [2, 4)";
  expect_rule({
      {"rows, alias of an ended home", on_parent(ended, rows_from(three_shards())), Outcome::GraphError, unheld},
      {"rows, alias beyond its source", on_parent(beyond_its_source, rows_from(three_shards())), Outcome::GraphError,
       unheld},
      {"rows, alias in a cycle", on_parent(cycle, rows_from(three_shards())), Outcome::GraphError, unheld},
      {"blocks, alias in a cycle", on_parent(cycle, blocks_from(three_blocks())), Outcome::GraphError,
       "invalid graph: distributed A16 GEMM input tensor 1 has no live home on tile 1 holding its 1120-byte span at "
       "0xa0000 over phases [2, 4)"},
      {"rows, backed alias", on_parent(backed, rows_from(three_shards())), Outcome::Lowers},
      {"blocks, backed alias", on_parent(backed, blocks_from(three_blocks())), Outcome::Lowers},
  });
}

// Tensor 1's home and input record on tile 1 moved to `address`.
std::vector<rowwise::RowShardPlacement> three_shards_with_tensor_1_at(std::uint32_t address) {
  std::vector<rowwise::RowShardPlacement> shards = three_shards();
  shards[1].address = address;
  return shards;
}

TEST(F16InputGemmTest, SpansThatTravelStartOnAWholeWord) {
  const auto from = [](std::uint32_t address, bool blocks) {
    return [address, blocks] {
      std::vector<rowwise::RowShardPlacement> shards = three_shards_with_tensor_1_at(address);
      std::vector<BlockPlacement> inputs;
      for (const rowwise::RowShardPlacement& input : shards) {
        inputs.push_back(input_block(input.tensor.value, input.tile, input.row_start, input.rows));
        inputs.back().address = input.address;
      }
      return call_on(parent_of(4, shards), [&](Schedule& parent) {
        return blocks ? append_blocked_gemm_f16_with_a16_blocks(parent, inputs, config_of(30, 64, 16, 4))
                      : append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(30, 64, 16, 4));
      });
    };
  };
  // Both left blocks lie on other tiles than tensor 1, whose spans therefore travel.
  expect_rule({
      {"rows, record two bytes into a word", from(INPUT_BASE + 2, false), Outcome::GraphError,
       "invalid graph: A16 GEMM input tensor 1 on tile 1 starts at 0xa0002, not on a whole word"},
      {"blocks, record two bytes into a word", from(INPUT_BASE + 2, true), Outcome::GraphError,
       "invalid graph: distributed A16 GEMM input tensor 1 on tile 1 starts at 0xa0002, not on a whole word"},
      {"rows, record on a word", from(INPUT_BASE + 4, false), Outcome::Lowers},
      {"blocks, record on a word", from(INPUT_BASE + 4, true), Outcome::Lowers},
  });
}

// The prelude's exchange phases of a parent whose multiply's first phase is `first_gemm_phase`.
std::vector<const Phase::Exchange*> prelude_exchanges(const Schedule& parent, std::size_t first_gemm_phase) {
  std::vector<const Phase::Exchange*> exchanges;
  for (std::size_t phase = 0; phase < first_gemm_phase; phase += 2) {
    exchanges.push_back(parent.phases.at(phase).as_exchange());
  }
  return exchanges;
}

TEST(F16InputGemmTest, AModelSizedMultiplySpreadsItsInputOverPassesThatEncode) {
  // 1024 x 1024 x 1024 on 1216 tiles, fed by eight 128-row shards on tiles 0, 3, ..., 21. In one
  // window pass, each shard's tile would send some 170 spans in one phase.
  std::vector<rowwise::RowShardPlacement> shards;
  for (std::uint16_t index = 0; index < 8; ++index) {
    shards.push_back(shard(index, static_cast<std::uint16_t>(3 * index), static_cast<std::uint16_t>(128 * index), 128,
                           1024));
  }
  Schedule parent = parent_of(1216, shards);
  const BlockedGemmConfig config{1024, 1024,    1024,      64, 64, 14, 1216, INPUT_BASE, DATA_LIMIT, GemmDataType::f16(),
                                 false};
  const Result<AppendedBlockedGemm> appended = append_blocked_gemm_f16_with_a16_input(parent, shards, config);
  ASSERT_TRUE(appended) << error_text(appended.error());
  EXPECT_TRUE(testing::validates_and_lowers(parent));

  // Three passes carry every one of the 1295 remote spans once, in left-block order.
  const std::vector<const Phase::Exchange*> exchanges = prelude_exchanges(parent, 6);
  ASSERT_EQ(exchanges.size(), 3U);
  std::size_t spans = 0;
  for (const Phase::Exchange* exchange : exchanges) {
    ASSERT_NE(exchange, nullptr);
    spans += exchange->transfers.size();
  }
  EXPECT_EQ(spans, 1295U);
  ASSERT_NE(parent.phases.at(6).as_exchange(), nullptr);
  EXPECT_TRUE(commands_of(parent, 7).at(0)->specialization->operation.starts_with("gemm_f16_"));
}

// 576 x 32 x 64 on 2 tiles with 64-row left blocks: rows 0..64 come from `short_shards` shards of
// one row and one of the rest, all on tile 1, rows 64..576 from one 512-row shard on tile 1, whose
// 18432-byte spans bound every phase to 60 two-way transfers per tile.
std::function<PlannerCall()> many_spans_into_one_block(std::uint16_t short_shards) {
  return [short_shards] {
    std::vector<rowwise::RowShardPlacement> shards;
    for (std::uint16_t row = 0; row < short_shards; ++row) {
      shards.push_back(shard(row, 1, row, 1, 32, INPUT_BASE + row * 0x100U));
    }
    if (short_shards < 64) {
      shards.push_back(shard(100, 1, short_shards, static_cast<std::uint16_t>(64 - short_shards), 32, 0xA8000));
    }
    shards.push_back(shard(200, 1, 64, 512, 32, 0xB0000));
    BlockedGemmConfig config = config_of(576, 32, 64, 2, GemmDataType::f16(), 32);
    config.data_base = 0xC0000;
    return call_on(parent_of(2, shards), [shards, config](Schedule& parent) {
      return append_blocked_gemm_f16_with_a16_input(parent, shards, config);
    });
  };
}

TEST(F16InputGemmTest, ALeftBlockNoExchangePhaseCanFeedIsRefused) {
  expect_rule({
      {"64 spans into one block", many_spans_into_one_block(64), Outcome::MemoryError,
       "SRAM allocation failed: GEMM row block 0..64 receives more A16 spans than one exchange phase carries"},
      {"60 spans into one block", many_spans_into_one_block(59), Outcome::Lowers},
  });
}

// An 18432 x 16 x 64 multiply on 17 tiles whose 288 left blocks of 64 rows lie on tiles 0, 1, ..., 16,
// 0, ...: 272 exact 64-row shards, each on the tile after its block's, fill every tile's 32 KiB window
// in the first pass, and rows 17408..18432 come from shards of `last_rows` rows on tile 16, read by
// the blocks on tiles 0 to 15 in the second pass.
std::vector<rowwise::RowShardPlacement> second_pass_sources(std::vector<std::uint16_t> last_rows) {
  std::vector<rowwise::RowShardPlacement> shards;
  for (std::uint16_t index = 0; index < 272; ++index) {
    shards.push_back(shard(index, static_cast<std::uint16_t>((index + 1) % 17), static_cast<std::uint16_t>(64 * index),
                           64, 16, 0x60000 + index / 17U * 0x800U));
  }
  std::uint16_t row_start = 17408;
  std::uint32_t address = 0x68000;
  for (const std::uint16_t rows : last_rows) {
    shards.push_back(shard(shards.size(), 16, row_start, rows, 16, address));
    row_start = static_cast<std::uint16_t>(row_start + rows);
    address += rows * 32U;
  }
  return shards;
}

const BlockedGemmConfig SECOND_PASS_CONFIG{18432, 16, 64, 64, 16, 64, 17, 0x88000, DATA_LIMIT, GemmDataType::f16(),
                                           true};

std::function<PlannerCall()> second_pass_from(std::vector<std::uint16_t> last_rows, bool blocks) {
  return [last_rows = std::move(last_rows), blocks] {
    const std::vector<rowwise::RowShardPlacement> shards = second_pass_sources(last_rows);
    std::vector<BlockPlacement> inputs;
    for (const rowwise::RowShardPlacement& input : shards) {
      inputs.push_back(BlockPlacement{input.tensor, input.tile, input.address,
                                      static_cast<std::uint16_t>(inputs.size()), 0, input.row_start, input.rows, 0, 16});
    }
    PlannerCall call = call_on(parent_of(17, shards), [&](Schedule& parent) {
      return blocks ? append_blocked_gemm_f16_with_a16_blocks(parent, inputs, SECOND_PASS_CONFIG)
                    : append_blocked_gemm_f16_with_a16_input(parent, shards, SECOND_PASS_CONFIG);
    });
    if (call.result) {
      // The last sources are read in the second pass, whose transfers all leave tile 16: one for each
      // of 16 left blocks, two for the block over the last sources' boundary.
      const Phase::Exchange* second = call.after.phases.at(2).as_exchange();
      EXPECT_TRUE(second != nullptr && second->transfers.size() == 17 &&
                  std::ranges::all_of(second->transfers, [](const Transfer& transfer) {
                    return transfer.source_tile == 16;
                  }));
    }
    return call;
  };
}

// The three shards of a 30-row multiply on 4 tiles, on a parent whose largest identifier leaves the
// multiply its tensors and the input views one identifier: the second view of the first pass runs out.
PlannerCall views_without_identifiers() {
  const BlockedGemmConfig config = config_of(30, 64, 16, 4);
  Schedule measured = parent_of(4, three_shards());
  EXPECT_TRUE(append_blocked_gemm_f16_with_a16_input(measured, three_shards(), config));
  // The inputs are tensors 0 to 2 and the multiply's follow them up to the first view.
  const std::uint64_t multiply_tensors = commands_of(measured, 1).at(0)->inputs[0].value - 3;
  Schedule parent = parent_of(4, three_shards());
  parent.allocations.push(home(UINT64_MAX - multiply_tensors - 1, 3, 0xC0000, 64));
  PlannerCall call = call_on(std::move(parent), [&config](Schedule& schedule) {
    return append_blocked_gemm_f16_with_a16_input(schedule, three_shards(), config);
  });
  // What stays is the first view, with identifier UINT64_MAX; no phase was appended.
  EXPECT_TRUE(call.after.phases.empty());
  EXPECT_EQ(call.after.allocations.size(), call.before->allocations.size() + 1);
  EXPECT_EQ(call.after.allocations[call.after.allocations.size() - 1].tensor, TensorId{UINT64_MAX});
  return call;
}

TEST(F16InputGemmTest, ReblockLimitsAreCheckedBeforeTheParentChanges) {
  const std::string beyond_the_field =
      "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024";
  // 16-column inner blocks: a 1100-row source needs one panel only, so its spans fit the window.
  const auto first_pass_from_1100_rows = [] {
    const std::vector<rowwise::RowShardPlacement> shards{shard(0, 0, 0, 1100, 16, 0x10000)};
    return call_on(parent_of(2, shards), [&shards](Schedule& parent) {
      return append_blocked_gemm_f16_with_a16_input(parent, shards, config_of(30, 16, 16, 2, GemmDataType::f16(), 16));
    });
  };
  // The planner keeps every left block below 1024 rows and its columns a multiple of the reblock's
  // column group, and a fragment copies no more rows than its block has: a source's rows are the one
  // limit a request can pass.
  expect_rule({
      {"rows, 1024-row source read in the second pass", second_pass_from({1024}, false), Outcome::GraphError,
       beyond_the_field},
      {"blocks, 1024-row source read in the second pass", second_pass_from({1024}, true), Outcome::GraphError,
       beyond_the_field},
      {"rows, 1100-row source read in the first pass", first_pass_from_1100_rows, Outcome::GraphError,
       beyond_the_field},
      {"rows, 1023-row and 1-row sources read in the second pass", second_pass_from({1023, 1}, false),
       Outcome::Lowers},
      {"blocks, 1023-row and 1-row sources read in the second pass", second_pass_from({1023, 1}, true),
       Outcome::Lowers},
      // Running out of identifiers inside a pass keeps what the passes appended.
      {"views beyond the largest identifier", views_without_identifiers, Outcome::GraphError,
       "invalid graph: GEMM tensor ID overflow", true},
  });
}

// A 64-column F8F143 multiply on 4 tiles whose left blocks of 15 or 16 rows are reblocked from
// 10-row shards or blocks, quantised whole from shards of their own shape, or one of each. An accepted
// call must hand the requested input scale to `exact` whole-block quantisers, as their third word's
// byte, and to `reblocking` reblocking ones, as the signed six-bit field in bits 10-15 of their count
// word.
enum class Feed { ReblockedShards, ReblockedBlocks, ExactAndReblockedShards, ExactShards };

std::function<PlannerCall()> quantised(Feed feed, std::int8_t input_scale, std::int8_t weight_scale,
                                       std::size_t exact = 0, std::size_t reblocking = 0) {
  return [=] {
    std::vector<rowwise::RowShardPlacement> shards = three_shards();
    std::uint16_t rows = 30;
    if (feed == Feed::ExactAndReblockedShards) {
      shards = {shard(0, 0, 0, 16), shard(1, 1, 16, 10), shard(2, 2, 26, 6)};
      rows = 32;
    } else if (feed == Feed::ExactShards) {
      shards = {shard(0, 0, 0, 15), shard(1, 1, 15, 15)};
    }
    const BlockedGemmConfig config = config_of(rows, 64, 16, 4, GemmDataType::f8_f143(input_scale, weight_scale));
    PlannerCall call = call_on(parent_of(4, shards), [&](Schedule& parent) {
      if (feed != Feed::ReblockedBlocks) {
        return append_blocked_gemm_f16_with_a16_input(parent, shards, config);
      }
      std::vector<BlockPlacement> blocks;
      for (const rowwise::RowShardPlacement& input : shards) {
        blocks.push_back(input_block(input.tensor.value, input.tile, input.row_start, input.rows, 0,
                                     static_cast<std::uint16_t>(blocks.size())));
      }
      return append_blocked_gemm_f16_with_a16_blocks(parent, blocks, config);
    });
    if (call.result) {
      std::vector<int> exact_scales;
      std::vector<int> reblocking_scales;
      for (std::size_t phase = 0; phase < call.after.phases.size(); ++phase) {
        for (const SharedKernelCommand& command : commands_of(call.after, phase)) {
          const std::string& operation = command->specialization->operation;
          if (operation == "quantize_a16_to_a32_f143") {
            exact_scales.push_back(static_cast<std::int8_t>(command->arguments.at(2)));
          } else if (operation == "quantize_reblock_a16_to_a32_f143") {
            const auto field = static_cast<int>(command->arguments.at(2) >> 10 & 0x3F);
            reblocking_scales.push_back(field >= 32 ? field - 64 : field);
          }
        }
      }
      EXPECT_EQ(exact_scales, std::vector<int>(exact, input_scale));
      EXPECT_EQ(reblocking_scales, std::vector<int>(reblocking, input_scale));
    }
    return call;
  };
}

std::string outside_the_reblock_field(int scale) {
  return fmt::format("invalid graph: A16 reblocking input scale {} is outside the kernel's signed six-bit range",
                     scale);
}

TEST(F16InputGemmTest, AnInputScaleTheReblockingQuantiserCannotCarryIsRefusedBeforeAnyChange) {
  // Every product scale lies within -32..=31, so only the reblock's field refuses; blocks that are
  // each one input record of their shape take the scale's whole byte and need no field.
  expect_rule({
      {"rows, 40 with weight scale -20", quantised(Feed::ReblockedShards, 40, -20), Outcome::GraphError,
       outside_the_reblock_field(40)},
      {"rows, an exact block and a reblocked one, 40 with -20", quantised(Feed::ExactAndReblockedShards, 40, -20),
       Outcome::GraphError, outside_the_reblock_field(40)},
      {"rows, -33 with 20", quantised(Feed::ReblockedShards, -33, 20), Outcome::GraphError,
       outside_the_reblock_field(-33)},
      {"blocks, -33 with 20", quantised(Feed::ReblockedBlocks, -33, 20), Outcome::GraphError,
       outside_the_reblock_field(-33)},
      {"rows, 32 with -1", quantised(Feed::ReblockedShards, 32, -1), Outcome::GraphError,
       outside_the_reblock_field(32)},
      {"blocks, 32 with -1", quantised(Feed::ReblockedBlocks, 32, -1), Outcome::GraphError,
       outside_the_reblock_field(32)},
      {"rows, 127 with -100", quantised(Feed::ReblockedShards, 127, -100), Outcome::GraphError,
       outside_the_reblock_field(127)},
      {"blocks, 127 with -100", quantised(Feed::ReblockedBlocks, 127, -100), Outcome::GraphError,
       outside_the_reblock_field(127)},
      {"rows, -128 with 100", quantised(Feed::ReblockedShards, -128, 100), Outcome::GraphError,
       outside_the_reblock_field(-128)},
      {"blocks, -128 with 100", quantised(Feed::ReblockedBlocks, -128, 100), Outcome::GraphError,
       outside_the_reblock_field(-128)},
      {"rows, -32 with 0", quantised(Feed::ReblockedShards, -32, 0, 0, 4), Outcome::Lowers},
      {"blocks, -32 with 0", quantised(Feed::ReblockedBlocks, -32, 0, 0, 4), Outcome::Lowers},
      {"rows, 31 with 0", quantised(Feed::ReblockedShards, 31, 0, 0, 4), Outcome::Lowers},
      {"blocks, 31 with 0", quantised(Feed::ReblockedBlocks, 31, 0, 0, 4), Outcome::Lowers},
      {"rows, -4 with -7", quantised(Feed::ReblockedShards, -4, -7, 0, 4), Outcome::Lowers},
      {"blocks, -4 with -7", quantised(Feed::ReblockedBlocks, -4, -7, 0, 4), Outcome::Lowers},
      {"rows, an exact block and a reblocked one, -4 with -7", quantised(Feed::ExactAndReblockedShards, -4, -7, 1, 2),
       Outcome::Lowers},
      {"rows, exact blocks only, 40 with -20", quantised(Feed::ExactShards, 40, -20, 2, 0), Outcome::Lowers},
      {"rows, exact blocks only, -128 with 100", quantised(Feed::ExactShards, -128, 100, 2, 0), Outcome::Lowers},
  });
}

}  // namespace
}  // namespace trelm
