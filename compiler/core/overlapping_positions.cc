/*
 * Compares overlap answers with plain lists and ties an answer's positions to the allocation list
 * it points into. The answer's own iterators walk the merged positions, so the comparisons see
 * them in ascending order.
 */
#include "compiler/core/overlapping_positions.h"

#include <algorithm>

#include "support/defect.h"

namespace trelm {

bool operator==(const OverlappingPositions& answer, const std::vector<std::uint64_t>& positions) {
  return answer.size() == positions.size() && std::ranges::equal(answer, positions);
}

OverlappingAllocations::OverlappingAllocations(OverlappingPositions positions, std::span<const Allocation> allocations)
    : positions_(std::move(positions)), allocations_(allocations.data()) {
  // bound() is one above the largest position, so bound() <= size means every position indexes the
  // list; the message names that largest position, bound() - 1, which exists whenever the check
  // fails.
  TRELM_ASSERT(positions_.bound() <= allocations.size(), "overlap answer names position {} of {} allocations",
               positions_.bound() - 1, allocations.size());
}

bool operator==(const OverlappingAllocations& answer, const std::vector<const Allocation*>& allocations) {
  return answer.size() == allocations.size() && std::ranges::equal(answer, allocations);
}

}  // namespace trelm
