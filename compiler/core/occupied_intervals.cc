#include "compiler/core/occupied_intervals.h"

#include <algorithm>

namespace trelm {

void normalize_occupied_intervals(OccupiedIntervals& intervals) {
  const auto starts_decrease = std::adjacent_find(intervals.begin(), intervals.end(),
                                                  [](const OccupiedInterval& a, const OccupiedInterval& b) {
                                                    return a.first > b.first;
                                                  });
  if (starts_decrease != intervals.end()) {
    std::sort(intervals.begin(), intervals.end());
  }
  // Entries [0, written) are the merged ranges so far; the last of them may still grow.
  std::size_t written = 0;
  for (std::size_t read = 0; read < intervals.size(); ++read) {
    const OccupiedInterval range = intervals[read];
    if (written > 0 && range.first <= intervals[written - 1].second) {
      intervals[written - 1].second = std::max(intervals[written - 1].second, range.second);
      continue;
    }
    intervals[written] = range;
    ++written;
  }
  intervals.resize(written);
}

void merge_occupied_intervals(std::span<OccupiedIntervals> intervals_by_tile) {
  for (OccupiedIntervals& intervals : intervals_by_tile) {
    normalize_occupied_intervals(intervals);
  }
}

}  // namespace trelm
