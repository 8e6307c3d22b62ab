// The attention planner: sizing and automatic blocking, placement, numbering
// and lifetimes, the key-batch phases with their kernel commands, and its
// errors.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/attention/attention_commands.h"
#include "compiler/attention/attention_sizing.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/memory_constraints.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "tests/planner_rule.h"

namespace trelm::attention {
namespace {

// Alias of the planner's live-forever marker. The placement test uses it to show that attention
// tensors end at a finite phase instead.
constexpr std::uint64_t FOREVER = LIVE_FOREVER;

// Builds a config in field order, with a default data window from 0xa0000 up to 0xe8000. Zero for
// query length or for either block-row count means the planner derives the value: case 1 below
// takes the full 128-row sequence, and case 2 picks 24-row blocks.
FlashAttentionConfig config_with(std::uint16_t batch_size, std::uint16_t query_sequence_length,
                                 std::uint16_t sequence_length, std::uint16_t hidden_size, std::uint16_t heads,
                                 std::uint16_t query_block_rows, std::uint16_t key_block_rows,
                                 std::uint16_t tile_count, std::uint32_t data_base = 0xa0000,
                                 std::uint32_t data_limit = 0xe8000) {
  return FlashAttentionConfig{batch_size,       query_sequence_length, sequence_length, hidden_size, heads,
                              query_block_rows, key_block_rows,        tile_count,      data_base,   data_limit};
}

// Wraps a message as a Graph-kind CompileError, so an expected error compares equal to the
// planner's in both kind and text.
CompileError graph(std::string message) {
  return CompileError(CompileError::Graph{std::move(message)});
}

// Memory-kind counterpart of graph().
CompileError memory(std::string message) {
  return CompileError(CompileError::Memory{std::move(message)});
}

// Builds an expected KernelCommand from raw numbers. Each input id is wrapped as a TensorId in
// order, and the key is wrapped in a shared value, so whole commands can be compared with the
// planner's.
KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<std::uint64_t> inputs,
                      std::vector<std::uint32_t> arguments, SpecializationKey key, CommandMetadata metadata) {
  std::vector<TensorId> input_ids;
  for (const std::uint64_t input : inputs) {
    input_ids.push_back(TensorId{input});
  }
  return KernelCommand{tile,
                       TensorId{output},
                       std::move(input_ids),
                       std::move(arguments),
                       make_shared_value<SpecializationKey>(std::move(key)),
                       std::move(metadata)};
}

// Fetches a phase that must be a compute phase, and reports the phase index when it is not. at()
// throws for an index past the schedule.
const Phase::Compute& compute_at(const FlashAttentionPlan& plan, std::size_t phase) {
  const Phase::Compute* compute = plan.schedule.phases.at(phase).as_compute();
  EXPECT_NE(compute, nullptr) << "phase " << phase;
  return *compute;
}

// Exchange counterpart of compute_at: it reports the phase index when the phase is not an
// exchange.
const Phase::Exchange& exchange_at(const FlashAttentionPlan& plan, std::size_t phase) {
  const Phase::Exchange* exchange = plan.schedule.phases.at(phase).as_exchange();
  EXPECT_NE(exchange, nullptr) << "phase " << phase;
  return *exchange;
}

// 729 = 16 × 45 + 9, so parts 0 to 8 hold 46 rows and parts 9 to 15 hold 45. Part 9 starts at 9 ×
// 46 = 414, and part 15 at 414 + 6 × 45 = 684. With more parts than rows (5 into 8), the tail
// parts are empty and start at the total.
TEST(AttentionSizing, BalancedPartitionPutsTheLargerPartsFirst) {
  struct Case {
    std::uint16_t total, parts, index;
    RowPartition expected;
  };
  for (const Case& c : {Case{729, 16, 0, {0, 46}}, Case{729, 16, 8, {368, 46}}, Case{729, 16, 9, {414, 45}},
                        Case{729, 16, 15, {684, 45}}, Case{128, 8, 7, {112, 16}}, Case{5, 8, 6, {5, 0}}}) {
    EXPECT_EQ(balanced_partition(c.total, c.parts, c.index), c.expected) << c.total << "/" << c.parts << "#" << c.index;
  }
}

TEST(AttentionSizing, QueryBlockingMinimisesRowsPerWorkerThenUnevennessThenBlocks) {
  // 128 (batch, head) pairs of 256 rows on 1472 tiles: at most 11 blocks, of 24 rows.
  EXPECT_EQ(select_query_block_rows(256, 128, 1472, 6), std::optional<std::uint16_t>(24));
  // Fewest rows per worker first: 3 uneven blocks of at most 5 rows beat 2 even blocks of 7.
  EXPECT_EQ(select_query_block_rows(14, 1, 3, 6), std::optional<std::uint16_t>(5));
  // Then even blockings: 3 blocks of 3 rows beat 2 uneven blocks of at most 5.
  EXPECT_EQ(select_query_block_rows(9, 1, 3, 6), std::optional<std::uint16_t>(3));
  // Then the fewest blocks: 2, 3 and 4 blocks of 12 rows all give one row per worker.
  EXPECT_EQ(select_query_block_rows(12, 1, 4, 6), std::optional<std::uint16_t>(6));
  // More (batch, head) pairs than tiles leave no valid blocking, which is reported as nullopt
  // rather than as a row count.
  EXPECT_EQ(select_query_block_rows(256, 1473, 1472, 6), std::nullopt);
}

// For a 2048-row head of dimension 64, 16 blocks of 128 rows cost 2048 + 512 = 2560 padded rows.
// 32 blocks of 64 rows cost 2048 + 768 = 2816. The cheaper 128-row blocking is what
// select_key_block_rows returns below.
TEST(AttentionSizing, KeyBlockCostCountsPaddedRowsAndOverheadPerBlockAndBatch) {
  EXPECT_EQ(key_block_schedule_cost(128, 128, 48), (KeyBlockCost{160, 1, 128}));
  // 2048 rows of dimension 64: 16 blocks of 128 rows, one pair per exchange.
  EXPECT_EQ(key_block_schedule_cost(2048, 128, 64), (KeyBlockCost{2048 + 32 * 16, 16, 128}));
  // 64-row blocks: two pairs per exchange, 16 batches of 32 blocks.
  EXPECT_EQ(key_block_schedule_cost(2048, 64, 64), (KeyBlockCost{2048 + 48 * 16, 32, 64}));
  EXPECT_EQ(select_key_block_rows(2048, 128, 64), 128U);
  EXPECT_EQ(select_key_block_rows(128, 128, 48), 128U);
}

// In these cases the limit never exceeds the first argument (100 stays 100), and it shrinks as the
// second argument grows. At 528 no row fits, which matches the planner's "one attention key row
// exceeds the exchange limit" for a single head of hidden size 528.
TEST(AttentionSizing, KeyRowLimitFollowsTheTransferLimit) {
  EXPECT_EQ(maximum_key_block_rows(256, 64), 128U);
  EXPECT_EQ(maximum_key_block_rows(100, 64), 100U);
  EXPECT_EQ(maximum_key_block_rows(256, 512), 16U);
  EXPECT_EQ(maximum_key_block_rows(256, 528), 0U);
  EXPECT_EQ(maximum_key_block_rows(256, 65536), 0U);
}

TEST(AttentionSizing, SizesBeyondThirtyTwoBitsAreErrors) {
  EXPECT_EQ(key_value_block_bytes(65535, 65535).error(), memory("attention matrix size overflow"));
  // 65536 × 32767 × 2 = 4294836224 still lies below 2^32, so this product is returned rather than
  // rejected.
  EXPECT_EQ(matrix_storage_bytes(65536, 32767), std::uint32_t{65536} * 32767 * 2);
  EXPECT_EQ(attention_scratch_bytes(65535, 65535, 16).error(), memory("attention score size overflow"));
  struct Case {
    std::uint16_t rows, head_dimension, padded, columns;
    const char* message;
  };
  // Each case makes a different buffer's byte count too large for 32 bits, and the Memory error
  // names that buffer.
  for (const Case& c : {Case{65535, 16, 65535, 16, "attention query size overflow"},
                        Case{65535, 20000, 16, 16, "attention accumulator size overflow"},
                        Case{65535, 2, 16, 65535, "attention score size overflow"},
                        Case{65535, 2, 16, 32767, "attention weights size overflow"}}) {
    EXPECT_EQ(attention_task_bytes(c.rows, c.head_dimension, c.padded, c.columns).error(), memory(c.message));
  }
  // The first and last fields are 16 rows × 48 columns × 2 bytes = 1536.
  EXPECT_EQ(*attention_task_bytes(16, 48, 48, 128), (AttentionTaskBytes{1536, 3200, 4096, 4224, 1536}));
}

TEST(AttentionPlan, WorkedExamplesSizeTasksBlocksAndKeyBatches) {
  struct Case {
    FlashAttentionConfig config;
    std::uint16_t head_dimension, padded, query_block_rows, key_block_rows, key_block_columns;
    std::size_t tasks, key_values;
    std::uint32_t matrix_size;
    std::size_t phases;
  };
  // Case 1: 768 / 16 gives a head dimension of 48, and 128 / 16 gives 8 tasks per head, so 128
  // tasks. One 128-row block per head gives 16 blocks, with matrices of 128 × 48 × 2 = 12288
  // bytes. The three phases are exchange, block compute and finalisation. Case 2: 8 × 16 = 128
  // pairs get 11 tasks each (1408). Each pair has two 128-row blocks (256 in all), spread over two
  // key batches, which gives 5 phases.
  const Case cases[] = {
      {config_with(1, 0, 128, 768, 16, 16, 0, 1472), 48, 48, 16, 128, 128, 128, 16, 12288, 3},
      {config_with(8, 0, 256, 1024, 16, 0, 0, 1472), 64, 64, 24, 128, 128, 1408, 256, 16384, 5},
      // The widest head: 16-row blocks whose pair fills the exchange window, one per key batch.
      {config_with(1, 0, 64, 512, 1, 0, 0, 16), 512, 512, 4, 16, 16, 16, 4, 16384, 9},
      // Requested rows beyond the lengths are clamped to them.
      {config_with(1, 0, 40, 64, 2, 100, 200, 16), 32, 32, 40, 40, 48, 2, 2, 3072, 3},
      // Uneven partitions keep the requested block rows as the effective ones.
      {config_with(1, 729, 729, 1152, 16, 48, 48, 1472), 72, 80, 48, 48, 48, 256, 256, 7680, 17},
  };
  // Case 3: 16 four-row tasks and four 16-row blocks of 16 × 512 × 2 bytes, one block per batch,
  // give 4 × 2 + 1 = 9 phases. Case 4: 40 rows round up to 48 key columns, so matrices take 48 ×
  // 32 × 2 = 3072 bytes. Case 5: 1152 / 16 = 72 pads to 80, and ceil(729 / 48) = 16 tasks and 16
  // blocks per head give 48 × 80 × 2 = 7680-byte matrices.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?}", c.config));
    const FlashAttentionPlan plan = *plan_flash_attention(c.config);
    EXPECT_EQ(plan.head_dimension, c.head_dimension);
    EXPECT_EQ(plan.padded_head_dimension, c.padded);
    EXPECT_EQ(plan.query_block_rows, c.query_block_rows);
    EXPECT_EQ(plan.key_block_rows, c.key_block_rows);
    EXPECT_EQ(plan.key_block_columns, c.key_block_columns);
    EXPECT_EQ(plan.tasks.size(), c.tasks);
    EXPECT_EQ(plan.key_values.size(), c.key_values);
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      EXPECT_EQ(block.matrix_size, c.matrix_size);
    }
    EXPECT_EQ(plan.schedule.phases.size(), c.phases);
    // Plans leave layouts empty, and task t sits on tile t, so tasks fill tiles from 0 in order.
    EXPECT_EQ(plan.schedule.tile_count, c.config.tile_count);
    EXPECT_TRUE(plan.schedule.layouts.empty());
    for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
      EXPECT_EQ(plan.tasks[t].tile, t);
    }
  }
}

TEST(AttentionPlan, RejectsConfigurationsWithThePlannersMessages) {
  // This single message covers every structural fault below: a zero dimension or tile count, heads
  // that do not divide the hidden size (64 / 3), an empty data window, a base of 0xa0004, and
  // query lengths of 1 or 5. A query length of 6 is accepted at the end.
  const std::string invalid = "flash attention requires non-zero dimensions, integral heads, and aligned memory";
  struct Case {
    FlashAttentionConfig config;
    CompileError error;
  };
  const Case cases[] = {
      {config_with(0, 0, 128, 64, 1, 0, 0, 16), graph(invalid)},
      {config_with(1, 0, 0, 64, 1, 0, 0, 16), graph(invalid)},
      {config_with(1, 0, 128, 0, 1, 0, 0, 16), graph(invalid)},
      {config_with(1, 0, 128, 64, 0, 0, 0, 16), graph(invalid)},
      {config_with(1, 0, 128, 64, 1, 0, 0, 0), graph(invalid)},
      {config_with(1, 1, 128, 64, 1, 0, 0, 16), graph(invalid)},
      {config_with(1, 5, 128, 64, 1, 0, 0, 16), graph(invalid)},
      {config_with(1, 0, 128, 64, 3, 0, 0, 16), graph(invalid)},
      {config_with(1, 0, 128, 64, 1, 0, 0, 16, 0xa0000, 0xa0000), graph(invalid)},
      {config_with(1, 0, 128, 64, 1, 0, 0, 16, 0xa0004, 0xe8000), graph(invalid)},
      {config_with(1, 0, 128, 48, 16, 0, 0, 16), graph("FP16 attention finalization requires an even head dimension")},
      {config_with(2, 0, 128, 64, 16, 0, 0, 16), graph("attention needs at least 32 tiles, one for each batch/head")},
      {config_with(1, 0, 128, 64, 16, 1, 0, 1472),
       graph("attention needs 2048 query tasks but only 1472 tiles are available; increase query_block_rows")},
      {config_with(1, 0, 64, 528, 1, 0, 0, 16), graph("one attention key row exceeds the exchange limit")},
      // A head dimension whose rounding to 16 leaves 16 bits.
      {config_with(1, 0, 64, 65522, 1, 0, 0, 16), graph("one attention key row exceeds the exchange limit")},
      {config_with(1, 0, 256, 1024, 16, 16, 160, 1472),
       graph("attention key blocks may contain at most 128 rows for head dimension 64")},
      // 187-row tasks against requested 128-row key blocks: 47872 score bytes.
      {config_with(8, 0, 2048, 1024, 16, 0, 128, 1472),
       memory("attention score block for tile 0 exceeds interleaved SRAM")},
      {config_with(1, 0, 64, 64, 1, 64, 64, 1, 0xa0000, 0xa8000),
       memory("attention data exhausts tile 0: 0xae400 exceeds 0xa8000")},
      // Both task tiles overflow; the lowest is named.
      {config_with(1, 0, 64, 64, 1, 32, 64, 4, 0xa0000, 0xa5000),
       memory("attention data exhausts tile 0: 0xa9200 exceeds 0xa5000")},
  };
  // The cases cover, in order: 48 / 16 = 3, an odd head dimension; 2 × 16 = 32 pairs on 16 tiles;
  // and 1-row blocks giving 16 × 128 = 2048 tasks. One 64-row task needs 0xe400 bytes, so base
  // 0xa0000 reaches 0xae400, past the 0xa8000 limit. With 32-row tasks on 4 tiles, tile 0 ends at
  // 0xa9200.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?}", c.config));
    const auto plan = plan_flash_attention(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
  // With every other field a valid case, a query length of 6 plans where 1 and 5 do not.
  EXPECT_TRUE(plan_flash_attention(config_with(1, 6, 128, 64, 1, 0, 0, 16)).has_value());
}

// 0xFFFFFFFC aligned up to 8 would pass 2^32, so the allocation fails. 0xFFFFFFEC aligns to
// 0xFFFFFFF0, its 15 bytes end at 0xFFFFFFFF, and the cursor advances to that end.
TEST(AttentionPlan, CursorOverflowIsAnAllocationError) {
  // Windows end within data memory, so only the allocator itself meets the end of 32 bits.
  std::uint32_t cursor = 0xFFFFFFFC;
  EXPECT_FALSE(allocate(cursor, 1, 8).has_value());
  cursor = 0xFFFFFFEC;
  EXPECT_EQ(*allocate(cursor, 15, 8), 0xFFFFFFF0U);
  EXPECT_EQ(cursor, 0xFFFFFFFFU);
}

TEST(AttentionPlan, StandaloneDataMayNotMeetScoreBuffers) {
  // One 64-row task and its key/value block: 0xe400 bytes from the data base.
  struct Case {
    std::uint32_t data_base;
    const char* message;  // none when the plan stands
  };
  // 0x7fc00 + 0xe400 = 0x8e000 crosses the score block at 0x80000, so it is refused. 0x71c00 +
  // 0xe400 = 0x80000 ends exactly where the score block starts and is accepted, since both ranges
  // are half-open. 0x58000 ends well below it.
  const Case cases[] = {
      {0x7fc00, "attention data [0x7fc00, 0x8e000) on tile 0 meets its score block [0x80000, 0x82000)"},
      {0x71c00, nullptr},
      {0x58000, nullptr},
  };
  for (const Case& c : cases) {
    const FlashAttentionConfig config = config_with(1, 0, 64, 64, 1, 64, 64, 1, c.data_base, 0xe8000);
    const auto plan = plan_flash_attention(config);
    if (c.message == nullptr) {
      EXPECT_TRUE(plan.has_value()) << c.data_base;
    } else {
      ASSERT_FALSE(plan.has_value()) << c.data_base;
      EXPECT_EQ(plan.error(), memory(c.message));
    }
    // A composition re-addresses every tensor, so its plan keeps the provisional addresses.
    EXPECT_TRUE(plan_flash_attention_for_relocation(config).has_value()) << c.data_base;
  }
}

// Two heads of 48 rows, two 24-row tasks per head, three 16-row key blocks per head on 8 tiles.
FlashAttentionPlan small_plan() {
  // Hidden 64 over 2 heads gives a head dimension of 32. Tensor ids, addresses and commands in the
  // tests below all derive from this plan.
  return *plan_flash_attention(config_with(1, 0, 48, 64, 2, 24, 16, 8));
}

TEST(AttentionPlan, NumbersTensorsAndPlacesThemWithBumpCursors) {
  const FlashAttentionPlan plan = small_plan();
  ASSERT_EQ(plan.tasks.size(), 4U);
  ASSERT_EQ(plan.key_values.size(), 6U);
  // The query takes 24 × 32 × 2 = 0x600 bytes at the data base. The next tensor takes 3264 bytes,
  // up to 0xa12c0. The score tensor sits at 0x80000, outside the data window. The output ends at
  // 0xa1c80, where the key and value blocks begin. Each task takes five consecutive ids, so task
  // 3's query is 15.
  const AttentionTaskPlacement first_task{0, 0, 0, 24, 0,       TensorId{0}, TensorId{1}, TensorId{2},
                                          TensorId{3}, TensorId{4}, 0xa0000, 0xa0600, 0x80000, 0xa12c0, 0xa1680};
  EXPECT_EQ(plan.tasks[0], first_task);
  EXPECT_EQ(plan.tasks[3].query, TensorId{15});
  EXPECT_EQ(plan.tasks[3].query_row_start, 24U);
  // A head's blocks go to its own task tiles in turn, after the task data.
  const std::vector<AttentionKeyValuePlacement> head_zero = {
      {0, 0, 0, 16, 0, TensorId{20}, TensorId{21}, 0xa1c80, 0xa2080, 1024},
      {0, 0, 16, 16, 1, TensorId{22}, TensorId{23}, 0xa1c80, 0xa2080, 1024},
      {0, 0, 32, 16, 0, TensorId{24}, TensorId{25}, 0xa2480, 0xa2880, 1024},
  };
  // Head 0's blocks alternate between its task tiles 0 and 1. The second block on tile 0 bumps to
  // 0xa2480, right after the first block's value. Each matrix takes 16 × 32 × 2 = 1024 bytes, and
  // a value sits 0x400 after its key.
  EXPECT_EQ(std::vector(plan.key_values.begin(), plan.key_values.begin() + 3), head_zero);
  EXPECT_EQ(plan.key_values[5].tile, 2U);
  EXPECT_EQ(plan.key_values[5].value_tensor, TensorId{31});

  // Peak is each tile's cursor end minus the data base. Tile 0 ends at 0xa2c80 after two blocks,
  // and tile 1 at 0xa2480 after one. The score block at 0x80000 adds nothing, and tiles 4 to 7
  // hold nothing and are absent.
  const std::map<std::uint16_t, std::uint32_t> peak{{0, 0x2c80}, {1, 0x2480}, {2, 0x2c80}, {3, 0x2480}};
  EXPECT_EQ(plan.schedule.peak_sram, peak);

  // One home per tensor, tasks then blocks, alive for the 3 phases; outputs only in the last.
  const auto& allocations = plan.schedule.allocations;
  ASSERT_EQ(allocations.size(), 32U);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    EXPECT_EQ(allocations[i].tensor, TensorId{i});
    EXPECT_TRUE(allocations[i].kind.is_home());
    // Only each task's fifth tensor (id % 5 == 4) is an output. It becomes live at phase 2, the
    // finalisation phase, while every other tensor lives from phase 0.
    const bool output = i < 20 && i % 5 == 4;
    EXPECT_EQ(allocations[i].live_from, output ? 2U : 0U) << i;
    EXPECT_EQ(allocations[i].live_until, 3U) << i;
  }
  // These records repeat the placements above as allocations: tensor, tile, address, size, first
  // and end phase, and kind.
  EXPECT_EQ(allocations[1], (Allocation{TensorId{1}, 0, 0xa0600, 3264, 0, 3, AllocationKind::home()}));
  EXPECT_EQ(allocations[2], (Allocation{TensorId{2}, 0, 0x80000, 1536, 0, 3, AllocationKind::home()}));
  EXPECT_EQ(allocations[4], (Allocation{TensorId{4}, 0, 0xa1680, 1536, 2, 3, AllocationKind::home()}));
  EXPECT_EQ(allocations[31], (Allocation{TensorId{31}, 2, 0xa2880, 1024, 0, 3, AllocationKind::home()}));
  EXPECT_NE(allocations[0].live_until, FOREVER);
}

TEST(AttentionPlan, SingleTaskHeadsSpreadTheirBlocksOverAllTiles) {
  // Two single-task heads of four 16-row blocks each on 6 tiles.
  const FlashAttentionPlan plan = *plan_flash_attention(config_with(1, 0, 64, 64, 2, 64, 16, 6));
  std::vector<std::uint16_t> owners;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    owners.push_back(block.tile);
  }
  // With one task per head, blocks go round-robin over all six tiles. The counter carries from
  // head 0 into head 1, so head 1's last two blocks return to tiles 0 and 1.
  EXPECT_EQ(owners, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 0, 1}));
}

TEST(AttentionCommands, KeyBatchStagesRemoteBlocksSideBySide) {
  const FlashAttentionPlan plan = small_plan();
  ASSERT_EQ(plan.schedule.phases.size(), 3U);
  // Key block k of a batch lands at 0x50000 + k x 2048, its value block 1024 bytes later.
  const auto transfer = [](std::uint16_t source, std::uint16_t destination, std::uint64_t tensor,
                           std::uint32_t staging) { return Transfer{source, destination, TensorId{tensor}, 1024, staging}; };
  const std::vector<Transfer> expected = {
      transfer(0, 1, 20, 0x50000), transfer(0, 1, 21, 0x50400), transfer(2, 3, 26, 0x50000),
      transfer(2, 3, 27, 0x50400), transfer(1, 0, 22, 0x50800), transfer(1, 0, 23, 0x50c00),
      transfer(3, 2, 28, 0x50800), transfer(3, 2, 29, 0x50c00), transfer(0, 1, 24, 0x51000),
      transfer(0, 1, 25, 0x51400), transfer(2, 3, 30, 0x51000), transfer(2, 3, 31, 0x51400),
  };
  // Each block goes from its owner tile to the head's other task tile. It is staged in the slot
  // for its index within the head, so the receiver's own block leaves that slot empty: tile 0
  // receives block 1 at 0x50800. Transfers are ordered by block index, then by head.
  EXPECT_EQ(exchange_at(plan, 0).transfers, expected);
}

TEST(AttentionCommands, BlockAndFinalisationCommandsFollowTheKernelContract) {
  const FlashAttentionPlan plan = small_plan();
  const Phase::Compute& blocks = compute_at(plan, 1);
  EXPECT_EQ(blocks.op, OpId{1});
  // 3 key blocks × 4 tasks × 4 kernels: QK, softmax, PV and merge.
  ASSERT_EQ(blocks.commands.size(), 3U * 4U * 4U);

  // Tile 0 writes the score buffer (tensor 2) from its query (tensor 0) and head 0's first key
  // block (tensor 20).
  const KernelCommand scores = command(
      0, 2, {0, 20}, {},
      {"attention_qk_init_large_rows", {24, 32, 16}, 6, "attention-qk-batch-0-head-0-queries-0-24-keys-0-16", 8,
       KernelAbi::pace_with_left_access_tail(768, 1536, 1024, 16, false)},
      CommandMetadata({{"label", "FlashAttention QK AMP"}, {"batch", "0"}, {"head", "0"}, {"query_rows", "24"},
                   {"key_rows", "16"}}));
  const auto task_entries = [](const char* label) {
    return CommandMetadata({{"label", label},
                        {"batch", "0"},
                        {"head", "0"},
                        {"sequence_length", "48"},
                        {"head_dimension", "32"},
                        {"query_row_start", "0"},
                        {"query_rows", "24"},
                        {"key_row_start", "0"},
                        {"key_rows", "16"},
                        {"causal", "false"}});
  };
  // Softmax reads the score buffer as both its inputs and writes the weights into tensor 3.
  const KernelCommand softmax =
      command(0, 3, {2, 2}, {},
              {"attention_softmax_large_query_large_key_f16", {24, 16}, 6,
               "attention-softmax-batch-0-head-0-queries-0-24-keys-0-16", 8, KernelAbi::generic()},
              task_entries("FlashAttention block softmax"));
  // PV writes its product back into tensor 2, reusing the score buffer, from the weights (3) and
  // the value block (21).
  const KernelCommand weighted = command(
      0, 2, {3, 21}, {},
      {"attention_pv_init_large_rows", {24, 16, 32}, 6, "attention-pv-batch-0-head-0", 8,
       KernelAbi::pace_with_left_access_tail(1536, 768, 1024, 16, false)},
      task_entries("FlashAttention PV AMP"));
  // Merge folds tensors 2 and 3 into the accumulator (tensor 1). Block 0 uses the "initial"
  // variant.
  const KernelCommand merge = command(0, 1, {2, 3}, {},
                                      {"attention_merge_large_query_initial_block_f16", {24, 32}, 6,
                                       "attention-merge-batch-0-head-0", 8, KernelAbi::generic()},
                                      task_entries("FlashAttention FP32 block merge"));
  EXPECT_EQ(*blocks.commands[0], scores);
  EXPECT_EQ(*blocks.commands[1], softmax);
  EXPECT_EQ(*blocks.commands[2], weighted);
  EXPECT_EQ(*blocks.commands[3], merge);

  // Grouped by key block, then task: the second task's QK of block 0, then the merges of later blocks.
  EXPECT_EQ(blocks.commands[4]->tile, 1U);
  // Each key block issues 16 commands, so blocks 1 and 2 start at indices 16 and 32. Offset 3 is
  // the first task's merge, which is "middle" for block 1 and "final" for the last block.
  EXPECT_EQ(blocks.commands[4]->specialization->role, "attention-qk-batch-0-head-0-queries-24-48-keys-0-16");
  EXPECT_EQ(blocks.commands[16 + 3]->specialization->operation, "attention_merge_large_query_middle_block_f16");
  EXPECT_EQ(blocks.commands[32 + 3]->specialization->operation, "attention_merge_large_query_final_block_f16");

  const Phase::Compute& finalisation = compute_at(plan, 2);
  EXPECT_EQ(finalisation.op, OpId{2});
  ASSERT_EQ(finalisation.commands.size(), 4U);
  // Finalisation issues one command per task. Task 3 on tile 3 reads its accumulator (16) and
  // query (15) and writes its output (19).
  const KernelCommand convert =
      command(3, 19, {16, 15}, {384},
              {"attention_f32_to_f16", {24, 32}, 6, "batch-0-head-1-queries-24-48", 8, KernelAbi::generic()},
              CommandMetadata({{"label", "Attention FP16 output"},
                           {"batch", "0"},
                           {"head", "1"},
                           {"query_row_start", "24"},
                           {"query_rows", "24"}}));
  EXPECT_EQ(*finalisation.commands[3], convert);
}

TEST(AttentionCommands, SizeWordsAndMergeRolesFollowThePlannedRows) {
  // 729 rows in 48-row blocks: 46-row parts are large, 45-row parts small; 16 key blocks per head.
  const FlashAttentionPlan plan = *plan_flash_attention(config_with(1, 729, 729, 1152, 16, 48, 48, 1472));
  std::set<std::string> merges;
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      const std::string& operation = command->specialization->operation;
      // A command without a query_rows entry counts as not large.
      const bool large_query = command->metadata.find("query_rows") != command->metadata.end() &&
                               command->metadata.find("query_rows")->second == "46";
      if (operation.starts_with("attention_qk_init_") || operation.starts_with("attention_pv_init_")) {
        EXPECT_EQ(operation.find("_large_rows") != std::string::npos, large_query) << operation;
      }
      if (operation.starts_with("attention_merge_")) {
        merges.insert(operation);
      }
    }
  }
  // Both the large and small query variants appear in all three positions: initial, middle and
  // final.
  EXPECT_EQ(merges, (std::set<std::string>{
                        "attention_merge_large_query_final_block_f16", "attention_merge_large_query_initial_block_f16",
                        "attention_merge_large_query_middle_block_f16", "attention_merge_small_query_final_block_f16",
                        "attention_merge_small_query_initial_block_f16",
                        "attention_merge_small_query_middle_block_f16"}));
  // A single key block per head merges as "single".
  const FlashAttentionPlan single = *plan_flash_attention(config_with(1, 0, 16, 32, 1, 16, 0, 1));
  EXPECT_EQ(compute_at(single, 1).commands[3]->specialization->operation,
            "attention_merge_large_query_single_block_f16");
}

TEST(AttentionCommands, EveryKeyBatchHasAnExchangePhaseEvenWithoutTransfers) {
  // One tile owns every block; 16-row blocks of dimension 512 travel one pair per batch.
  const FlashAttentionPlan plan = *plan_flash_attention(config_with(1, 0, 32, 512, 1, 0, 16, 1));
  ASSERT_EQ(plan.schedule.phases.size(), 5U);
  for (const std::size_t phase : {0U, 2U}) {
    EXPECT_TRUE(exchange_at(plan, phase).transfers.empty());
  }
  EXPECT_EQ(compute_at(plan, 3).op, OpId{3});
  EXPECT_EQ(compute_at(plan, 4).op, OpId{4});
}

TEST(AttentionCommands, StagedPairsOfOneBatchStayInsideTheWindowAndApart) {
  for (const FlashAttentionConfig& config :
       {config_with(1, 0, 1024, 1152, 16, 0, 92, 1472), config_with(1, 12, 729, 1152, 16, 12, 13, 1472),
        config_with(2, 48, 96, 1152, 16, 24, 32, 1472)}) {
    SCOPED_TRACE(fmt::format("{:?}", config));
    const FlashAttentionPlan plan = *plan_flash_attention(config);
    std::size_t transfers = 0;
    for (const Phase& phase : plan.schedule.phases) {
      const Phase::Exchange* exchange = phase.as_exchange();
      if (exchange == nullptr) {
        continue;
      }
      // Per destination tile, the staged ranges must be disjoint.
      std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> staged;
      for (const Transfer& transfer : exchange->transfers) {
        ++transfers;
        ASSERT_TRUE(transfer.staging_address.has_value());
        EXPECT_LE(transfer.bytes, MAX_TRANSFER_BYTES);
        EXPECT_GE(*transfer.staging_address, 0x50000U);
        EXPECT_LE(*transfer.staging_address + transfer.bytes, 0x58000U);
        for (const auto& [start, end] : staged[transfer.destination_tile]) {
          EXPECT_TRUE(*transfer.staging_address >= end || *transfer.staging_address + transfer.bytes <= start);
        }
        staged[transfer.destination_tile].emplace_back(*transfer.staging_address,
                                                       *transfer.staging_address + transfer.bytes);
      }
    }
    // Requires at least one transfer, so the checks above are not passed vacuously.
    EXPECT_GT(transfers, 0U);
  }
}

TEST(AttentionCommands, PlansValidateAndResolveTheirKernelMemory) {
  // No two live allocations of a tile overlap, every kernel operand resolves to a staged copy or a
  // home, and the matrix kernels' outputs (the score buffers) lie in the interleaved region.
  for (const FlashAttentionConfig& config :
       {config_with(1, 0, 48, 64, 2, 24, 16, 8), config_with(2, 48, 96, 1152, 16, 24, 32, 1472),
        config_with(1, 0, 32, 512, 1, 0, 16, 1)}) {
    SCOPED_TRACE(fmt::format("{:?}", config));
    const FlashAttentionPlan plan = *plan_flash_attention(config);
    const auto valid = validate_allocations(plan.schedule);
    EXPECT_TRUE(valid.has_value()) << fmt::format("{}", valid.error());
    // Lowers with the k840 exchange topology before resolving kernel memory constraints.
    const auto programs = lower_tile_programs(plan.schedule, exchange::Topology::k840());
    ASSERT_TRUE(programs.has_value()) << fmt::format("{}", programs.error());
    const auto resolved = resolve_memory_constraints(plan.schedule, *programs);
    ASSERT_TRUE(resolved.has_value()) << fmt::format("{}", resolved.error());
    // Both lists must be non-empty, so the region check below inspects real operands.
    EXPECT_FALSE(resolved->accesses.empty());
    ASSERT_FALSE(resolved->classes.empty());
    for (const ResolvedMemoryClassConstraint& constraint : resolved->classes) {
      EXPECT_GE(constraint.operand.address, TRELM21_INTERLEAVED_MEMORY_BASE);
      EXPECT_LE(std::uint64_t{constraint.operand.address} + constraint.operand.bytes, TRELM21_INTERLEAVED_MEMORY_LIMIT);
    }
  }
}

// A data window for one 64-row task, with whether both planners refuse it with a Memory error; an
// accepted window must give a plan that validates and lowers.
struct WindowCase {
  std::uint32_t data_base, data_limit;
  bool rejected;
};

// Runs both the standalone and the relocation planner on the same window, and requires the same
// outcome from each. Only the error's kind is checked, not its text.
void expect_window_outcomes(std::span<const WindowCase> cases) {
  for (const WindowCase& c : cases) {
    const FlashAttentionConfig config = config_with(1, 0, 64, 64, 1, 64, 64, 1, c.data_base, c.data_limit);
    SCOPED_TRACE(fmt::format("{:?}", config));
    for (const auto& plan : {plan_flash_attention(config), plan_flash_attention_for_relocation(config)}) {
      if (c.rejected) {
        ASSERT_FALSE(plan.has_value());
        EXPECT_TRUE(plan.error().is_memory());
      } else {
        ASSERT_TRUE(plan.has_value()) << fmt::format("{}", plan.error());
        EXPECT_TRUE(testing::validates_and_lowers(plan->schedule));
      }
    }
  }
}

TEST(AttentionPlan, DataWindowsOverlappingTheExchangeWindowAreMemoryErrors) {
  // One 64-row task and its key/value block: 0xe400 bytes from the data base.
  const WindowCase cases[] = {
      {0x50000, 0x60000, true},
      {0x40000, 0x50008, true},  // the data itself ends below the window
      {0x57ff8, 0xe8000, true},
      {0x58000, 0xe8000, false},
      {0x40000, 0x50000, false},
  };
  expect_window_outcomes(cases);
}

TEST(AttentionPlan, DataWindowsBeyondDataMemoryAreMemoryErrors) {
  // A limit 8 bytes past 0xe8000 is refused. 0xd9000 + 0xe400 = 0xe7400 fits below 0xe8000 and is
  // accepted.
  const WindowCase cases[] = {
      {0xa0000, 0xe8008, true},
      {0xe8000, 0x100000, true},
      {0xFFFFFD78, 0xFFFFFFFF, true},  // a cursor there would also wrap
      {0xd9000, 0xe8000, false},
  };
  expect_window_outcomes(cases);
}

TEST(AttentionPlan, AutomaticKeyBlocksKeepTheLargestScoreBlockInTheInterleavedRegion) {
  struct Case {
    FlashAttentionConfig config;
    bool plans;  // else no key block keeps the score block in the region
  };
  // Case 1: 8 × 16 = 128 pairs on 1472 tiles get 11 tasks each, and ceil(2048 / 11) = 187 rows per
  // task.
  const Case cases[] = {
      // 187-row tasks: key blocks of at most 80 rows.
      {config_with(8, 0, 2048, 1024, 16, 0, 0, 1472), true},
      // One 256-row task: the cheapest 128-row blocks would need 65536 score bytes.
      {config_with(1, 0, 256, 64, 1, 0, 0, 1), true},
      // 600 query rows of a 64-column head exceed the region whatever the key blocks.
      {config_with(1, 0, 600, 64, 1, 0, 0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?}", c.config));
    const auto plan = plan_flash_attention(c.config);
    if (!c.plans) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), memory("attention score block for tile 0 exceeds interleaved SRAM"));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << fmt::format("{}", plan.error());
    for (const Allocation& allocation : plan->schedule.allocations) {
      // Allocations that start at the interleaved base must fit within the region's size.
      if (allocation.address == TRELM21_INTERLEAVED_MEMORY_BASE) {
        EXPECT_LE(allocation.size, TRELM21_INTERLEAVED_MEMORY_LIMIT - TRELM21_INTERLEAVED_MEMORY_BASE);
      }
    }
    EXPECT_TRUE(testing::validates_and_lowers(plan->schedule));
  }
}

}  // namespace
}  // namespace trelm::attention
