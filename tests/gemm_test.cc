// The blocked multiply: data types, row-block choice, the planner's validation,
// placement and phases, the FP8 weight-scale patch and the reblock packers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiler/gemm/gemm_data_type.h"
#include "compiler/gemm/gemm_row_block.h"
#include "compiler/gemm/reblock_packing.h"

namespace trelm {
namespace {

std::string error_text(const CompileError& error) { return fmt::format("{}", error); }

template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("success") : error_text(result.error());
}

// Data types

TEST(GemmDataType, PropertiesFollowTheVariant) {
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
    EXPECT_EQ(c.type.element_bytes(), c.output);
    EXPECT_EQ(c.type.left_access_tail_bytes(), c.tail);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.input_scale(), c.input_scale);
    EXPECT_EQ(c.type.weight_scale(), c.weight_scale);
    EXPECT_EQ(c.type.product_scale(), c.product_scale);
    EXPECT_EQ(c.type.kernel_operation(true, false), c.init_large_rows);
    EXPECT_EQ(fmt::format("{:?}", c.type), c.debug_form);
  }
  const GemmDataType f16 = GemmDataType::f16();
  EXPECT_EQ(f16.kernel_operation(true, true), "gemm_f16_init_small_rows");
  EXPECT_EQ(f16.kernel_operation(false, true), "gemm_f16_accumulate_small_rows");
  EXPECT_EQ(f16.kernel_operation(false, false), "gemm_f16_accumulate_large_rows");
}

// Row-block choice

TEST(GemmRowBlock, WorkedCandidatesCostsAndChoices) {
  EXPECT_EQ(gemm_row_block_candidates(100, 32, 64, 64, 4),
            (std::vector<std::uint16_t>{13, 15, 17, 20, 25, 34, 50, 100}));
  EXPECT_EQ(gemm_row_block_cost_components(100, 13, 0, 64, 64, 4), (GemmRowBlockCost{26, 2, 0}));
  EXPECT_EQ(gemm_row_block_cost_components(100, 25, 0, 64, 64, 4), (GemmRowBlockCost{25, 1, 0}));
  EXPECT_EQ(choose_gemm_row_block(100, 32, 64, 64, 4), 25);
  // Inner work: 18 units x 4 x 2 blocks over 4 x 5 tile units, rounded up.
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 18, 64, 64, 4), (GemmRowBlockCost{8 + 50, 1, 2}));

  const GemmDataType f16 = GemmDataType::f16();
  EXPECT_EQ(gemm_row_block_candidates_for(1458, 64, 3456, 64, 1472, f16).front(), 13);
  EXPECT_EQ(choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, f16), 54);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, f16, 35), 27);

  const GemmDataType f8_weights = GemmDataType::f16_f8_weights(0);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, f8_weights), 13);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, 1472, f8_weights), 19);
}

TEST(GemmRowBlock, NothingFitsGivesNothing) {
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, 1472), std::nullopt);  // 65 columns in 64-column blocks
  EXPECT_EQ(choose_gemm_row_block(11, 32, 64, 64, 4), std::nullopt);     // fewer than 12 rows
  EXPECT_EQ(choose_gemm_row_block(24, 32, 64, 64, 0), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(100, 32, 64, 64, 4, GemmDataType::f32(), 12), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1100, 64, 1152, 64, 1472, GemmDataType::f16()), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 64, 0, 1152, 64, 1472, GemmDataType::f16()), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 0, 0, 64, 64, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 12, 0, 64, 0, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 12, 0, 64, 64, 0), std::nullopt);
}

// Reblock packers

TEST(ReblockPacking, PacksFieldsAndRejectsWhatDoesNotFit) {
  EXPECT_EQ(*pack_reblock_row_pair(3, 5), 0x1403U);
  EXPECT_EQ(*pack_reblock_row_pair(1023, 1023), 0xFFFFFU);
  for (const auto& [first, second] : {std::pair<std::uint16_t, std::uint16_t>{1024, 0}, {0, 1024}, {65535, 0}}) {
    EXPECT_EQ(error_text(pack_reblock_row_pair(first, second)),
              "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024");
  }
  EXPECT_EQ(*pack_a16_reblock_count(17, 128, std::nullopt), 0x80011U);
  EXPECT_EQ(*pack_a16_reblock_count(17, 128, std::int8_t{-4}), 0x4F011U);
  EXPECT_EQ(*pack_a16_reblock_count(1023, 65504, std::int8_t{31}), 0x07FF7FFFU);
  EXPECT_EQ(error_text(pack_a16_reblock_count(17, 80, std::int8_t{-4})),
            "invalid graph: A16 reblocking requires columns divisible by 32");
  EXPECT_EQ(error_text(pack_a16_reblock_count(17, 0, std::nullopt)),
            "invalid graph: A16 reblocking requires columns divisible by 16");
  EXPECT_EQ(error_text(pack_a16_reblock_count(1024, 16, std::nullopt)),
            "invalid graph: row reblocking supports copy counts below 1024");
}

}  // namespace
}  // namespace trelm
