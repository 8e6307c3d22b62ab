// Sizing of attention: tensor byte counts and the automatic choice of query
// and key block rows; query and key blocks cut their rows by the balanced
// partition of compiler/core/row_partition.h.
//
// The planner sizes every task and key/value block with these; balancing and
// relocation size a plan's bundles with the same functions, so that their
// placements agree with the planner's allocations. Byte counts are computed in
// 64 bits and reported as errors when they leave the 32-bit range.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "compiler/core/compile_error.h"
#include "compiler/core/row_partition.h"

namespace trelm::attention {

// value / divisor rounded up; the divisor must be non-zero.
constexpr std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return (value + divisor - 1) / divisor;
}

// `value` rounded up to a multiple of 16, in 32 bits (65535 rounds to 65536).
constexpr std::uint32_t round_up_to_16(std::uint32_t value) {
  return (value + 15U) / 16U * 16U;
}

// storage_rows x padded_dimension FP16 elements; Memory "attention matrix size overflow" beyond 32 bits.
Result<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows, std::uint32_t padded_dimension);

// A key or value block of `rows` rows, stored as if it had `rows` rounded up to 16.
Result<std::uint32_t> key_value_block_bytes(std::uint16_t rows, std::uint32_t padded_dimension);

// The score buffer shared by a task's QK and PV results:
// query_rows x max(key_block_columns, padded_head_dimension) FP16 elements.
Result<std::uint32_t> attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                              std::uint16_t padded_head_dimension);

// The byte counts of one task's five tensors.
struct AttentionTaskBytes {
  std::uint32_t query = 0;        // query_rows x padded_head_dimension FP16
  std::uint32_t accumulator = 0;  // query_rows x (head_dimension FP32 + 8)
  std::uint32_t scores = 0;       // attention_scratch_bytes
  std::uint32_t weights = 0;      // query_rows x (key_block_columns FP16 + 8)
  std::uint32_t output = 0;       // query_rows x head_dimension FP16

  bool operator==(const AttentionTaskBytes&) const = default;
};

// Memory "attention {query,accumulator,score,weights,output} size overflow" for a size beyond 32 bits.
Result<AttentionTaskBytes> attention_task_bytes(std::uint16_t query_rows, std::uint16_t head_dimension,
                                                std::uint16_t padded_head_dimension,
                                                std::uint16_t key_block_columns);

// Rows per query task for `length` query rows of `head_count` (batch, head) pairs on `tile_count`
// tiles: first the fewest rows per worker, then blockings that divide the length evenly, then the
// fewest blocks; the first of equals. None when no blocking gives every pair's tasks a tile of their
// own. `worker_count` must be non-zero.
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t length, std::uint64_t head_count,
                                                     std::uint16_t tile_count, std::uint16_t worker_count);

// The largest r such that key blocks of 1 to r rows all fit one transfer; 0 when one row does not.
std::uint16_t maximum_key_block_rows(std::uint16_t sequence_length, std::uint32_t padded_dimension);

// The largest r such that a task of `query_rows` rows against key blocks of r rows has a score block
// (attention_scratch_bytes) within the interleaved region, at most 65535; 0 when one key row does not fit.
std::uint16_t maximum_score_key_rows(std::uint16_t query_rows, std::uint16_t padded_head_dimension);

// The cost of key blocks of `rows` rows, compared in field order: the padded rows of work plus 16 rows
// of overhead per block and per exchange batch, then the fewer blocks, then the fewer rows.
struct KeyBlockCost {
  std::uint32_t cost = 0;
  std::uint16_t blocks = 0;
  std::uint16_t rows = 0;

  auto operator<=>(const KeyBlockCost&) const = default;
};

// Requires a non-zero sequence, rows and dimension, and a key/value pair of `rows` rows that fits
// the exchange window.
KeyBlockCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                     std::uint16_t padded_dimension);

// The cheapest rows from 1 to `maximum_rows` whose key/value pair fits the exchange window; the first
// of equal costs. `maximum_rows` must come from maximum_key_block_rows and be non-zero.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                    std::uint16_t padded_dimension);

}  // namespace trelm::attention
