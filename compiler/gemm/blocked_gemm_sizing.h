// The sizes, grids, addresses and tensor numbering of one blocked multiply,
// derived from its configuration and validated before anything is placed.
// The planner and its phase builder read them; they are a pure function of the
// configuration.
#pragma once

#include <cstdint>

#include "compiler/core/compile_error.h"
#include "compiler/core/row_partition.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/gemm/gemm_row_block.h"

namespace trelm {

struct BlockedGemmSizing {
  std::uint32_t inner_micro_dimension = 0;  // the inner granule of the data type

  std::uint16_t column_grid = 0;        // column blocks
  std::uint16_t inner_grid = 0;         // inner blocks
  std::uint16_t row_grid = 0;           // balanced row shards
  std::uint16_t base_rows = 0;          // rows of the smaller shards
  std::uint16_t larger_row_shards = 0;  // the first this many shards have one row more
  std::uint16_t maximum_rows = 0;       // rows of the largest shard
  std::uint64_t output_block_count = 0;

  std::uint32_t input_element_bytes = 0;
  std::uint32_t weight_element_bytes = 0;
  std::uint32_t output_element_bytes = 0;

  std::uint32_t right_block_bytes = 0;           // as stored
  std::uint32_t expanded_right_block_bytes = 0;  // after FP8 weight expansion
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t exchange_slot_bytes = 0;  // one left and one right block, 32-byte aligned
  std::uint16_t inner_batch_size = 0;     // inner blocks per batch

  std::uint32_t tile_data_end = 0;  // the data window's end after one left and one right block
  std::uint32_t output_address = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = 0;
  std::uint32_t right_exchange_address = 0;

  std::uint64_t output_waves = 0;
  std::uint64_t inner_batches = 0;

  // Tensor numbering: left blocks from 0, then right blocks, output blocks, accumulators,
  // expanded weight blocks and evacuation chunks, each family in block order.
  std::uint64_t right_tensor_base = 0;
  std::uint64_t output_tensor_base = 0;
  std::uint64_t scratch_tensor_base = 0;
  std::uint64_t expanded_right_tensor_base = 0;
  std::uint64_t evacuation_tensor_base = 0;

  bool operator==(const BlockedGemmSizing&) const = default;

  // The balanced row shards: row_grid parts, the first larger_row_shards of base_rows + 1 rows.
  BalancedRows row_shards() const;
  // Rows of row shard `row`, and its first row.
  std::uint16_t shard_rows(std::uint16_t row) const;
  std::uint16_t shard_row_start(std::uint16_t row) const;
};

// Whether the half-open byte ranges [a_start, a_end) and [b_start, b_end) share a byte.
constexpr bool byte_ranges_meet(std::uint32_t a_start, std::uint32_t a_end, std::uint32_t b_start,
                                std::uint32_t b_end) {
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// Validates the configuration and derives its sizes, failing with the first
// fault found: shape and block sizes, tile count and row block, FP8 product
// scale, shard rows, block sizes against one transfer, 32-bit overflows, the
// exchange slot against the window, and the minimal footprint against the data
// window and the interleaved region.
Result<BlockedGemmSizing> size_blocked_gemm(const BlockedGemmConfig& config);

}  // namespace trelm
