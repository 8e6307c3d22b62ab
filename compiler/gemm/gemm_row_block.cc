/*
 * Chooses how many rows each row shard of a blocked multiply takes. Candidates run from
 * GEMM_MINIMUM_SHARD_ROWS up to a row limit set by transfer size and interleaved memory, keeping
 * only the smallest target for each shard count. Each candidate is scored by average weighted
 * inner work per tile plus largest shard rows times waves. The choosers scan candidates up to a
 * row cap and keep the cheapest. The wrappers fill in FP32, no cap, zero inner work, or inner work
 * in units of 64 inner elements.
 */
#include "compiler/gemm/gemm_row_block.h"

#include <algorithm>

#include "compiler/core/memory_map.h"
#include "support/checked_arithmetic.h"

namespace trelm {
namespace {

// Every candidate fits 16 bits, so this cap never cuts one.
constexpr std::uint16_t NO_ROW_LIMIT = UINT16_MAX;

// The inputs here all fit 16 bits, so the sum cannot wrap.
std::uint32_t ceil_div(std::uint32_t value, std::uint32_t divisor) { return (value + divisor - 1) / divisor; }

// The most rows a shard may have: its left block within one transfer, its output block (and, for
// expanded weights, the expanded block beside it) within the interleaved region.
std::uint32_t largest_feasible_rows(std::uint16_t inner_block_dimension, std::uint16_t block_dimension,
                                    const GemmDataType& data_type) {
  // A shard's whole left block must go in one transfer.
  const std::uint32_t left_bound =
      MAX_TRANSFER_BYTES / (std::uint32_t{inner_block_dimension} * data_type.input_element_bytes());
  const std::uint32_t output_row_bytes = std::uint32_t{block_dimension} * data_type.output_element_bytes();
  std::uint32_t output_room = TRELM21_INTERLEAVED_MEMORY_LIMIT - TRELM21_INTERLEAVED_MEMORY_BASE;
  if (data_type.expands_weights()) {
    const std::uint32_t expanded_block_bytes =
        std::uint32_t{inner_block_dimension} * block_dimension * data_type.output_element_bytes();
    // When the expanded block alone fills the region, the room saturates to 0, no rows fit, and
    // the candidate list is empty.
    output_room = checked_sub(output_room, expanded_block_bytes).value_or(0);
  }
  return std::min(left_bound, output_room / output_row_bytes);
}

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, const GemmDataType& data_type) {
  // Zero sizes, or columns that are not a whole number of blocks, give no candidates.
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return {};
  }
  const std::uint32_t maximum_rows = largest_feasible_rows(inner_block_dimension, block_dimension, data_type);
  std::vector<std::uint16_t> candidates;
  // Shard counts fall as the target grows, so a count already kept is the last one kept.
  std::uint32_t kept_shards = 0;
  // For 100 rows, targets 34 through 49 all give three shards, so only 34 is kept. Then 50 is kept
  // for two shards, and 100 for one, where the loop stops.
  for (std::uint32_t target = GEMM_MINIMUM_SHARD_ROWS; target <= maximum_rows; ++target) {
    const std::uint32_t row_shards = ceil_div(rows, target);
    // Shards that are too small are rejected, so rows below the minimum yield no candidates.
    if (rows / row_shards >= GEMM_MINIMUM_SHARD_ROWS && row_shards != kept_shards) {
      // The cast fits: the loop stops at target == rows, which is at most UINT16_MAX.
      candidates.push_back(static_cast<std::uint16_t>(target));
      kept_shards = row_shards;
    }
    // Every larger target also gives one shard, so nothing new can follow.
    if (row_shards == 1) {
      break;
    }
  }
  return candidates;
}

// The element type defaults to FP32.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::f32());
}

std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t target_rows,
                                                               std::uint16_t inner_work_units, std::uint16_t columns,
                                                               std::uint16_t block_dimension,
                                                               std::uint16_t tile_count) {
  if (block_dimension == 0 || target_rows == 0 || tile_count == 0) {
    return std::nullopt;
  }
  // Zero rows would give zero shards; one is used instead.
  const std::uint32_t row_shards = std::max<std::uint32_t>(ceil_div(rows, target_rows), 1);
  // The largest shard's rows: 100 rows in 3 shards gives 34.
  const std::uint64_t maximum_rows = ceil_div(rows, row_shards);
  const std::uint64_t column_blocks = columns / block_dimension;
  const std::uint64_t output_blocks = column_blocks * row_shards;
  const std::uint64_t waves = (output_blocks + tile_count - 1) / tile_count;
  // Tiles left idle in partial waves.
  const std::uint64_t unused_tiles = std::uint64_t{tile_count} * waves - output_blocks;
  const std::uint64_t weighted_inner_jobs = std::uint64_t{inner_work_units} * output_blocks * 4;
  const std::uint64_t tile_work = std::uint64_t{tile_count} * 5;
  // For example, 8 inner units, 8 output blocks and 4 tiles give ceil(256 / 20) = 13. With 50-row
  // shards over 2 waves, the total is 13 + 50 * 2 = 113.
  const std::uint64_t average_inner_work = (weighted_inner_jobs + tile_work - 1) / tile_work;
  return GemmRowBlockCost{average_inner_work + maximum_rows * waves, waves, unused_tiles};
}

std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, const GemmDataType& data_type, std::uint16_t inner_work_units,
    std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> chosen;
  std::optional<GemmRowBlockCost> chosen_cost;
  for (const std::uint16_t candidate :
       gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    // Candidates come in ascending order, so once one exceeds the cap every later one does too.
    if (candidate > maximum_rows) {
      break;
    }
    const std::optional<GemmRowBlockCost> cost =
        gemm_row_block_cost_components(rows, candidate, inner_work_units, columns, block_dimension, tile_count);
    // Only a strictly lower cost replaces the choice, so on a tie the smaller target stays. The
    // result is empty when no candidate is under the cap.
    if (cost && (!chosen_cost || *cost < *chosen_cost)) {
      chosen = candidate;
      chosen_cost = cost;
    }
  }
  return chosen;
}

std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows,
                                                                std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count,
                                                                const GemmDataType& data_type,
                                                                std::uint16_t maximum_rows) {
  // With zero inner work, the cost is only largest shard rows times waves.
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, 0, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, const GemmDataType& data_type) {
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                            data_type, NO_ROW_LIMIT);
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::f32());
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, const GemmDataType& data_type,
    std::uint16_t maximum_rows) {
  // 0 is a multiple only of itself.
  const bool divisible = inner_block_dimension == 0 ? inner_dimension == 0
                                                    : inner_dimension % inner_block_dimension == 0;
  // An inner dimension that is not a whole number of inner blocks gets no row block.
  if (!divisible) {
    return std::nullopt;
  }
  // Inner work in 64-element units, rounded up: 4096 gives 64 and 100 gives 2.
  const auto inner_work_units = static_cast<std::uint16_t>(ceil_div(inner_dimension, 64));
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, inner_work_units, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner_dimension,
                                                             std::uint16_t inner_block_dimension,
                                                             std::uint16_t columns, std::uint16_t block_dimension,
                                                             std::uint16_t tile_count,
                                                             const GemmDataType& data_type) {
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_dimension, columns,
                                                  block_dimension, tile_count, data_type, NO_ROW_LIMIT);
}

}  // namespace trelm
