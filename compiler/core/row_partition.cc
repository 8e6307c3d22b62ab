/*
 * Cuts a row count into balanced parts: split stores only the part count, quotient and remainder,
 * and every later query derives a part's height and start from those three numbers. The remainder
 * parts, first in order, take one extra row each. in_blocks_of only picks the part count, then
 * defers to split.
 */
#include "compiler/core/row_partition.h"

#include <algorithm>

#include "support/defect.h"

namespace trelm {

BalancedRows BalancedRows::split(std::uint32_t total, std::uint16_t parts) {
  TRELM_ASSERT(parts != 0 && total <= UINT16_MAX, "{} rows in {} balanced parts", total, parts);
  return BalancedRows{parts, static_cast<std::uint16_t>(total / parts), static_cast<std::uint16_t>(total % parts)};
}

BalancedRows BalancedRows::in_blocks_of(std::uint32_t total, std::uint16_t block_rows) {
  TRELM_ASSERT(total != 0 && total <= UINT16_MAX && block_rows != 0, "{} rows in blocks of {}", total, block_rows);
  // At most `total`, so 16-bit.
  return split(total, static_cast<std::uint16_t>((total + block_rows - 1) / block_rows));
}

std::uint16_t BalancedRows::rows(std::uint32_t part) const {
  // Example: 10 rows in 3 parts gives base 3 and 1 larger part, so part 0 has 4 rows and parts 1
  // and 2 have 3.
  return static_cast<std::uint16_t>(base_rows + (part < larger_parts ? 1U : 0U));
}

std::uint16_t BalancedRows::start(std::uint32_t part) const {
  // Each earlier part adds base rows plus one if it was larger: with 10 rows in 3 parts, start(2)
  // = 2*3 + min(2,1) = 7 and start(3) = 10.
  TRELM_ASSERT(part <= parts, "start of balanced part {} of {}", part, parts);
  // At most the total, which is 16-bit.
  return static_cast<std::uint16_t>(part * base_rows + std::min<std::uint32_t>(part, larger_parts));
}

RowPartition BalancedRows::part(std::uint32_t part) const {
  TRELM_ASSERT(part < parts, "balanced partition part {} of {}", part, parts);
  return RowPartition{start(part), rows(part)};
}

// Part 0 is a larger part whenever any exist; otherwise every part has base rows.
std::uint16_t BalancedRows::maximum_rows() const {
  return rows(0);
}

RowPartition balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  TRELM_ASSERT(parts != 0 && index < parts, "balanced partition part {} of {}", index, parts);
  return BalancedRows::split(total, parts).part(index);
}

}  // namespace trelm
