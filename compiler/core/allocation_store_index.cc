#include "compiler/core/allocation_store_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <unordered_set>

#include "compiler/core/memory_arena.h"
#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Whether no answer shares `list` any more, so that it may be changed in place. The fence orders the
// answers' last reads of the list, released with their references, before the caller's writes. The
// thread sanitizer cannot follow a fence: under it a list once made is never changed, and the index
// drops it for the next query to rebuild.
bool unshared(const std::shared_ptr<std::vector<std::uint64_t>>& list) {
#if defined(__SANITIZE_THREAD__)
  static_cast<void>(list);
  return false;
#else
  if (list.use_count() != 1) {
    return false;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}

// Grows `list` with empty entries so that `index` is a valid entry.
template <class List>
void grow_to_hold(List& list, std::uint64_t index) {
  TRELM_ASSERT(index < list.max_size(), "index list cannot grow to hold entry {}", index);
  if (list.size() <= index) {
    list.resize(index + 1);
  }
}

// Sorts positions below `length` ascending and removes repeats (an allocation that returned to an end it
// had before has several current entries). A list that is long beside the store is sorted through a
// bitmap of the whole store, which costs a word per 64 positions instead of a comparison sort.
void sort_distinct_positions(std::vector<std::uint64_t>& positions, std::size_t length) {
  if (positions.size() < 64 || positions.size() * 8 < length / 64) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return;
  }
  std::vector<std::uint64_t> bits(length / 64 + 1);
  for (const std::uint64_t position : positions) {
    checked_at(bits, position / 64) |= std::uint64_t{1} << (position % 64);
  }
  positions.clear();
  for (std::size_t word = 0; word < bits.size(); ++word) {
    for (std::uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
      positions.push_back(word * 64 + static_cast<std::uint64_t>(std::countr_zero(rest)));
    }
  }
}

// Joins overlapping and touching ranges of [first, last), which is sorted by start, in place; returns
// the end of the joined ranges.
OccupiedInterval* join_sorted_ranges(OccupiedInterval* first, OccupiedInterval* last) {
  if (first == last) {
    return last;
  }
  OccupiedInterval* written = first;
  for (OccupiedInterval* read = first + 1; read != last; ++read) {
    if (read->first <= written->second) {
      written->second = std::max(written->second, read->second);
    } else {
      *++written = *read;
    }
  }
  return written + 1;
}

// The normalised lists clipped to the window, tile by tile; clipping keeps a list normalised.
OccupancyByTile clip_lists(const OccupancyByTile& lists, const MemoryArena& window) {
  std::vector<OccupiedInterval> intervals;
  intervals.reserve(lists.intervals().size());
  std::vector<std::size_t> ends;
  ends.reserve(lists.size());
  for (std::size_t tile = 0; tile < lists.size(); ++tile) {
    for (const auto& [start, end] : lists[tile]) {
      if (const auto range = clip_to_arena(start, end, window)) {
        intervals.push_back(*range);
      }
    }
    ends.push_back(intervals.size());
  }
  return OccupancyByTile(std::move(intervals), std::move(ends));
}

// Exactly `tile_count` normalised lists: the ranges of the normalised `lists` (tiles beyond it hold
// none) and of `extra`, all clipped to the window. An extra range on a tile at or above the count is
// a defect. The lists' ranges are copied in blocks; only the tiles that receive an extra range are
// merged one by one.
OccupancyByTile combine(const OccupancyByTile& lists, std::span<const TileInterval> extra, std::size_t tile_count,
                        const MemoryArena& window) {
  TRELM_ASSERT(lists.size() <= tile_count, "{} occupancy lists combined into {} tiles", lists.size(), tile_count);
  bool inside = true;
  for (const auto& [start, end] : lists.intervals()) {
    inside &= start >= window.base && end <= window.limit;
  }
  if (!inside) {
    return combine(clip_lists(lists, window), extra, tile_count, window);
  }

  // The extra ranges that reach into the window, grouped by tile (a counting sort).
  std::vector<TileInterval> clipped;
  clipped.reserve(extra.size());
  // 32-bit counts: fewer bytes to clear on every query; no query holds 2^32 ranges.
  TRELM_ASSERT(extra.size() < UINT32_MAX, "{} ranges in one occupancy query", extra.size());
  std::vector<std::uint32_t> extra_ends(tile_count + 1, 0);
  for (const TileInterval& range : extra) {
    TRELM_ASSERT(range.tile < tile_count, "a range on tile {} lies outside the {} tiles of an occupancy query",
                 range.tile, tile_count);
    if (const auto inside_range = clip_to_arena(range.interval.first, range.interval.second, window)) {
      clipped.push_back(TileInterval{range.tile, *inside_range});
      ++extra_ends[range.tile + 1];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    extra_ends[tile + 1] += extra_ends[tile];
  }
  std::vector<TileInterval> grouped(clipped.size());
  for (const TileInterval& range : clipped) {
    grouped[extra_ends[range.tile]++] = range;
  }

  const std::span<const OccupiedInterval> listed = lists.intervals();
  const auto listed_end = [&](std::size_t tile) { return tile < lists.size() ? lists.ends()[tile] : listed.size(); };
  // Written through `out`; the vector is cut to the written length at the end.
  std::vector<OccupiedInterval> intervals(listed.size() + grouped.size());
  OccupiedInterval* const first_out = intervals.data();
  OccupiedInterval* out = first_out;
  std::vector<std::size_t> ends(tile_count);
  // Tiles below `next_tile` have their ends; listed ranges below `copied` are written; every later
  // listed range lands `shift` places further on than in `lists`.
  std::size_t next_tile = 0;
  std::size_t copied = 0;
  std::ptrdiff_t shift = 0;
  const auto copy_listed_through = [&](std::size_t tile_end) {
    const std::size_t stop = tile_end == 0 ? 0 : listed_end(tile_end - 1);
    out = std::copy(listed.begin() + static_cast<std::ptrdiff_t>(copied),
                    listed.begin() + static_cast<std::ptrdiff_t>(stop), out);
    copied = stop;
    for (; next_tile < tile_end; ++next_tile) {
      ends[next_tile] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(listed_end(next_tile)) + shift);
    }
  };
  for (std::size_t group = 0; group < grouped.size();) {
    const std::uint16_t tile = grouped[group].tile;
    std::size_t group_end = group + 1;
    while (group_end < grouped.size() && grouped[group_end].tile == tile) {
      ++group_end;
    }
    copy_listed_through(tile);
    // The tile's extra ranges sorted by start (there are seldom more than a few), merged with its
    // sorted list, then touching and overlapping ranges joined.
    for (std::size_t i = group + 1; i < group_end; ++i) {
      const TileInterval range = grouped[i];
      std::size_t j = i;
      for (; j > group && grouped[j - 1].interval.first > range.interval.first; --j) {
        grouped[j] = grouped[j - 1];
      }
      grouped[j] = range;
    }
    OccupiedInterval* const tile_out = out;
    const OccupiedInterval* own = listed.data() + copied;
    const OccupiedInterval* const own_end = listed.data() + listed_end(tile);
    for (std::size_t i = group; i < group_end; ++i) {
      const OccupiedInterval range = grouped[i].interval;
      while (own != own_end && own->first <= range.first) {
        *out++ = *own++;
      }
      *out++ = range;
    }
    out = std::copy(own, own_end, out);
    out = join_sorted_ranges(tile_out, out);
    ends[tile] = static_cast<std::size_t>(out - first_out);
    shift = static_cast<std::ptrdiff_t>(ends[tile]) - static_cast<std::ptrdiff_t>(listed_end(tile));
    copied = listed_end(tile);
    next_tile = std::size_t{tile} + 1;
    group = group_end;
  }
  copy_listed_through(tile_count);
  intervals.resize(static_cast<std::size_t>(out - first_out));
  return OccupancyByTile(std::move(intervals), std::move(ends));
}

}  // namespace

bool AllocationStoreIndex::operator==(const AllocationStoreIndex& other) const {
  const auto ascending_equal = [](const std::shared_ptr<std::vector<std::uint64_t>>& a,
                                  const std::shared_ptr<std::vector<std::uint64_t>>& b) {
    return a == b || (a && b && *a == *b);
  };
  return by_tensor == other.by_tensor && sparse_by_tensor == other.sparse_by_tensor &&
         homes_by_tile == other.homes_by_tile && all_by_tile == other.all_by_tile &&
         finite_by_live_until == other.finite_by_live_until && live_forever == other.live_forever &&
         live_forever_count == other.live_forever_count && live_forever_by_tile == other.live_forever_by_tile &&
         live_forever_additions == other.live_forever_additions &&
         ascending_equal(live_forever_ascending, other.live_forever_ascending) &&
         live_forever_latest_start == other.live_forever_latest_start && maximum_tensor == other.maximum_tensor;
}

AllocationStoreIndex AllocationStoreIndex::build(std::span<const Allocation> allocations) {
  AllocationStoreIndex index;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    index.add(position, allocations[position]);
  }
  return index;
}

void AllocationStoreIndex::add(std::uint64_t position, const Allocation& allocation) {
  const std::uint64_t tensor = allocation.tensor.value;
  // The table reaches at most a few entries per allocation recorded so far.
  const std::uint64_t table_bound = std::max<std::uint64_t>(saturating_mul<std::uint64_t>(4, position + 1), 4096);
  if (const auto sparse = sparse_by_tensor.find(tensor); sparse != sparse_by_tensor.end()) {
    sparse->second.push_back(position);
  } else if (tensor < by_tensor.size() || tensor < table_bound) {
    grow_to_hold(by_tensor, tensor);
    by_tensor[tensor].push_back(position);
  } else {
    sparse_by_tensor[tensor].push_back(position);
  }

  if (allocation.kind.is_home()) {
    grow_to_hold(homes_by_tile, allocation.tile);
    homes_by_tile[allocation.tile].push_back(position);
  }

  const std::uint32_t end = allocation.saturating_end();
  grow_to_hold(all_by_tile, allocation.tile);
  if (allocation.address < end) {
    all_by_tile[allocation.tile].emplace_back(allocation.address, end);
  }

  if (allocation.is_live_forever()) {
    const auto count = checked_add<std::uint64_t>(live_forever_count, 1);
    TRELM_ASSERT(count.has_value(), "live-forever allocation count overflows");
    live_forever.push_back(position);
    live_forever_count = *count;
    if (live_forever_by_tile && allocation.live_from != LIVE_FOREVER) {
      live_forever_additions.push_back(TileInterval{allocation.tile, {allocation.address, end}});
    }
    if (live_forever_ascending) {
      TRELM_ASSERT(live_forever_ascending->empty() || live_forever_ascending->back() < position,
                   "allocation position {} added out of order", position);
      // Extended in place only while no answer shares the list.
      if (unshared(live_forever_ascending)) {
        live_forever_ascending->push_back(position);
        live_forever_latest_start = std::max(live_forever_latest_start, allocation.live_from);
      } else {
        live_forever_ascending.reset();
      }
    }
  } else {
    finite_by_live_until[allocation.live_until].push_back(position);
  }

  maximum_tensor = std::max(maximum_tensor.value_or(0), allocation.tensor.value);
}

std::span<const std::uint64_t> AllocationStoreIndex::positions_of(TensorId tensor) const {
  if (const auto sparse = sparse_by_tensor.find(tensor.value); sparse != sparse_by_tensor.end()) {
    return sparse->second;
  }
  if (tensor.value < by_tensor.size()) {
    return by_tensor[tensor.value];
  }
  return {};
}

void AllocationStoreIndex::drop_live_forever_views() {
  live_forever_by_tile.reset();
  live_forever_additions.clear();
  live_forever_ascending.reset();
  live_forever_latest_start = 0;
}

void AllocationStoreIndex::record_live_until(std::uint64_t position, std::uint64_t previous, std::uint64_t phase) {
  // The allocation already has a current entry under its unchanged end; another would only make
  // the lists grow with every repeated retiming.
  if (previous == phase) {
    return;
  }
  if (previous == LIVE_FOREVER) {
    TRELM_ASSERT(live_forever_count > 0, "live-forever allocation count underflows at position {}", position);
    --live_forever_count;
    drop_live_forever_views();
  } else if (phase == LIVE_FOREVER) {
    const auto count = checked_add<std::uint64_t>(live_forever_count, 1);
    TRELM_ASSERT(count.has_value(), "live-forever allocation count overflows");
    live_forever_count = *count;
    drop_live_forever_views();
  }
  if (phase == LIVE_FOREVER) {
    live_forever.push_back(position);
  } else {
    finite_by_live_until[phase].push_back(position);
  }
}

void AllocationStoreIndex::record_live_from(const Allocation& before, std::uint64_t phase) {
  if (!before.is_live_forever()) {
    return;
  }
  // Starting at the end value empties a lifetime, which takes the range out of the occupancy cache.
  if ((before.live_from == LIVE_FOREVER) != (phase == LIVE_FOREVER)) {
    live_forever_by_tile.reset();
    live_forever_additions.clear();
  }
  live_forever_latest_start = std::max(live_forever_latest_start, phase);
}

void AllocationStoreIndex::record_resident(std::uint64_t position, const Allocation& before) {
  if (before.is_live_forever()) {
    // The lifetime now starts at 0: an empty one becomes whole again.
    if (before.live_from == LIVE_FOREVER) {
      live_forever_by_tile.reset();
      live_forever_additions.clear();
    }
    return;
  }
  const auto count = checked_add<std::uint64_t>(live_forever_count, 1);
  TRELM_ASSERT(count.has_value(), "live-forever allocation count overflows");
  live_forever_count = *count;
  live_forever.push_back(position);
  drop_live_forever_views();
}

void AllocationStoreIndex::compact_live_forever(std::span<const Allocation> allocations) {
  // Small lists never compact; above 1024 entries, once more than half of the list is stale.
  const std::uint64_t threshold = std::max<std::uint64_t>(saturating_mul<std::uint64_t>(live_forever_count, 2), 1024);
  if (live_forever.size() <= threshold) {
    return;
  }
  std::unordered_set<std::uint64_t> kept;
  kept.reserve(live_forever_count);
  std::vector<std::uint64_t> current;
  current.reserve(live_forever_count);
  for (const std::uint64_t position : live_forever) {
    if (checked_at(allocations, position).is_live_forever() && kept.insert(position).second) {
      current.push_back(position);
    }
  }
  live_forever = std::move(current);
}

OverlappingPositions AllocationStoreIndex::overlapping(std::span<const Allocation> allocations, std::uint64_t from,
                                                       std::uint64_t until) {
  if (from >= until) {
    return {};
  }
  compact_live_forever(allocations);
  if (!live_forever_ascending) {
    auto ascending = std::make_shared<std::vector<std::uint64_t>>();
    ascending->reserve(live_forever_count);
    std::uint64_t latest_start = 0;
    for (const std::uint64_t position : live_forever) {
      const Allocation& allocation = checked_at(allocations, position);
      if (allocation.is_live_forever()) {
        ascending->push_back(position);
        latest_start = std::max(latest_start, allocation.live_from);
      }
    }
    sort_distinct_positions(*ascending, allocations.size());
    live_forever_ascending = std::move(ascending);
    live_forever_latest_start = latest_start;
  }

  // Every live-forever allocation starting before `until` overlaps the span.
  std::shared_ptr<const std::vector<std::uint64_t>> forever = live_forever_ascending;
  if (live_forever_latest_start >= until) {
    auto started = std::make_shared<std::vector<std::uint64_t>>();
    for (const std::uint64_t position : *live_forever_ascending) {
      if (checked_at(allocations, position).live_from < until) {
        started->push_back(position);
      }
    }
    forever = std::move(started);
  }

  std::vector<std::uint64_t> others;
  for (auto group = finite_by_live_until.upper_bound(from); group != finite_by_live_until.end(); ++group) {
    const auto& [end, group_positions] = *group;
    for (const std::uint64_t position : group_positions) {
      const Allocation& allocation = checked_at(allocations, position);
      if (allocation.live_until == end && allocation.live_from < until) {
        others.push_back(position);
      }
    }
  }
  sort_distinct_positions(others, allocations.size());
  return OverlappingPositions(std::move(forever), std::move(others));
}

OccupancyByTile AllocationStoreIndex::occupied_to_end(std::span<const Allocation> allocations,
                                                      std::uint16_t tile_count, std::uint64_t from,
                                                      std::uint32_t base, std::uint32_t limit) {
  TRELM_ASSERT(from != LIVE_FOREVER, "occupancy to the end of the program asked from the end itself");
  compact_live_forever(allocations);
  if (!live_forever_by_tile) {
    live_forever_additions.clear();
    std::size_t tiles = 0;
    for (const std::uint64_t position : live_forever) {
      const Allocation& allocation = checked_at(allocations, position);
      if (allocation.is_live_forever() && allocation.live_from != LIVE_FOREVER) {
        live_forever_additions.push_back(TileInterval{allocation.tile, {allocation.address, allocation.saturating_end()}});
        tiles = std::max<std::size_t>(tiles, std::size_t{allocation.tile} + 1);
      }
    }
    live_forever_by_tile = OccupancyByTile(tiles);
  }
  if (!live_forever_additions.empty()) {
    std::size_t tiles = live_forever_by_tile->size();
    for (const TileInterval& range : live_forever_additions) {
      tiles = std::max<std::size_t>(tiles, std::size_t{range.tile} + 1);
    }
    live_forever_by_tile =
        combine(*live_forever_by_tile, live_forever_additions, tiles, MemoryArena::low(0, UINT32_MAX));
    live_forever_additions.clear();
  }
  const OccupancyByTile& cache = *live_forever_by_tile;
  // The cache holds an entry for every tile up to the highest one with a live-forever allocation.
  TRELM_ASSERT(cache.size() <= tile_count,
               "a live-forever allocation lies on tile {}, outside the {} tiles of an occupancy query",
               cache.size() - 1, tile_count);

  std::vector<TileInterval> finite;
  for (auto group = finite_by_live_until.upper_bound(from); group != finite_by_live_until.end(); ++group) {
    const auto& [end, group_positions] = *group;
    for (const std::uint64_t position : group_positions) {
      const Allocation& allocation = checked_at(allocations, position);
      // A lifetime starting at the end value overlaps no span, not even one that runs to the end.
      if (allocation.live_until != end || allocation.live_from == LIVE_FOREVER) {
        continue;
      }
      TRELM_ASSERT(allocation.tile < tile_count,
                   "allocation {} lies on tile {}, outside the {} tiles of an occupancy query", position,
                   allocation.tile, tile_count);
      finite.push_back(TileInterval{allocation.tile, {allocation.address, allocation.saturating_end()}});
    }
  }
  return combine(cache, finite, tile_count, MemoryArena::low(base, limit));
}

OccupancyByTile AllocationStoreIndex::occupied_by(std::span<const Allocation> allocations,
                                                  const OverlappingPositions& positions, std::uint16_t tile_count,
                                                  std::uint32_t base, std::uint32_t limit) {
  std::vector<TileInterval> ranges;
  ranges.reserve(positions.size());
  for (const std::uint64_t position : positions) {
    const Allocation& allocation = checked_at(allocations, position);
    TRELM_ASSERT(allocation.tile < tile_count,
                 "allocation {} lies on tile {}, outside the {} tiles of an occupancy query", position,
                 allocation.tile, tile_count);
    ranges.push_back(TileInterval{allocation.tile, {allocation.address, allocation.saturating_end()}});
  }
  return combine(OccupancyByTile(), ranges, tile_count, MemoryArena::low(base, limit));
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::TileInterval>::format(const trelm::TileInterval& interval,
                                                                          fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "TileInterval")
      .field("tile", interval.tile)
      .field("interval", interval.interval)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::AllocationStoreIndex>::format(
    const trelm::AllocationStoreIndex& index, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "AllocationStoreIndex")
      .field("by_tensor", index.by_tensor)
      .field("sparse_by_tensor", index.sparse_by_tensor)
      .field("homes_by_tile", index.homes_by_tile)
      .field("all_by_tile", index.all_by_tile)
      .field("finite_by_live_until", index.finite_by_live_until)
      .field("live_forever", index.live_forever)
      .field("live_forever_count", index.live_forever_count)
      .field("live_forever_by_tile", index.live_forever_by_tile)
      .field("live_forever_additions", index.live_forever_additions)
      .field("live_forever_ascending", index.live_forever_ascending)
      .field("live_forever_latest_start", index.live_forever_latest_start)
      .field("maximum_tensor", index.maximum_tensor)
      .finish();
}
