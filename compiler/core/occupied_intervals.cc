/*
 * Normalises lists of occupied byte ranges into sorted, disjoint ranges in place, and stores the
 * lists of every tile in one flat vector. OccupancyByTile keeps the intervals of all tiles back to
 * back, with ends_ holding each tile's cumulative end, so operator[] reads a tile's list as a
 * subspan without copying. lists and the comparison with nested lists convert between the two
 * forms.
 */
#include "compiler/core/occupied_intervals.h"

#include <algorithm>

#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {

std::size_t normalize_occupied_range(std::span<OccupiedInterval> intervals) {
  // Sorting runs only when some start decreases, so input already in start order is merged without
  // a sort.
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
    // Using <= joins touching ranges as well as overlapping ones: [0, 4) and [4, 8) become [0, 8).
    if (written > 0 && range.first <= intervals[written - 1].second) {
      // The larger end is kept, so a range inside the previous one cannot shrink it: [0, 10) then
      // [2, 5) stays [0, 10).
      intervals[written - 1].second = std::max(intervals[written - 1].second, range.second);
      continue;
    }
    // Writing at written is safe because written never passes read.
    intervals[written] = range;
    ++written;
  }
  return written;
}

void normalize_occupied_intervals(OccupiedIntervals& intervals) {
  // The merged ranges fill the front of the list, and the resize drops the leftover tail.
  intervals.resize(normalize_occupied_range(intervals));
}

void merge_occupied_intervals(std::span<OccupiedIntervals> intervals_by_tile) {
  for (OccupiedIntervals& intervals : intervals_by_tile) {
    normalize_occupied_intervals(intervals);
  }
}

OccupancyByTile::OccupancyByTile(std::vector<OccupiedInterval> intervals, std::vector<std::size_t> ends)
    : intervals_(std::move(intervals)), ends_(std::move(ends)) {
  // Decreasing ends are caught where a list is read, which costs nothing here.
  TRELM_ASSERT(ends_.empty() ? intervals_.empty() : ends_.back() == intervals_.size(),
               "occupancy list ends stop at {} of {} intervals", ends_.empty() ? 0 : ends_.back(), intervals_.size());
}

OccupancyByTile OccupancyByTile::from_lists(const OccupiedIntervalsByTile& lists) {
  std::vector<OccupiedInterval> intervals;
  std::vector<std::size_t> ends;
  ends.reserve(lists.size());
  for (const OccupiedIntervals& list : lists) {
    intervals.insert(intervals.end(), list.begin(), list.end());
    // Ends are cumulative: lists of 2, 0 and 3 intervals give ends 2, 2 and 5.
    ends.push_back(intervals.size());
  }
  return OccupancyByTile(std::move(intervals), std::move(ends));
}

std::span<const OccupiedInterval> OccupancyByTile::operator[](std::size_t tile) const {
  const std::size_t end = checked_at(ends_, tile);
  // With ends 2, 2 and 5, tile 1 reads [2, 2), an empty list, and tile 2 reads [2, 5).
  const std::size_t start = tile == 0 ? 0 : ends_[tile - 1];
  // Ends that decrease are caught here, on read.
  TRELM_ASSERT(start <= end, "occupancy list of tile {} ends at {} before it starts at {}", tile, end, start);
  return std::span<const OccupiedInterval>(intervals_).subspan(start, end - start);
}

OccupiedIntervalsByTile OccupancyByTile::lists() const {
  OccupiedIntervalsByTile lists;
  lists.reserve(size());
  for (std::size_t tile = 0; tile < size(); ++tile) {
    const std::span<const OccupiedInterval> list = (*this)[tile];
    lists.emplace_back(list.begin(), list.end());
  }
  return lists;
}

// Two values are equal when they have the same tile count and equal intervals on each tile,
// compared by value.
bool operator==(const OccupancyByTile& answer, const OccupiedIntervalsByTile& lists) {
  if (answer.size() != lists.size()) {
    return false;
  }
  for (std::size_t tile = 0; tile < lists.size(); ++tile) {
    if (!std::ranges::equal(answer[tile], lists[tile])) {
      return false;
    }
  }
  return true;
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::OccupancyByTile>::format(const trelm::OccupancyByTile& occupancy,
                                                                             fmt::format_context& context) const {
  // The flat storage is copied back into per-tile lists, so the printed form matches that of
  // OccupiedIntervalsByTile.
  return fmt::format_to(context.out(), "{}", trelm::debug(occupancy.lists()));
}
