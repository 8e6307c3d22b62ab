// Row fragments: which parts of a piece list overlap a target run of rows, and the two verdicts over
// them, an exact cover and the sum of the rows.
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/row_fragments.h"

namespace trelm {
namespace {

// Each expected fragment reads, by the cases, as piece index, first row within that piece, first
// row within the target, and row count: piece {5, 30} against target {10, 10} gives {0, 5, 0, 10}.
TEST(RowFragments, OverlapsInPieceOrderWithTheirCoverVerdicts) {
  struct Case {
    const char* name;
    std::vector<RowPartition> pieces;
    RowPartition target;
    std::vector<RowFragment> expected;
    std::uint64_t rows;
    // Exact needs the overlaps to fill the target with no gap and no row twice, so a row sum equal
    // to the target is not enough, as the overlap-and-gap case shows.
    bool exact;
  };
  const Case cases[] = {
      {"pieces out of row order", {{10, 10}, {0, 10}}, {0, 20}, {{0, 0, 10, 10}, {1, 0, 0, 10}}, 20, true},
      {"a gap", {{0, 10}, {12, 8}}, {0, 20}, {{0, 0, 0, 10}, {1, 0, 12, 8}}, 18, false},
      {"an overlap and a gap that sum to the target", {{0, 12}, {10, 8}}, {0, 20},
       {{0, 0, 0, 12}, {1, 0, 10, 8}}, 20, false},
      {"a duplicated piece", {{0, 20}, {0, 20}}, {0, 20}, {{0, 0, 0, 20}, {1, 0, 0, 20}}, 40, false},
      {"a piece wider than the target", {{5, 30}}, {10, 10}, {{0, 5, 0, 10}}, 10, true},
      {"pieces that only touch the target", {{0, 10}, {10, 5}, {15, 10}}, {10, 5}, {{1, 0, 0, 5}}, 5, true},
      {"a piece without rows", {{0, 0}, {0, 4}}, {0, 4}, {{1, 0, 0, 4}}, 4, true},
      {"the target starts inside the only piece", {{0, 10}}, {5, 10}, {{0, 5, 0, 5}}, 5, false},
      {"rows past 65535", {{65530, 10}}, {65534, 5}, {{0, 4, 0, 5}}, 5, true},
      {"no piece for an empty target", {}, {3, 0}, {}, 0, true},
      {"no piece for a target with rows", {}, {3, 2}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The projection hands each piece back as its own row run, since the pieces here are plain
    // partitions; pieces that only touch the target or have no rows yield no fragment.
    const RowCover cover =
        cover_rows(std::span<const RowPartition>(c.pieces), c.target, [](const RowPartition& piece) { return piece; });
    EXPECT_EQ(cover.fragments, c.expected);
    EXPECT_EQ(cover.rows, c.rows);
    EXPECT_EQ(cover.exact, c.exact);
  }
}

}  // namespace
}  // namespace trelm
