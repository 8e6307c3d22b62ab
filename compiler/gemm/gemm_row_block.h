// Choice of a blocked multiply's row-block target: the feasible targets, a
// cost model of waves and inner work for each, and the cheapest target.
//
// With target t the planner cuts the rows into ceil(rows / t) balanced shards;
// each shard by each column block is one output block, and output blocks run in
// waves of one block per tile. Callers that build multiply configurations (the
// MLP and the self-checks) choose `row_block_dimension` here; the planner does
// not call these functions. All are pure.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/gemm/gemm_data_type.h"

namespace trelm {

// The fewest rows of a balanced row shard that the multiply kernels take.
inline constexpr std::uint16_t GEMM_MINIMUM_SHARD_ROWS = 12;

// Compared lexicographically, the cheapest first.
struct GemmRowBlockCost {
  std::uint64_t cost = 0;
  std::uint64_t waves = 0;
  std::uint64_t unused_tiles = 0;  // tiles idle in the last wave, summed over all waves

  auto operator<=>(const GemmRowBlockCost&) const = default;
};

// The feasible targets in strictly ascending order, one per distinct shard count (its smallest
// target): every shard at least 12 rows, a left block of the largest shard within one exchange
// transfer and its output block within the interleaved region (beside the expanded weight block
// when the weights are expanded). Empty for a zero size or columns that are not a multiple of the
// column block.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, const GemmDataType& data_type);
// The same for FP32.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);

// The cost of a target: the largest shard's rows times the waves plus the average inner work per
// tile. `inner_work_units` weighs the inner work of one output block (0 ignores it). None for a zero
// column block, target or tile count.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::uint16_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count);

// The cheapest candidate of at most `maximum_rows` rows, the smallest of equal costs; none when no
// candidate is left.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, const GemmDataType& data_type, std::uint16_t inner_work_units,
    std::uint16_t maximum_rows);
// Without inner work.
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows,
                                                                std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count,
                                                                const GemmDataType& data_type,
                                                                std::uint16_t maximum_rows);
// Without inner work or a row limit.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, const GemmDataType& data_type);
// The same for FP32.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);

// Weighs the inner work by ceil(inner_dimension / 64); none unless the inner dimension is a
// multiple of the inner block.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, const GemmDataType& data_type,
    std::uint16_t maximum_rows);
// Without a row limit.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner_dimension,
                                                             std::uint16_t inner_block_dimension,
                                                             std::uint16_t columns, std::uint16_t block_dimension,
                                                             std::uint16_t tile_count,
                                                             const GemmDataType& data_type);

}  // namespace trelm
