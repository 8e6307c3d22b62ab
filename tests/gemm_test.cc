// The blocked multiply: data types, row-block choice, the planner's validation,
// placement and phases, the FP8 weight-scale patch and the reblock packers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/f8_weight_scales.h"
#include "compiler/gemm/gemm_data_type.h"
#include "compiler/gemm/gemm_row_block.h"
#include "compiler/gemm/reblock_packing.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/memory_constraints.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;
using testing::result_text;

// Builds a planner configuration from the seven sizes in argument order, using the default window
// 0xA0000 to 0xE8000. Unless told otherwise it is F16 and keeps profile metadata.
// WindowsPastDataMemoryAreRefused shows this same window still planning when it ends exactly at
// 0xE8000.
BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t columns,
                         std::uint16_t block_dimension, std::uint16_t inner_block_dimension,
                         std::uint16_t row_block_dimension, std::uint16_t tile_count,
                         GemmDataType data_type = GemmDataType::f16(), bool retain_profile_metadata = true) {
  return BlockedGemmConfig{rows,
                           inner_dimension,
                           columns,
                           block_dimension,
                           inner_block_dimension,
                           row_block_dimension,
                           tile_count,
                           0xA0000,
                           0xE8000,
                           data_type,
                           retain_profile_metadata};
}

// Takes the configuration by value, so the caller's copy keeps its window. Only the two bounds
// change; every size and the data type stay.
BlockedGemmConfig with_window(BlockedGemmConfig gemm, std::uint32_t data_base, std::uint32_t data_limit) {
  gemm.data_base = data_base;
  gemm.data_limit = data_limit;
  return gemm;
}

// Planning must succeed here. On failure a non-fatal expectation records the error text and a
// default-constructed plan is returned, so the test runs on and its later checks fail against
// empty placements and phases.
BlockedGemmPlan plan(const BlockedGemmConfig& gemm) {
  Result<BlockedGemmPlan> result = plan_blocked_gemm(gemm);
  EXPECT_TRUE(result.has_value()) << result_text(result);
  return result ? std::move(*result) : BlockedGemmPlan{};
}

// Exchange phases give an empty list. The pointers are borrowed from the phase's shared commands
// and stay valid only while the schedule that owns them lives.
std::vector<const KernelCommand*> commands_of(const Phase& phase) {
  std::vector<const KernelCommand*> commands;
  if (const Phase::Compute* compute = phase.as_compute()) {
    for (const SharedKernelCommand& command : compute->commands) {
      commands.push_back(command.get());
    }
  }
  return commands;
}

// Flattens every compute phase's commands in phase order, then in command order within each phase.
// Tests that count or filter by operation rely on this order.
std::vector<const KernelCommand*> all_commands(const Schedule& schedule) {
  std::vector<const KernelCommand*> commands;
  for (const Phase& phase : schedule.phases) {
    for (const KernelCommand* command : commands_of(phase)) {
      commands.push_back(command);
    }
  }
  return commands;
}

// Requires every command to carry a specialization, since it is dereferenced without a check.
const std::string& operation_of(const KernelCommand& command) { return command.specialization->operation; }

// Data types

TEST(GemmDataType, PropertiesFollowTheVariant) {
  // One row of expected properties per data type. Sizes are in bytes, and the scales are the
  // signed exponents as given to the factory.
  struct Case {
    GemmDataType type;
    std::uint32_t input, weight, output, tail;
    bool expands;
    std::optional<std::int8_t> input_scale;
    std::int8_t weight_scale;
    std::optional<std::int16_t> product_scale;
    std::string init_large_rows;
    std::string debug_form;
  };
  // The -128 pair shows the product scale held in 16 bits: -128 + -128 = -256 reaches the accessor
  // unwrapped. The planner later refuses sums outside -32..31.
  const std::vector<Case> cases = {
      {GemmDataType::f16(), 2, 2, 2, 16, false, std::nullopt, 0, std::nullopt, "gemm_f16_init_large_rows", "F16"},
      {GemmDataType::f16_f8_weights(-7), 2, 1, 2, 16, true, std::nullopt, -7, std::nullopt,
       "gemm_f16_f8w_init_large_rows", "F16F8Weights { scale: -7 }"},
      // The scales widen before they add: -20 + -20 is -40, which the planner then rejects.
      {GemmDataType::f8_f143(-20, -20), 1, 1, 2, 16, false, std::int8_t{-20}, -20, std::int16_t{-40},
       "gemm_f8_init_large_rows", "F8F143 { input_scale: -20, weight_scale: -20 }"},
      {GemmDataType::f8_f143(-128, -128), 1, 1, 2, 16, false, std::int8_t{-128}, -128, std::int16_t{-256},
       "gemm_f8_init_large_rows", "F8F143 { input_scale: -128, weight_scale: -128 }"},
      {GemmDataType::f32(), 4, 4, 4, 32, false, std::nullopt, 0, std::nullopt, "gemm_f32_init_large_rows", "F32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug_form);
    EXPECT_EQ(c.type.input_element_bytes(), c.input);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight);
    EXPECT_EQ(c.type.output_element_bytes(), c.output);
    // element_bytes reports the output size, not the input size: F8F143 reads 1-byte operands but
    // still reports 2.
    EXPECT_EQ(c.type.element_bytes(), c.output);
    // The left access tail is 16 bytes for each type with 2-byte output and 32 for F32.
    EXPECT_EQ(c.type.left_access_tail_bytes(), c.tail);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.input_scale(), c.input_scale);
    EXPECT_EQ(c.type.weight_scale(), c.weight_scale);
    EXPECT_EQ(c.type.product_scale(), c.product_scale);
    // The first flag picks init over accumulate and the second picks small over large rows, as the
    // three F16 calls below spell out. Only the init, large-row name is compared for every type.
    EXPECT_EQ(c.type.kernel_operation(true, false), c.init_large_rows);
    // The debug format names the variant and, for the FP8 variants, their scales.
    EXPECT_EQ(fmt::format("{:?}", c.type), c.debug_form);
  }
  const GemmDataType f16 = GemmDataType::f16();
  EXPECT_EQ(f16.kernel_operation(true, true), "gemm_f16_init_small_rows");
  EXPECT_EQ(f16.kernel_operation(false, true), "gemm_f16_accumulate_small_rows");
  EXPECT_EQ(f16.kernel_operation(false, false), "gemm_f16_accumulate_large_rows");
}

// Row-block choice

TEST(GemmRowBlock, WorkedCandidatesCostsAndChoices) {
  // Each candidate is ceil(100 / k) for k = 8 down to 1 shards. k = 9 would give balanced shards
  // of 11 or 12 rows, and 11 is below the 12-row minimum, so 12 is absent.
  EXPECT_EQ(gemm_row_block_candidates(100, 32, 64, 64, 4),
            (std::vector<std::uint16_t>{13, 15, 17, 20, 25, 34, 50, 100}));
  // Both costs agree with (waves x row block, waves, inner term). 13 rows make 8 shards of one
  // 64-column block: 8 blocks on 4 tiles is 2 waves, and 2 x 13 = 26. 25 rows make 4 blocks in 1
  // wave, so 25.
  EXPECT_EQ(gemm_row_block_cost_components(100, 13, 0, 64, 64, 4), (GemmRowBlockCost{26, 2, 0}));
  EXPECT_EQ(gemm_row_block_cost_components(100, 25, 0, 64, 64, 4), (GemmRowBlockCost{25, 1, 0}));
  // 25 beats 13 because one wave gives the lower first term. Under the same reading 34, 50 and 100
  // also run in one wave but carry more rows into it.
  EXPECT_EQ(choose_gemm_row_block(100, 32, 64, 64, 4), 25);
  // Inner work: 18 units x 4 x 2 blocks over 4 x 5 tile units, rounded up.
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 18, 64, 64, 4), (GemmRowBlockCost{8 + 50, 1, 2}));

  const GemmDataType f16 = GemmDataType::f16();
  // For 1458 rows the smallest candidate is 13, while the free choice is 54: 1458 = 54 x 27, so 54
  // gives 27 equal shards.
  EXPECT_EQ(gemm_row_block_candidates_for(1458, 64, 3456, 64, 1472, f16).front(), 13);
  EXPECT_EQ(choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, f16), 54);
  // A cap of 35 rows rules out 54, and the chooser settles on 27, which splits 1458 into 54 equal
  // shards.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, f16, 35), 27);

  const GemmDataType f8_weights = GemmDataType::f16_f8_weights(0);
  // The shape variant is given the expanded-weight type. Changing the second and third sizes from
  // 1152 and 64 to 4352 and 128 moves the choice from 13 to 19.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, f8_weights), 13);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, 1472, f8_weights), 19);
}

TEST(GemmRowBlock, NothingFitsGivesNothing) {
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, 1472), std::nullopt);  // 65 columns in 64-column blocks
  EXPECT_EQ(choose_gemm_row_block(11, 32, 64, 64, 4), std::nullopt);     // fewer than 12 rows
  // Zero tiles leaves no choice.
  EXPECT_EQ(choose_gemm_row_block(24, 32, 64, 64, 0), std::nullopt);
  // With a cap of 12, 100 rows need at least ceil(100 / 12) = 9 shards, and 9 balanced shards
  // include ones of 11 rows. So no candidate survives.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(100, 32, 64, 64, 4, GemmDataType::f32(), 12), std::nullopt);
  // 1100 is not a multiple of 16 or 64, unlike the 1152 accepted above, so no row block is
  // offered. A zero third size likewise gives none.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1100, 64, 1152, 64, 1472, GemmDataType::f16()), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 64, 0, 1152, 64, 1472, GemmDataType::f16()), std::nullopt);
  // The cost needs a non-zero row block, a non-zero fifth size and at least one tile; each zero
  // gives nullopt.
  EXPECT_EQ(gemm_row_block_cost_components(100, 0, 0, 64, 64, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 12, 0, 64, 0, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 12, 0, 64, 64, 0), std::nullopt);
}

TEST(GemmRowBlock, ExpandedWeightChoiceLeavesRoomForTheExpandedBlock) {
  // 240 rows x 64 FP16 columns (30720 bytes) leave no room in the interleaved region for the
  // 4096-byte expanded weight block; among the targets that do, the chooser takes the one with the
  // fewest waves, two shards of 120 rows, which the planner accepts.
  const GemmDataType f8_weights = GemmDataType::f16_f8_weights(0);
  const std::optional<std::uint16_t> chosen = choose_gemm_row_block_for(240, 32, 128, 64, 2, f8_weights);
  ASSERT_EQ(chosen, 120);
  // The chosen 120-row block plans with otherwise identical sizes on 2 tiles.
  EXPECT_TRUE(plan_blocked_gemm(config(240, 32, 128, 64, 32, *chosen, 2, f8_weights)).has_value());
  // The full 240-row block with the same sizes fails the footprint check, which is the case the
  // chooser steered away from.
  EXPECT_EQ(result_text(plan_blocked_gemm(config(240, 32, 128, 64, 32, 240, 2, f8_weights))),
            "SRAM allocation failed: GEMM operands do not fit their required TRELM21 memory elements");
}

// Planner validation

TEST(BlockedGemmPlanner, RejectsInvalidConfigurationsWithTheFirstFault) {
  // The message ends with the inner-block divisor. The cases show it as 8 for F32, 16 for F16 and
  // 32 for F8F143, and a zero row or column count, a zero inner block or an empty window also
  // report it.
  const std::string SHAPE =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by ";
  const std::string FOOTPRINT =
      "SRAM allocation failed: GEMM operands do not fit their required TRELM21 memory elements";
  // Reported when the sum of the two F8F143 scales leaves -32..31: -20 + -13 = -33 and 16 + 16 =
  // 32 each just miss.
  const std::string SCALE =
      "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit range";
  const GemmDataType f32 = GemmDataType::f32();
  // The FP8-weight type reaches the footprint cases: a 240-row accumulator that runs past the
  // region, and a window starting at 0x80600 that overlaps the expanded weight block.
  const GemmDataType f8_weights = GemmDataType::f16_f8_weights(0);
  // A 12 x 64 x 64 multiply as a single block on 4 tiles, which plans as given. The window cases
  // start from it, so only the window differs.
  const BlockedGemmConfig valid = config(12, 64, 64, 64, 64, 12, 4);
  struct Case {
    std::string name;
    BlockedGemmConfig gemm;
    std::string error;
  };
  // Each case breaks one rule, and the full expected text pins which check reports it. 22 rows
  // with row block 11 make two 11-row shards. 80 inner x 128 columns x 2 bytes is the 20480-byte
  // right block. An empty window is reported by the shape check, not the footprint check.
  const std::vector<Case> cases = {
      {"no rows", config(0, 64, 64, 64, 64, 12, 4), SHAPE + "16"},
      {"no columns", config(12, 64, 0, 64, 64, 12, 4), SHAPE + "16"},
      {"FP32 block of 32", config(12, 64, 64, 32, 64, 12, 4, f32), SHAPE + "8"},
      {"FP16 block of 48", config(12, 64, 96, 48, 64, 12, 4), SHAPE + "16"},
      {"FP16 inner block of 24", config(12, 48, 64, 64, 24, 12, 4), SHAPE + "16"},
      {"FP8 inner block of 16", config(12, 64, 64, 64, 16, 12, 4, GemmDataType::f8_f143(0, 0)), SHAPE + "32"},
      {"inner block of 0", config(12, 64, 64, 64, 0, 12, 4), SHAPE + "16"},
      {"columns not a multiple", config(12, 64, 96, 64, 64, 12, 4), SHAPE + "16"},
      {"inner not a multiple", config(12, 96, 64, 64, 64, 12, 4), SHAPE + "16"},
      {"empty window", with_window(valid, 0xA0000, 0xA0000), SHAPE + "16"},
      {"one tile", config(12, 64, 64, 64, 64, 12, 1), "invalid graph: blocked GEMM requires at least 2 tiles, not 1"},
      {"no tiles", config(12, 64, 64, 64, 64, 12, 0), "invalid graph: blocked GEMM requires at least 2 tiles, not 0"},
      {"row block of 0", config(12, 64, 64, 64, 64, 0, 4),
       "invalid graph: blocked GEMM requires a row block of at least one row"},
      {"product scale -33", config(12, 64, 64, 64, 64, 12, 4, GemmDataType::f8_f143(-20, -13)), SCALE},
      {"product scale 32", config(12, 64, 64, 64, 64, 12, 4, GemmDataType::f8_f143(16, 16)), SCALE},
      {"shards of 11 rows", config(22, 64, 64, 64, 64, 11, 4),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"right block above one transfer", config(12, 80, 128, 128, 80, 12, 4),
       "invalid graph: 20480-byte GEMM blocks exceed one exchange transfer"},
      {"slot above the window", config(129, 64, 128, 128, 64, 129, 4),
       "SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile"},
      {"misaligned base", with_window(valid, 0xA0010, 0xE8000), FOOTPRINT},
      {"window below one operand pair", with_window(valid, 0xA0000, 0xA0100), FOOTPRINT},
      {"accumulator beyond the region", config(240, 32, 64, 64, 32, 240, 4, f8_weights), FOOTPRINT},
      {"window on the accumulator", with_window(valid, 0x7FF00, 0xE8000), FOOTPRINT},
      // The expanded weight block follows the 1536-byte accumulator at 0x80600; before the fix only
      // the accumulator was compared.
      {"window on the expanded weights", with_window(config(12, 32, 64, 64, 32, 12, 4, f8_weights), 0x80600, 0x90000),
       FOOTPRINT},
  };
  // Each configuration plans on its own; the whole message must match, and the case name is
  // streamed on a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(plan_blocked_gemm(c.gemm)), c.error) << c.name;
  }
  // The limit of one transfer is inclusive: 64 x 128 FP16 weights are 16384 bytes.
  EXPECT_TRUE(plan_blocked_gemm(config(12, 64, 128, 128, 64, 12, 4)).has_value());
  // -32 + 0 = -32 plans, so -32 is the lowest accepted product scale while -33 is refused.
  EXPECT_TRUE(plan_blocked_gemm(config(12, 64, 64, 64, 64, 12, 4, GemmDataType::f8_f143(-32, 0))).has_value());
}

TEST(BlockedGemmPlanner, PlacedDataMustStayInTheWindowAndClearOfScratch) {
  // One output block on two tiles: tile 0 holds the 384-byte left and 2048-byte right block,
  // tile 1 the 3072-byte output home; the minimal footprint is the first two (2432 bytes).
  const BlockedGemmConfig gemm = config(12, 8, 64, 64, 8, 12, 2, GemmDataType::f32());
  // The 2432-byte window ends at 0xA0980, but tile 1's 3072-byte output home reaches 0xA0C00.
  // Fitting the left and right blocks alone is therefore not enough.
  EXPECT_EQ(result_text(plan_blocked_gemm(with_window(gemm, 0xA0000, 0xA0000 + 2432))),
            "SRAM allocation failed: GEMM resident data exhausts tile 1: 0xa0c00 exceeds 0xa0980");
  // A 3072-byte window holds the output home, the larger of the two per-tile totals.
  EXPECT_TRUE(plan_blocked_gemm(with_window(gemm, 0xA0000, 0xA0000 + 3072)).has_value());
  // Windows that take the minimal footprint, but whose placed output home would lie on the
  // accumulator at 0x80000 or in the exchange window at 0x50000.
  EXPECT_EQ(result_text(plan_blocked_gemm(with_window(gemm, 0x7F600, 0x90000))),
            "SRAM allocation failed: GEMM operands do not fit their required TRELM21 memory elements");
  EXPECT_EQ(result_text(plan_blocked_gemm(with_window(gemm, 0x4F600, 0x60000))),
            "SRAM allocation failed: GEMM operands do not fit their required TRELM21 memory elements");
  // A 4096-byte window ending exactly at 0x80000 plans, so a window may end at the accumulator's
  // start.
  EXPECT_TRUE(plan_blocked_gemm(with_window(gemm, 0x7F000, 0x80000)).has_value());
}

// The smallest multiply that shows it: 64 x 64 x 64, block 64, inner block 16, row block 16, on 4 tiles.
struct WindowCase {
  // Printed through SCOPED_TRACE to tell failing cases apart.
  const char* name;
  std::uint32_t data_base;
  std::uint32_t data_limit;
  // Whether planning in this window is expected to succeed.
  bool plans;
};

// Plans the fixed 64 x 64 x 64 multiply in each window. A success must also pass allocation
// validation and lower on k840, and a refusal must be a memory error, not a graph error. The
// ASSERT returns from this helper, so a mismatch skips the remaining cases.
void expect_window_rule(const std::vector<WindowCase>& cases) {
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<BlockedGemmPlan> p =
        plan_blocked_gemm(with_window(config(64, 64, 64, 64, 16, 16, 4), c.data_base, c.data_limit));
    ASSERT_EQ(p.has_value(), c.plans) << result_text(p);
    if (p) {
      EXPECT_TRUE(testing::validates_and_lowers(p->schedule));
    } else {
      EXPECT_TRUE(p.error().is_memory()) << result_text(p);
    }
  }
}

// The cases bracket the exchange window. Ending at 0x50000 plans and starting at 0x58000 plans,
// but a window reaching into the span between them is refused even when its placed data would stay
// clear.
TEST(BlockedGemmPlanner, WindowsMeetingTheExchangeWindowAreRefused) {
  expect_window_rule({
      // The placed data ends below 0x50000, but the window reaches into the exchange window.
      {"window ending inside the exchange window", 0x40000, 0x58000, false},
      {"window across the exchange window", 0x4F000, 0x60000, false},
      {"window just above the exchange window", 0x58000, 0x80000, true},
      {"window just below the exchange window", 0x40000, 0x50000, true},
  });
}

// 0xE8000 works as an end: a window ending there plans. Ending one byte later, or starting at
// 0xE8000, is refused.
TEST(BlockedGemmPlanner, WindowsPastDataMemoryAreRefused) {
  expect_window_rule({
      // The left block would be placed at 0xE8000; the plan used to validate and lower.
      {"window behind data memory", 0xE8000, 0x100000, false},
      {"window one byte past data memory", 0xA0000, 0xE8001, false},
      {"window ending with data memory", 0xA0000, 0xE8000, true},
  });
}

// Placement

TEST(BlockedGemmPlanner, RowShardsAreBalancedAndCoverTheRows) {
  struct Case {
    std::uint16_t rows;
    std::vector<std::uint16_t> shard_rows;
  };
  // 1000 rows in blocks of at most 128 need 8 shards, and 1000 / 8 = 125 exactly. The remainders
  // of 1001 and 1003 (1 and 3) go one row each to the leading shards.
  const std::vector<Case> cases = {
      {1000, {125, 125, 125, 125, 125, 125, 125, 125}},
      {1001, {126, 125, 125, 125, 125, 125, 125, 125}},
      {1003, {126, 126, 126, 125, 125, 125, 125, 125}},
  };
  for (const Case& c : cases) {
    const BlockedGemmPlan p = plan(config(c.rows, 16, 64, 64, 16, 128, 1472));
    std::vector<std::uint16_t> rows;
    std::uint32_t next_row = 0;
    // Each shard must start where the previous one ended, so the shards cover the rows without gap
    // or overlap.
    for (const BlockPlacement& block : p.output) {
      EXPECT_EQ(block.row_start, next_row);
      next_row += block.rows;
      rows.push_back(block.rows);
    }
    EXPECT_EQ(rows, c.shard_rows);
    EXPECT_EQ(next_row, c.rows);
  }
}

TEST(BlockedGemmPlanner, OutputBlocksComputeInWavesAndLiveOnTheNextTile) {
  // 2 x 3 output blocks on 4 tiles: blocks 0-3 in wave 0, blocks 4 and 5 in wave 1.
  const BlockedGemmPlan p = plan(config(24, 16, 96, 32, 16, 12, 4));
  std::vector<std::uint16_t> homes;
  for (const BlockPlacement& block : p.output) {
    homes.push_back(block.tile);
  }
  // Block i lives on tile (i + 1) mod 4 while its multiplies run on tile i mod 4. Wave 0 computes
  // blocks 0-3 on tiles 0-3, and wave 1 computes blocks 4 and 5 on tiles 0 and 1.
  EXPECT_EQ(homes, (std::vector<std::uint16_t>{1, 2, 3, 0, 1, 2}));
  std::vector<std::vector<std::uint16_t>> compute_tiles;
  for (const Phase& phase : p.schedule.phases) {
    std::vector<std::uint16_t> tiles;
    for (const KernelCommand* command : commands_of(phase)) {
      // Only multiply operations are gathered, so copy commands of the evacuation phases are
      // skipped.
      if (operation_of(*command).starts_with("gemm_")) {
        tiles.push_back(command->tile);
      }
    }
    // Exchange phases and copy-only phases add no entry, leaving one list per compute phase that
    // multiplies.
    if (!tiles.empty()) {
      compute_tiles.push_back(tiles);
    }
  }
  EXPECT_EQ(compute_tiles, (std::vector<std::vector<std::uint16_t>>{{0, 1, 2, 3}, {0, 1}}));
}

TEST(BlockedGemmPlanner, OperandsGoToTheLeastUsedConsumerFromTheirPreferredTile) {
  // 3 tiles, 2 row shards, 2 column blocks, 3 inner blocks. Row 0's left blocks (tensors 0-2) are
  // read on tiles 0 and 1, row 1's (tensors 3-5) on tiles 2 and 0. Tensor 2 meets equal cursors on
  // tiles 0 and 1 and takes tile 0, the first at or after its preferred tile 2 with wrap-around;
  // tensor 5 meets equal cursors on tiles 2 and 0 and takes its preferred tile 2.
  const BlockedGemmPlan p = plan(config(24, 48, 128, 64, 16, 12, 3));
  std::vector<std::uint16_t> left_tiles;
  for (const BlockPlacement& block : p.left) {
    left_tiles.push_back(block.tile);
  }
  EXPECT_EQ(left_tiles, (std::vector<std::uint16_t>{0, 1, 0, 2, 2, 2}));
}

TEST(BlockedGemmPlanner, PlansValidateLowerAndKeepPaceOperandsInTheInterleavedRegion) {
  // The configurations cover two evacuation chunks, each data type, several waves and batches, and
  // a 1472-tile machine.
  const std::vector<BlockedGemmConfig> configs = {
      config(259, 16, 64, 64, 16, 130, 2),  // two evacuation chunks
      config(320, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-3)),
      config(259, 128, 128, 64, 64, 130, 4, GemmDataType::f16_f8_weights(0)),
      config(259, 256, 192, 64, 64, 40, 5, GemmDataType::f8_f143(3, -4)),
      config(48, 384, 64, 64, 128, 12, 2),  // two waves of three batches
      config(128, 128, 128, 64, 32, 64, 1472, GemmDataType::f32()),
  };
  const exchange::Topology topology = exchange::Topology::k840();
  for (const BlockedGemmConfig& gemm : configs) {
    SCOPED_TRACE(fmt::format("{:?}", gemm));
    const BlockedGemmPlan p = plan(gemm);
    const Result<void> valid = validate_allocations(p.schedule);
    EXPECT_TRUE(valid.has_value()) << result_text(valid);
    const Result<std::vector<LoweredTileProgram>> programs = lower_tile_programs(p.schedule, topology);
    ASSERT_TRUE(programs.has_value()) << result_text(programs);
    // Lowering yields one program per tile.
    EXPECT_EQ(programs->size(), gemm.tile_count);
    // Memory-class constraints are resolved against the lowered programs. Each one must name an
    // allocation and lie wholly inside the interleaved region.
    const Result<ResolvedKernelMemoryConstraints> resolved = resolve_memory_constraints(p.schedule, *programs);
    ASSERT_TRUE(resolved.has_value()) << result_text(resolved);
    EXPECT_FALSE(resolved->classes.empty());
    for (const ResolvedMemoryClassConstraint& constraint : resolved->classes) {
      EXPECT_TRUE(constraint.operand.allocation.has_value());
      EXPECT_GE(constraint.operand.address, TRELM21_INTERLEAVED_MEMORY_BASE);
      // The end is summed in 64 bits, so an address near the top of the 32-bit range cannot wrap
      // below the limit.
      EXPECT_LE(std::uint64_t{constraint.operand.address} + constraint.operand.bytes, TRELM21_INTERLEAVED_MEMORY_LIMIT);
    }
  }
}

// Phases and commands

TEST(BlockedGemmPhases, WavesRunBatchesThenEvacuateAndCopy) {
  // 4 output blocks on 2 tiles (2 waves), 3 inner blocks of 128 one per batch.
  const BlockedGemmPlan p = plan(config(48, 384, 64, 64, 128, 12, 2));
  // 4 output blocks on 2 tiles make 2 waves. Each wave has 3 batches of exchange then compute,
  // then an evacuation exchange and a copy phase: 8 phases per wave, 16 in all, with exchanges at
  // even indices.
  ASSERT_EQ(p.schedule.phases.size(), 16U);
  for (std::size_t index = 0; index < p.schedule.phases.size(); ++index) {
    const Phase& phase = p.schedule.phases[index];
    EXPECT_EQ(phase.is_exchange(), index % 2 == 0) << index;
    if (const Phase::Compute* compute = phase.as_compute()) {
      // Compute ops are numbered by the index of their phase.
      EXPECT_EQ(compute->op, OpId{index});
    }
    // Within a wave, phase 1 initialises, phases 3 and 5 accumulate and phase 7 copies. The 12-row
    // shards use the small-row kernels.
    const std::size_t in_wave = index % 8;
    for (const KernelCommand* command : commands_of(phase)) {
      const std::string& operation = operation_of(*command);
      if (in_wave == 7) {
        EXPECT_EQ(operation, "copy_u64");
      } else {
        EXPECT_EQ(operation, in_wave == 1 ? "gemm_f16_init_small_rows" : "gemm_f16_accumulate_small_rows") << index;
      }
    }
  }
  // Accumulators live from the wave's first phase through the evacuation exchange.
  for (const Allocation& allocation : p.schedule.allocations) {
    // Accumulator homes sit at the interleaved base, and each spans its wave's eight phases, 0-7
    // or 8-15.
    if (allocation.address == TRELM21_INTERLEAVED_MEMORY_BASE && allocation.kind.is_home()) {
      EXPECT_TRUE((allocation.live_from == 0 && allocation.live_until == 7) ||
                  (allocation.live_from == 8 && allocation.live_until == 15))
          << fmt::format("{:?}", allocation);
    }
  }
}

TEST(BlockedGemmPhases, OneBlockOnTileZeroSendsNothingButItsAccumulator) {
  // One 12-row block with one inner block: both operands start on tile 0, where the multiply runs,
  // so the first exchange is empty. The output home is on the next tile, so evacuation is a single
  // transfer from 0 to 1.
  const BlockedGemmPlan p = plan(config(12, 64, 64, 64, 64, 12, 4));
  // Four phases: empty staging exchange, multiply, evacuation and copy.
  ASSERT_EQ(p.schedule.phases.size(), 4U);
  for (const BlockPlacement& block : p.left) {
    EXPECT_EQ(block.tile, 0);
  }
  for (const BlockPlacement& block : p.right) {
    EXPECT_EQ(block.tile, 0);
  }
  EXPECT_TRUE(p.schedule.phases[0].as_exchange()->transfers.empty());
  EXPECT_TRUE(p.schedule.phases[1].is_compute());
  const std::vector<Transfer>& evacuation = p.schedule.phases[2].as_exchange()->transfers;
  ASSERT_EQ(evacuation.size(), 1U);
  EXPECT_EQ(evacuation[0].source_tile, 0);
  EXPECT_EQ(evacuation[0].destination_tile, 1);
  EXPECT_TRUE(p.schedule.phases[3].is_compute());
}

TEST(BlockedGemmPhases, OperandsStageInBatchSlotsOfTheExchangeWindow) {
  // 2 x 2 output blocks on 4 tiles, 4 inner blocks in one batch: slots of 12 x 16 x 2 + 16 x 64 x 2
  // = 2432 bytes, the left part first.
  const BlockedGemmPlan p = plan(config(24, 64, 128, 64, 16, 12, 4));
  const std::vector<Transfer>& transfers = p.schedule.phases[0].as_exchange()->transfers;
  ASSERT_FALSE(transfers.empty());
  for (const Transfer& transfer : transfers) {
    ASSERT_TRUE(transfer.staging_address.has_value());
    // Left tensors come first, 2 row shards x 4 inner blocks, so value % 4 is the inner block.
    // Right tensors follow with 2 column blocks per inner block, so (value - 8) / 2 is theirs.
    const bool left = transfer.tensor.value < 8;
    const std::uint64_t inner = left ? transfer.tensor.value % 4 : (transfer.tensor.value - 8) / 2;
    // Each inner block owns a 2432-byte slot, with the 384-byte left block at its start and the
    // 2048-byte right block directly after.
    EXPECT_EQ(*transfer.staging_address, EXCHANGE_WINDOW_BASE + inner * 2432 + (left ? 0 : 384))
        << fmt::format("{:?}", transfer);
    EXPECT_EQ(transfer.bytes, left ? 384U : 2048U);
    // A transfer always moves between two different tiles; blocks already on their consumer are
    // not sent.
    EXPECT_NE(transfer.source_tile, transfer.destination_tile);
  }
}

TEST(BlockedGemmPhases, AccumulatorsLargerThanOneTransferEvacuateInTwoChunks) {
  // 130 and 129 FP16 rows of 64 columns: at most 129 rows (16512 bytes) per transfer.
  const BlockedGemmPlan p = plan(config(259, 16, 64, 64, 16, 130, 2));
  ASSERT_EQ(p.output.size(), 2U);
  ASSERT_EQ(p.output[0].rows, 130);
  ASSERT_EQ(p.output[1].rows, 129);
  const std::vector<Phase>& phases = p.schedule.phases;
  // Evacuation is the second-to-last phase, just before the copy phase.
  const std::vector<Transfer>& evacuation = phases[phases.size() - 2].as_exchange()->transfers;
  // Tensors: 2 left, 1 right, 2 outputs, 2 accumulators, 2 unused expansion numbers, then chunks.
  const std::uint64_t chunks = 9;
  // Shard 0 holds 130 x 64 x 2 = 16640 bytes: 16512 go in the first chunk and 128 (one row) in the
  // second, staged right after the first. Shard 1's 16512 bytes fit one chunk.
  const std::vector<Transfer> expected = {
      {0, p.output[0].tile, TensorId{chunks + 0}, 16512, EXCHANGE_WINDOW_BASE},
      {0, p.output[0].tile, TensorId{chunks + 1}, 128, EXCHANGE_WINDOW_BASE + 16512},
      {1, p.output[1].tile, TensorId{chunks + 2}, 16512, EXCHANGE_WINDOW_BASE},
  };
  EXPECT_EQ(evacuation, expected);

  const std::vector<const KernelCommand*> copies = commands_of(phases.back());
  ASSERT_EQ(copies.size(), 3U);
  // copy_u64 counts 8-byte words: 16512 / 8 = 2064 for the first chunk and 128 / 8 = 16 for the
  // one-row chunk, matching the shape {16}.
  EXPECT_EQ(copies[0]->arguments, (std::vector<std::uint32_t>{2064, 344, 0}));
  EXPECT_EQ(copies[1]->arguments, (std::vector<std::uint32_t>{16, 2, 4}));
  EXPECT_EQ(copies[1]->tile, p.output[0].tile);
  // The chunk tensor is named as both inputs of its copy.
  EXPECT_EQ(copies[1]->inputs, (std::vector<TensorId>{TensorId{chunks + 1}, TensorId{chunks + 1}}));
  EXPECT_EQ(copies[1]->specialization->role, "output-wave-0-rows-129..130");
  EXPECT_EQ(copies[1]->specialization->shape, std::vector<std::uint64_t>{16});
  EXPECT_EQ(copies[1]->metadata, (CommandMetadata{{"bytes", "128"},
                                                  {"label", "store GEMM block (0, 0) rows 129..130"},
                                                  {"output_block_column", "0"},
                                                  {"output_block_row", "0"},
                                                  {"row_start", "129"},
                                                  {"rows", "1"},
                                                  {"wave", "0"}}));

  // The second chunk's views: inside the accumulator while it is sent, inside the home while copied.
  const std::uint64_t evacuation_phase = phases.size() - 2;
  // The one-row chunk has two views. On tile 0 it sits 16512 bytes into the accumulator (tensor
  // 5), alive for the evacuation phase only. On the home tile it sits at the same offset into the
  // output home, alive for the copy phase.
  std::vector<Allocation> views;
  for (const Allocation& allocation : p.schedule.allocations) {
    if (allocation.tensor == TensorId{chunks + 1}) {
      views.push_back(allocation);
    }
  }
  const std::vector<Allocation> expected_views = {
      {TensorId{chunks + 1}, 0, 0x80000 + 16512, 128, evacuation_phase, evacuation_phase + 1,
       AllocationKind::home_alias(TensorId{5})},
      {TensorId{chunks + 1}, p.output[0].tile, p.output[0].address + 16512, 128, evacuation_phase + 1,
       evacuation_phase + 2, AllocationKind::home_alias(p.output[0].tensor)},
  };
  EXPECT_EQ(views, expected_views);
}

TEST(BlockedGemmPhases, MultiplyCommandsCarryTheirTypesScaleWordAndAbi) {
  struct Case {
    GemmDataType type;
    std::vector<std::uint32_t> arguments;
    std::uint32_t right_bytes;
    bool interleaved_right;
  };
  // Only F8F143 passes an argument, its six-bit product scale word. The right block is 64 x 64
  // elements of the weight size, and only the FP8-weight type reads it interleaved, from the
  // expanded copy.
  const std::vector<Case> cases = {
      {GemmDataType::f16(), {}, 64 * 64 * 2, false},
      {GemmDataType::f16_f8_weights(-7), {}, 64 * 64 * 2, true},
      // -2 + -1 = -3, whose low six bits are 61.
      {GemmDataType::f8_f143(-2, -1), {61}, 64 * 64, false},
      {GemmDataType::f32(), {}, 64 * 64 * 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:?}", c.type));
    // 25 rows in blocks of 13 make shards of 13 and 12 rows. 128 columns and 128 inner in blocks
    // of 64 make 2 x 2, so 8 multiplies.
    const BlockedGemmPlan p = plan(config(25, 128, 128, 64, 64, 13, 4, c.type));
    std::size_t multiplies = 0;
    for (const KernelCommand* command : all_commands(p.schedule)) {
      const SpecializationKey& key = *command->specialization;
      if (!key.operation.starts_with("gemm_")) {
        continue;
      }
      ++multiplies;
      EXPECT_EQ(command->arguments, c.arguments);
      const std::uint64_t rows = key.shape.at(0);
      // Inner block 0 initialises. The 12-row shard gets the small-row kernel and the 13-row shard
      // the large one.
      EXPECT_EQ(key.operation, c.type.kernel_operation(command->metadata.find("inner_block")->second == "0",
                                                       rows == 12));
      // The ABI takes rows x 64 x output bytes for the output, rows x 64 x input bytes for the
      // left block, then the right block's bytes, the type's left tail and the interleaved flag.
      EXPECT_EQ(key.abi, KernelAbi::pace_with_left_access_tail(
                             static_cast<std::uint32_t>(rows * 64 * c.type.output_element_bytes()),
                             static_cast<std::uint32_t>(rows * 64 * c.type.input_element_bytes()), c.right_bytes,
                             c.type.left_access_tail_bytes(), c.interleaved_right));
      EXPECT_EQ(key.role, "blocked-gemm");
      EXPECT_EQ(key.alignment, 32U);
      // Every multiply key in these plans has alignment 32 and 6 workers.
      EXPECT_EQ(key.worker_count, 6);
    }
    EXPECT_EQ(multiplies, 2U * 2U * 2U);
  }
}

TEST(BlockedGemmPhases, Fp8WeightsExpandIntoInterleavedScratchBeforeEachMultiply) {
  // 2 output blocks, 2 inner blocks in one batch.
  const BlockedGemmPlan p = plan(config(24, 128, 64, 64, 64, 12, 4, GemmDataType::f16_f8_weights(-7)));
  const std::vector<const KernelCommand*> commands = commands_of(p.schedule.phases[1]);
  // 2 output blocks x 2 inner blocks, each an expansion followed by the multiply that reads it.
  ASSERT_EQ(commands.size(), 8U);
  for (std::size_t index = 0; index < commands.size(); index += 2) {
    const KernelCommand& expansion = *commands[index];
    const KernelCommand& multiply = *commands[index + 1];
    EXPECT_EQ(operation_of(expansion), "expand_f8_f143_to_f16");
    EXPECT_EQ(expansion.tile, multiply.tile);
    // 64 x 64 = 4096 elements, and the scale -7 travels as the byte 249 (256 - 7).
    EXPECT_EQ(expansion.arguments, (std::vector<std::uint32_t>{64 * 64, 249}));
    EXPECT_EQ(expansion.inputs.at(0), expansion.inputs.at(1));
    // The multiply takes the expanded block as its right operand.
    EXPECT_EQ(multiply.inputs.at(1), expansion.output);
    // 4096 FP16 elements are 8192 bytes.
    EXPECT_EQ(expansion.metadata.find("bytes")->second, "8192");
  }
  std::size_t expanded = 0;
  for (const Allocation& allocation : p.schedule.allocations) {
    if (allocation.tensor.value >= 10 && allocation.tensor.value < 12) {  // the expanded blocks
      ++expanded;
      EXPECT_EQ(allocation.size, 64U * 64U * 2U);
      EXPECT_EQ(allocation.live_from, 1U);
      EXPECT_EQ(allocation.live_until, 2U);
      // The expanded block sits right after the 12 x 64 x 2 = 1536-byte accumulator and lives only
      // through compute phase 1.
      EXPECT_EQ(allocation.address, 0x80000U + 12 * 64 * 2);
    }
  }
  EXPECT_EQ(expanded, 2U);
}

TEST(BlockedGemmPhases, WithoutProfileMetadataKeysAreSharedAndBare) {
  // 259 rows in blocks of 130 give shards of 130 and 129. With profile metadata off, commands
  // carry no metadata and equal keys share one object.
  const BlockedGemmConfig gemm = config(259, 128, 128, 64, 64, 130, 4, GemmDataType::f16_f8_weights(0), false);
  const BlockedGemmPlan p = plan(gemm);
  // Keys are collected by address, so each set's size counts distinct shared objects, not distinct
  // values.
  std::set<const SpecializationKey*> copy_keys;
  std::set<const SpecializationKey*> expansion_keys;
  std::set<const SpecializationKey*> multiply_keys;
  for (const KernelCommand* command : all_commands(p.schedule)) {
    EXPECT_TRUE(command->metadata.empty());
    const SpecializationKey& key = *command->specialization;
    if (key.operation == "copy_u64") {
      copy_keys.insert(&key);
      EXPECT_EQ(key, (SpecializationKey{"copy_u64", {}, 6, "gemm-output", 8, KernelAbi::generic()}));
    } else if (key.operation == "expand_f8_f143_to_f16") {
      expansion_keys.insert(&key);
      EXPECT_EQ(key, (SpecializationKey{"expand_f8_f143_to_f16", {}, 6, "weight-expansion", 4, KernelAbi::generic()}));
    } else {
      multiply_keys.insert(&key);
      EXPECT_EQ(key.shape.size(), 3U);
    }
  }
  // One value per distinct key: (initialise or accumulate) x (130 or 129 rows).
  EXPECT_EQ(copy_keys.size(), 1U);
  EXPECT_EQ(expansion_keys.size(), 1U);
  EXPECT_EQ(multiply_keys.size(), 4U);
}

TEST(BlockedGemmPhases, ProfileMetadataDescribesEveryCommand) {
  // Shards of 13 and 12 rows with 2 column and 2 inner blocks; FP8 weights are expanded before
  // each multiply.
  const BlockedGemmPlan p = plan(config(25, 128, 128, 64, 64, 13, 4, GemmDataType::f16_f8_weights(0)));
  // The multiply of output block (1, 1), inner block 1: the last command of the first compute phase.
  const KernelCommand& multiply = *commands_of(p.schedule.phases[1]).back();
  // Block (1, 1) is the second shard, starting at row 13 with 12 rows, so its output is 12 x 64 x
  // 2 = 1536 bytes.
  EXPECT_EQ(multiply.metadata, (CommandMetadata{{"block_dimension", "64"},
                                                {"inner_block", "1"},
                                                {"inner_block_dimension", "64"},
                                                {"label", "GEMM block (1, 1) inner block 1"},
                                                {"output_block_column", "1"},
                                                {"output_block_row", "1"},
                                                {"output_bytes", "1536"},
                                                {"row_start", "13"},
                                                {"rows", "12"},
                                                {"wave", "0"}}));
  // The first command of the phase is the expansion feeding inner block 0.
  const KernelCommand& expansion = *commands_of(p.schedule.phases[1]).front();
  EXPECT_EQ(expansion.metadata, (CommandMetadata{{"bytes", "8192"},
                                                 {"inner_block", "0"},
                                                 {"label", "expand FP8 weights to FP16"},
                                                 {"wave", "0"}}));
  EXPECT_EQ(expansion.specialization->shape, (std::vector<std::uint64_t>{64, 64}));
}

TEST(BlockedGemmPlanner, EqualConfigurationsGiveEqualPlans) {
  const BlockedGemmConfig gemm = config(259, 256, 192, 64, 64, 40, 5, GemmDataType::f8_f143(3, -4));
  const BlockedGemmPlan first = plan(gemm);
  const BlockedGemmPlan second = plan(gemm);
  // Planning keeps no hidden state, so two runs on one configuration compare equal.
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.schedule.phases.empty());
}

TEST(BlockedGemmPlanner, AnAnnotationWithoutChangesGivesThePlainPlanAndNumbersMustFit64Bits) {
  const BlockedGemmConfig gemm = config(259, 256, 192, 64, 64, 40, 5, GemmDataType::f8_f143(3, -4));
  // An empty annotation must reproduce the plain plan exactly.
  const Result<BlockedGemmPlan> annotated = plan_blocked_gemm_annotated(gemm, GemmPlanAnnotation{});
  ASSERT_TRUE(annotated.has_value());
  EXPECT_EQ(*annotated, plan(gemm));
  // A first field of UINT64_MAX - 5 leaves too little room for the plan's tensor IDs, and planning
  // refuses it as a graph error.
  EXPECT_EQ(result_text(plan_blocked_gemm_annotated(gemm, GemmPlanAnnotation{UINT64_MAX - 5, "1", "layer 1: "})),
            "invalid graph: GEMM tensor ID overflow");
}

// FP8 weight-block scales

class F8WeightScales : public ::testing::Test {
protected:
  // 2 right blocks, each feeding 2 output blocks: two expansion commands per block.
  BlockedGemmPlan planned(bool metadata) {
    // 24 rows in 12-row blocks make 2 shards, and 128 inner in blocks of 64 make 2 right blocks
    // over one column block. Each right block is therefore expanded once per shard.
    return plan(config(24, 128, 64, 64, 64, 12, 4, GemmDataType::f16_f8_weights(0), metadata));
  }

  // Gathers the expansion commands in schedule order.
  static std::vector<const KernelCommand*> expansions(const Schedule& schedule) {
    std::vector<const KernelCommand*> found;
    for (const KernelCommand* command : all_commands(schedule)) {
      if (operation_of(*command) == "expand_f8_f143_to_f16") {
        found.push_back(command);
      }
    }
    return found;
  }
};

TEST_F(F8WeightScales, EveryExpansionOfABlockGetsItsScale) {
  for (const bool metadata : {true, false}) {
    BlockedGemmPlan p = planned(metadata);
    // before holds the same command objects as the plan, so if they were written in place these
    // checks would see the new scales.
    const Schedule before = p.schedule;  // shares every command with the plan
    const std::vector<std::int8_t> scales = {-7, 5};
    // Block 0 gets -7 and block 1 gets 5. An expansion is matched to its block by the block's
    // tensor as its first input.
    ASSERT_TRUE(set_f8_weight_block_scales(p.schedule, p.right, scales).has_value());
    std::size_t patched = 0;
    for (const KernelCommand* command : expansions(p.schedule)) {
      const bool first_block = command->inputs[0] == p.right[0].tensor;
      // The scale word holds the scale as a byte: -7 becomes 249, and 5 stays 5.
      EXPECT_EQ(command->arguments[1], first_block ? 249U : 5U);
      if (metadata) {
        EXPECT_EQ(command->metadata.find("f143_scale")->second, first_block ? "-7" : "5");
      } else {
        EXPECT_FALSE(command->metadata.contains("f143_scale"));
      }
      ++patched;
    }
    // Two expansions per block, four in all, each one patched.
    EXPECT_EQ(patched, 4U);
    // Shared commands were copied, not changed.
    for (const KernelCommand* command : expansions(before)) {
      // The shared originals keep the plan-time scale of 0.
      EXPECT_EQ(command->arguments[1], 0U);
    }
    // The multiplies are untouched although their accumulators are not weight blocks.
    EXPECT_EQ(p.schedule.phases[1].as_compute()->commands[1], before.phases[1].as_compute()->commands[1]);
  }
}

TEST_F(F8WeightScales, FailuresInOrder) {
  BlockedGemmPlan p = planned(true);
  // Repeating block 0 trips the uniqueness check once the counts agree.
  const std::vector<BlockPlacement> twice = {p.right[0], p.right[0]};
  const std::vector<std::int8_t> one = {1};
  const std::vector<std::int8_t> two = {1, 2};
  const std::uint64_t phase_count = p.schedule.phases.size();
  struct Case {
    std::string name;
    PhaseRange range;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    std::string error;
  };
  // Checks run in this order: counts, uniqueness, phase range, then whether every block has an
  // expansion inside the range. {0, 1} covers only phase 0, an exchange, and a left block never
  // has an expansion.
  const std::vector<Case> cases = {
      {"counts", {0, phase_count}, p.right, one, "invalid graph: FP8 weight block and scale counts differ"},
      {"duplicates", {0, phase_count}, twice, two, "invalid graph: FP8 weight block tensors are not unique"},
      {"inverted range", {2, 1}, p.right, two, "invalid graph: FP8 scale patch phase range is outside the schedule"},
      {"range past the end", {0, phase_count + 1}, p.right, two,
       "invalid graph: FP8 scale patch phase range is outside the schedule"},
      {"empty range", {1, 1}, p.right, two, "invalid graph: some FP8 weight blocks have no expansion command"},
      {"exchange phases only", {0, 1}, p.right, two, "invalid graph: some FP8 weight blocks have no expansion command"},
      {"a block without expansions", {0, phase_count}, {p.right[0], p.left[0]}, two,
       "invalid graph: some FP8 weight blocks have no expansion command"},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy of the plan's schedule.
    Schedule schedule = p.schedule;
    EXPECT_EQ(result_text(set_f8_weight_block_scales_in_phases(schedule, c.range, c.blocks, c.scales)), c.error)
        << c.name;
  }
  Schedule unchanged = p.schedule;
  // No blocks and no scales succeed and leave the schedule equal to the plan's.
  EXPECT_TRUE(set_f8_weight_block_scales(unchanged, {}, {}).has_value());
  EXPECT_EQ(unchanged, p.schedule);
}

TEST_F(F8WeightScales, AnExpansionWithoutAScaleWordStopsThePatchWhereItIs) {
  BlockedGemmPlan p = planned(false);
  // A reference into the plan's phase 1, so the replacement below is what the patch sees.
  std::vector<SharedKernelCommand>& commands = p.schedule.phases[1].as_compute()->commands;
  // The third command is the second expansion of block 0; it loses its scale word.
  KernelCommand broken = *commands[2];
  broken.arguments.pop_back();
  // A new shared value replaces the entry, leaving the original command untouched.
  commands[2] = make_shared_value<KernelCommand>(broken);
  const std::vector<std::int8_t> scales = {-1, -1};
  // The scale -1 is written as 255 wherever it lands.
  EXPECT_EQ(result_text(set_f8_weight_block_scales(p.schedule, p.right, scales)),
            "invalid graph: FP8 expansion command has no scale argument");
  // The patch works in command order and keeps what it wrote before the error: command 0 holds 255
  // while command 4 still holds 0.
  EXPECT_EQ(commands[0]->arguments[1], 255U);  // patched before the failure
  EXPECT_EQ(commands[4]->arguments[1], 0U);
}

TEST_F(F8WeightScales, CallerSchedulesBeyondTheirTilesOrIdentifiersAreGraphErrors) {
  const BlockedGemmPlan p = planned(false);
  const std::vector<std::int8_t> scales = {-1, 2};
  struct Case {
    const char* name;
    std::function<void(Schedule&)> change;
  };
  // Each change puts a tile or tensor ID outside what the schedule supports, and the patch must
  // refuse it as a graph error.
  const std::vector<Case> cases = {
      {"an allocation on tile 9 of 4",
       [](Schedule& schedule) {
         schedule.allocations.push(Allocation{TensorId{900}, 9, 0xA0000, 64, 0, 1, AllocationKind::home()});
       }},
      {"a transfer to tile 9 of 4",
       [](Schedule& schedule) {
         schedule.phases.push_back(Phase::exchange_phase({Transfer{0, 9, TensorId{0}, 64, 0x50000}}));
       }},
      {"tensor UINT64_MAX",
       [](Schedule& schedule) {
         schedule.allocations.push(Allocation{TensorId{UINT64_MAX}, 0, 0x40000, 64, 0, 1, AllocationKind::home()});
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the plan's schedule.
    Schedule schedule = p.schedule;
    c.change(schedule);
    const Result<void> patched = set_f8_weight_block_scales(schedule, p.right, scales);
    ASSERT_FALSE(patched.has_value()) << c.name;
    EXPECT_TRUE(patched.error().is_graph()) << c.name << ": " << error_text(patched.error());
  }
  Schedule schedule = p.schedule;
  // The unchanged schedule takes the scales and still validates and lowers.
  ASSERT_TRUE(set_f8_weight_block_scales(schedule, p.right, scales).has_value());
  EXPECT_TRUE(testing::validates_and_lowers(schedule));
}

// Reblock packers

TEST(ReblockPacking, PacksFieldsAndRejectsWhatDoesNotFit) {
  // The first value goes in bits 0-9 and the second in bits 10-19: 5 << 10 | 3 = 0x1403, and two
  // 1023s fill all 20 bits.
  EXPECT_EQ(*pack_reblock_row_pair(3, 5), 0x1403U);
  EXPECT_EQ(*pack_reblock_row_pair(1023, 1023), 0xFFFFFU);
  // Either value at 1024 or above is refused.
  for (const auto& [first, second] : {std::pair<std::uint16_t, std::uint16_t>{1024, 0}, {0, 1024}, {65535, 0}}) {
    EXPECT_EQ(result_text(pack_reblock_row_pair(first, second)),
              "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024");
  }
  // Count 17 goes in bits 0-9 and columns / 16 = 8 from bit 16: 0x80011. With a scale, columns /
  // 32 = 4 goes there and the six-bit scale fills bits 10-15: -4 is 0x3C << 10 = 0xF000, giving
  // 0x4F011.
  EXPECT_EQ(*pack_a16_reblock_count(17, 128, std::nullopt), 0x80011U);
  EXPECT_EQ(*pack_a16_reblock_count(17, 128, std::int8_t{-4}), 0x4F011U);
  // Largest fields: 1023 = 0x3FF, 31 << 10 = 0x7C00 and (65504 / 32 = 2047) << 16 = 0x7FF0000,
  // which sum to 0x07FF7FFF.
  EXPECT_EQ(*pack_a16_reblock_count(1023, 65504, std::int8_t{31}), 0x07FF7FFFU);
  // 80 is a multiple of 16 but not of 32, so it is refused only when a scale is given.
  EXPECT_EQ(result_text(pack_a16_reblock_count(17, 80, std::int8_t{-4})),
            "invalid graph: A16 reblocking requires columns divisible by 32");
  // Zero columns without a scale are refused with the 16-column message.
  EXPECT_EQ(result_text(pack_a16_reblock_count(17, 0, std::nullopt)),
            "invalid graph: A16 reblocking requires columns divisible by 16");
  // A count of 1024 no longer fits bits 0-9.
  EXPECT_EQ(result_text(pack_a16_reblock_count(1024, 16, std::nullopt)),
            "invalid graph: row reblocking supports copy counts below 1024");
  // The quantising reblock reads bits 10-15 as a signed six-bit scale: -32 travels as 0x20.
  EXPECT_EQ(*pack_a16_reblock_count(17, 128, std::int8_t{-32}), 0x48011U);
  // Values just outside -32..31 and the int8 extremes are all refused, with the scale named in the
  // message.
  for (const int scale : {-33, 32, 127, -128}) {
    EXPECT_EQ(result_text(pack_a16_reblock_count(17, 128, static_cast<std::int8_t>(scale))),
              fmt::format("invalid graph: A16 reblocking input scale {} is outside the kernel's signed six-bit range",
                          scale));
  }
}

}  // namespace
}  // namespace trelm
