// Balanced row partitions: a matrix's rows cut into parts whose heights differ
// by at most one row, the taller parts first. Row shards, multiply row blocks
// and attention's query and key blocks are all cut this way, so that a shard
// produced by one planner lines up with the rows another planner expects.
#pragma once

#include <cstdint>

namespace trelm {

// Rows [start, start + rows): one part of a balanced partition, or any other run of rows (a piece or
// a target of compiler/core/row_fragments.h). The end is computed in 32 bits.
struct RowPartition {
  std::uint16_t start = 0;
  std::uint16_t rows = 0;

  bool operator==(const RowPartition&) const = default;
};

// `parts` parts of a row count of at most 65535: the first `larger_parts` hold base_rows + 1 rows,
// the others base_rows.
struct BalancedRows {
  std::uint16_t parts = 0;
  std::uint16_t base_rows = 0;
  std::uint16_t larger_parts = 0;

  // `total` rows in `parts` parts; `parts` must be non-zero and `total` at most 65535.
  static BalancedRows split(std::uint32_t total, std::uint16_t parts);
  // `total` rows in the fewest parts of at most `block_rows` rows: ceil(total / block_rows) of them.
  // `block_rows` must be non-zero and `total` in 1 ..= 65535.
  static BalancedRows in_blocks_of(std::uint32_t total, std::uint16_t block_rows);

  // The rows of part `part`, for any index: parts past the end count as smaller ones.
  std::uint16_t rows(std::uint32_t part) const;
  // The first row of part `part`, which must not exceed the part count (the start of part `parts` is the
  // total).
  std::uint16_t start(std::uint32_t part) const;
  // Part `part`, which must be below the part count.
  RowPartition part(std::uint32_t part) const;
  // The rows of the tallest part.
  std::uint16_t maximum_rows() const;

  bool operator==(const BalancedRows&) const = default;
};

// Part `index` of `total` rows cut into `parts` balanced parts. `parts` must be non-zero and `index`
// below it.
RowPartition balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

}  // namespace trelm
