// Occupied-interval lists: the per-tile form of busy tile memory.
//
// The allocation store reports occupancy in this form and the free-region
// allocators take it. A list holds half-open byte ranges [start, end); a
// normalised list is sorted by start and no two of its ranges overlap or touch.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace trelm {

// A half-open range [first, second) of byte addresses in one tile's memory.
using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;
// The busy ranges of one tile.
using OccupiedIntervals = std::vector<OccupiedInterval>;
// One list per tile, indexed by tile number.
using OccupiedIntervalsByTile = std::vector<OccupiedIntervals>;

// Sorts the list by (start, end) when its starts ever decrease, then merges
// overlapping and touching ranges in place. Ranges with start >= end are kept
// and merge like any other.
void normalize_occupied_intervals(OccupiedIntervals& intervals);

// Normalises every tile's list in place.
void merge_occupied_intervals(std::span<OccupiedIntervals> intervals_by_tile);

}  // namespace trelm
