// Balanced row partitions: part heights differ by at most one row, the taller parts come first, and
// the parts follow each other from row 0 to the total.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/row_partition.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Every part of the partition, in order.
std::vector<RowPartition> parts_of(const BalancedRows& partition) {
  std::vector<RowPartition> parts;
  // Asks only for indices below parts, since part(parts) is a defect.
  for (std::uint32_t part = 0; part < partition.parts; ++part) {
    parts.push_back(partition.part(part));
  }
  return parts;
}

TEST(RowPartition, CutsRowsIntoBalancedPartsTallerFirst) {
  struct Case {
    const char* name;
    BalancedRows partition;
    std::vector<RowPartition> expected;
    // Height of the tallest part, the rows divided by the parts and rounded up: 29 over 3 gives
    // 10, 2 over 4 gives 1.
    std::uint16_t maximum_rows;
  };
  // split(29, 3) gives 9 rows each with 2 left over, and those go to the first two parts;
  // in_blocks_of takes the part count as rows over block size rounded up and then splits evenly,
  // so 30 rows in blocks of 16 become two parts of 15, not 16 and 14.
  const Case cases[] = {
      {"even split", BalancedRows::split(27, 3), {{0, 9}, {9, 9}, {18, 9}}, 9},
      {"two taller parts", BalancedRows::split(29, 3), {{0, 10}, {10, 10}, {20, 9}}, 10},
      {"one row per part", BalancedRows::split(7, 7), {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, 1},
      {"fewer rows than parts", BalancedRows::split(2, 4), {{0, 1}, {1, 1}, {2, 0}, {2, 0}}, 1},
      {"no rows", BalancedRows::split(0, 2), {{0, 0}, {0, 0}}, 0},
      {"the largest total", BalancedRows::split(65535, 2), {{0, 32768}, {32768, 32767}}, 32768},
      {"blocks of 10 over 29 rows", BalancedRows::in_blocks_of(29, 10), {{0, 10}, {10, 10}, {20, 9}}, 10},
      {"blocks of 16 over 30 rows", BalancedRows::in_blocks_of(30, 16), {{0, 15}, {15, 15}}, 15},
      {"one block holds every row", BalancedRows::in_blocks_of(10, 10), {{0, 10}}, 10},
      {"a block larger than the rows", BalancedRows::in_blocks_of(1, 65535), {{0, 1}}, 1},
      {"blocks of one row", BalancedRows::in_blocks_of(3, 1), {{0, 1}, {1, 1}, {2, 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parts_of(c.partition), c.expected);
    EXPECT_EQ(c.partition.maximum_rows(), c.maximum_rows);
    // start also accepts the index one past the last part and answers the total row count there.
    EXPECT_EQ(c.partition.start(c.partition.parts), c.expected.back().start + c.expected.back().rows);
    for (std::uint16_t index = 0; index < c.expected.size(); ++index) {
      // The free function, given the total read back from start(parts), must agree part by part
      // with the member partition.
      EXPECT_EQ(balanced_partition(static_cast<std::uint16_t>(c.partition.start(c.partition.parts)), c.partition.parts,
                                   index),
                c.expected[index]);
    }
  }
  EXPECT_THROW(static_cast<void>(BalancedRows::split(4, 0)), Defect);
  // Zero rows are a defect for in_blocks_of even though split accepts them, and 65536 rows no
  // longer fit the 16-bit total.
  EXPECT_THROW(static_cast<void>(BalancedRows::in_blocks_of(0, 4)), Defect);
  EXPECT_THROW(static_cast<void>(BalancedRows::in_blocks_of(4, 0)), Defect);
  EXPECT_THROW(static_cast<void>(BalancedRows::in_blocks_of(65536, 4)), Defect);
  EXPECT_THROW(static_cast<void>(BalancedRows::split(4, 2).part(2)), Defect);
  EXPECT_THROW(static_cast<void>(balanced_partition(4, 2, 2)), Defect);
}

}  // namespace
}  // namespace trelm
