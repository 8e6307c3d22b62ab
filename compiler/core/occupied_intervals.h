// Occupied-interval lists: the per-tile form of busy tile memory.
//
// The allocation store reports occupancy in this form and the free-region
// allocators take it. A list holds half-open byte ranges [start, end); a
// normalised list is sorted by start and no two of its ranges overlap or touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "support/debug_format_spec.h"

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

// As normalize_occupied_intervals, on the ranges in place; the normalised list
// is the first `n` of them, n returned.
std::size_t normalize_occupied_range(std::span<OccupiedInterval> intervals);

// Normalises every tile's list in place.
void merge_occupied_intervals(std::span<OccupiedIntervals> intervals_by_tile);

// One occupied-interval list per tile, all kept in one array: the store's
// occupancy answer. Read a tile's list as `answer[tile]` (a read-only range of
// OccupiedInterval); copy it where a changeable list is needed.
class OccupancyByTile {
public:
  // No tiles.
  OccupancyByTile() = default;
  // `tile_count` empty lists.
  explicit OccupancyByTile(std::size_t tile_count) : ends_(tile_count, 0) {}
  // Tile t holds intervals [ends[t - 1], ends[t]) (from 0 for tile 0); the ends
  // must not decrease (reading a list whose end lies before its start is a
  // defect) and the last must be the interval count.
  OccupancyByTile(std::vector<OccupiedInterval> intervals, std::vector<std::size_t> ends);
  // The lists as given, one per tile.
  static OccupancyByTile from_lists(const OccupiedIntervalsByTile& lists);

  // The number of tiles.
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The list of one tile; a tile at or beyond size() is a defect.
  std::span<const OccupiedInterval> operator[](std::size_t tile) const;
  // Every tile's list, tile after tile; tile t's ends at ends()[t].
  std::span<const OccupiedInterval> intervals() const { return intervals_; }
  std::span<const std::size_t> ends() const { return ends_; }
  // A changeable copy: one list per tile.
  OccupiedIntervalsByTile lists() const;

  bool operator==(const OccupancyByTile&) const = default;
  friend bool operator==(const OccupancyByTile& answer, const OccupiedIntervalsByTile& lists);

private:
  std::vector<OccupiedInterval> intervals_;
  std::vector<std::size_t> ends_;
};

}  // namespace trelm

// Written as its lists: `[[(16, 32)], []]`.
template <>
struct fmt::formatter<trelm::OccupancyByTile> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::OccupancyByTile& occupancy, fmt::format_context& context) const;
};
