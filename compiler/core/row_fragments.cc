#include "compiler/core/row_fragments.h"

#include <algorithm>

namespace trelm {

bool covers_exactly(std::span<RowFragment> fragments, std::uint32_t rows) {
  std::ranges::stable_sort(fragments, {}, &RowFragment::destination_row_start);
  std::uint32_t next_row = 0;
  for (const RowFragment& fragment : fragments) {
    if (fragment.destination_row_start != next_row) {
      return false;  // a gap before this fragment, or an overlap with the one before
    }
    next_row += fragment.copy_rows;
  }
  return next_row == rows;
}

std::optional<RowFragment> row_overlap(RowPartition piece, RowPartition target, std::size_t source) {
  // Ends in 32 bits: a 16-bit start and row count may pass 65535.
  const std::uint32_t start = std::max(piece.start, target.start);
  const std::uint32_t end =
      std::min(std::uint32_t{piece.start} + piece.rows, std::uint32_t{target.start} + target.rows);
  if (start >= end) {
    return std::nullopt;
  }
  // All three lie within both row counts, which are 16-bit.
  return RowFragment{source, static_cast<std::uint16_t>(start - piece.start),
                     static_cast<std::uint16_t>(start - target.start), static_cast<std::uint16_t>(end - start)};
}

}  // namespace trelm
