// Row fragments: the parts of a list of row pieces (shards, blocks, pieces of
// a matrix) that overlap one target run of rows, and whether they fill it.
//
// A planner that gathers a destination block or shard from pieces of another
// row grid copies one fragment per overlapping piece. Which pieces count
// (a column filter), the order it copies them in and the verdict it requires
// (exact cover, or a sum of rows) stay with the planner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/core/row_partition.h"

namespace trelm {

// The overlap of one piece with the target's rows.
struct RowFragment {
  std::size_t source = 0;                   // the piece's position in its list
  std::uint16_t source_row_start = 0;       // first row copied, counted from the piece's first row
  std::uint16_t destination_row_start = 0;  // first row copied, counted from the target's first row
  std::uint16_t copy_rows = 0;              // never 0

  bool operator==(const RowFragment&) const = default;
};

// The fragments of a target and the two verdicts planners judge them by.
struct RowCover {
  std::vector<RowFragment> fragments;  // in piece order
  std::uint64_t rows = 0;              // copy_rows summed over the fragments; overlaps count twice
  bool exact = false;                  // every row of the target lies in exactly one fragment
};

// Whether the fragments, ordered by destination row, follow each other from row 0 to `rows`
// without gap or overlap (no fragments cover 0 rows exactly). Sorts them by destination row,
// keeping the order of equal starts.
bool covers_exactly(std::span<RowFragment> fragments, std::uint32_t rows);

// The overlap of `piece` with `target`, or none when they share no row.
std::optional<RowFragment> row_overlap(RowPartition piece, RowPartition target, std::size_t source);

// The fragments of the pieces that overlap `target` and their verdicts. `rows_of(piece)` gives a
// piece's rows as a RowPartition; a piece that must not count gives no rows.
template <class Piece, class RowsOf>
RowCover cover_rows(std::span<const Piece> pieces, RowPartition target, RowsOf&& rows_of) {
  RowCover cover;
  for (std::size_t position = 0; position < pieces.size(); ++position) {
    if (const std::optional<RowFragment> fragment = row_overlap(rows_of(pieces[position]), target, position)) {
      cover.fragments.push_back(*fragment);
      cover.rows += fragment->copy_rows;
    }
  }
  std::vector<RowFragment> by_destination = cover.fragments;
  cover.exact = covers_exactly(by_destination, target.rows);
  return cover;
}

}  // namespace trelm
