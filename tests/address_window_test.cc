// Address-window partitioning: its messages and sums near the top of the 32-bit range.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/memory/address_window.h"
#include "support/defect.h"
#include "tests/memory_test_support.h"

namespace trelm::placement {
namespace {

using testing::memory_message;

// One call to partition_address_window, with its arguments and the exact memory-error text it must
// produce; name only labels the case in a failure message.
struct PartitionCase {
  const char* name;
  std::vector<WindowRequirement> requirements;
  std::uint16_t tile_count;
  std::uint32_t base;
  std::uint32_t limit;
  std::uint32_t alignment;
  std::string expected;
};

TEST(AddressWindowTest, FailuresReportTheirExactMessages) {
  // The window 0x1000..0x1040 spans 64 bytes, so tile 1's 65-byte operation is the one named. A
  // tile index equal to tile_count is out of range. Alignments 0 and 12 are both rejected, like a
  // zero tile count or an empty window.
  const std::vector<PartitionCase> cases = {
      {"no tiles", {}, 0, 0x1000, 0x1040, 16, "invalid per-tile address-window requirements"},
      {"empty window", {}, 2, 0x1040, 0x1040, 16, "invalid per-tile address-window requirements"},
      {"alignment 0", {}, 2, 0x1000, 0x1040, 0, "invalid per-tile address-window requirements"},
      {"alignment 12", {}, 2, 0x1000, 0x1040, 12, "invalid per-tile address-window requirements"},
      {"tile at the tile count", {{2, {16}}}, 2, 0x1000, 0x1040, 16, "invalid per-tile address-window requirements"},
      {"oversized operation", {{0, {16}}, {1, {65}}}, 2, 0x1000, 0x1040, 16,
       "one operation requires more than 64 bytes in tile 1 address window"},
      {"sum beyond 32 bits", {{0, {0xFFFFFF00, 0x200}}}, 1, 0x10, 0x20, 16, "address-window allocation overflow"},
      // The sum fits, but rounding it up does not: it must not wrap to a small end that seems to fit.
      {"rounding beyond 32 bits", {{0, {0xF1}}}, 1, 0xFFFFFF00, 0xFFFFFFFF, 32, "address-window allocation overflow"},
  };
  // In the last case, 0xFFFFFF00 plus 0xF1 is 0xFFFFFFF1, which fits in 32 bits, but aligning it
  // up to 32 gives 0x100000000, one past the range.
  for (const PartitionCase& partition_case : cases) {
    EXPECT_EQ(memory_message(partition_address_window(partition_case.requirements, partition_case.tile_count,
                                                      partition_case.base, partition_case.limit,
                                                      partition_case.alignment)),
              partition_case.expected)
        << partition_case.name;
  }
}

TEST(AddressWindowTest, AlignUpThatCannotFit32BitsIsADefect) {
  // 0xFFFFFFE0 is already a multiple of 32, so it comes back unchanged even this close to the top.
  EXPECT_EQ(align_up(0xFFFFFFE0, 32), 0xFFFFFFE0u);
  // The next multiple of 32 above 0xFFFFFFE1 is 0x100000000, which does not fit in 32 bits.
  EXPECT_THROW(static_cast<void>(align_up(0xFFFFFFE1, 32)), Defect);
  // An alignment of 0 is also a defect rather than a division by zero.
  EXPECT_THROW(static_cast<void>(align_up(5, 0)), Defect);
}

}  // namespace
}  // namespace trelm::placement
