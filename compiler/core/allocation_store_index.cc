#include "compiler/core/allocation_store_index.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Grows `list` with empty entries so that `index` is a valid entry.
template <class List>
void grow_to_hold(List& list, std::uint64_t index) {
  TRELM_ASSERT(index < list.max_size(), "index list cannot grow to hold entry {}", index);
  if (list.size() <= index) {
    list.resize(index + 1);
  }
}

// The part of [start, end) inside [base, limit), if any.
std::optional<OccupiedInterval> clip(std::uint32_t start, std::uint32_t end, std::uint32_t base,
                                     std::uint32_t limit) {
  start = std::max(start, base);
  end = std::min(end, limit);
  if (start < end) {
    return OccupiedInterval{start, end};
  }
  return std::nullopt;
}

// Sorts positions below `length` ascending and removes repeats (an allocation that returned to an end it
// had before has several current entries). A long list is sorted through a bitmap of the whole store,
// which costs a word per 64 positions instead of a comparison sort.
void sort_distinct_positions(std::vector<std::uint64_t>& positions, std::size_t length) {
  if (positions.size() < 64 || positions.size() < length / 64) {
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

}  // namespace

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
    if (live_forever_by_tile) {
      grow_to_hold(*live_forever_by_tile, allocation.tile);
      if (allocation.address < end) {
        (*live_forever_by_tile)[allocation.tile].emplace_back(allocation.address, end);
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

void AllocationStoreIndex::record_live_until(std::uint64_t position, std::uint64_t previous, std::uint64_t phase) {
  // The allocation already has a current entry under its unchanged end; another would only make
  // the lists grow with every repeated retiming.
  if (previous == phase) {
    return;
  }
  if (previous == LIVE_FOREVER) {
    TRELM_ASSERT(live_forever_count > 0, "live-forever allocation count underflows at position {}", position);
    --live_forever_count;
    live_forever_by_tile.reset();
  } else if (phase == LIVE_FOREVER) {
    const auto count = checked_add<std::uint64_t>(live_forever_count, 1);
    TRELM_ASSERT(count.has_value(), "live-forever allocation count overflows");
    live_forever_count = *count;
    live_forever_by_tile.reset();
  }
  if (phase == LIVE_FOREVER) {
    live_forever.push_back(position);
  } else {
    finite_by_live_until[phase].push_back(position);
  }
}

void AllocationStoreIndex::record_resident(std::uint64_t position, std::uint64_t previous) {
  if (previous == LIVE_FOREVER) {
    return;
  }
  const auto count = checked_add<std::uint64_t>(live_forever_count, 1);
  TRELM_ASSERT(count.has_value(), "live-forever allocation count overflows");
  live_forever_count = *count;
  live_forever.push_back(position);
  live_forever_by_tile.reset();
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

std::vector<std::uint64_t> AllocationStoreIndex::overlapping(std::span<const Allocation> allocations,
                                                             std::uint64_t from, std::uint64_t until) {
  if (from >= until) {
    return {};
  }
  compact_live_forever(allocations);
  std::vector<std::uint64_t> positions;
  for (const std::uint64_t position : live_forever) {
    const Allocation& allocation = checked_at(allocations, position);
    if (allocation.is_live_forever() && allocation.live_from < until) {
      positions.push_back(position);
    }
  }
  for (auto group = finite_by_live_until.upper_bound(from); group != finite_by_live_until.end(); ++group) {
    const auto& [end, group_positions] = *group;
    for (const std::uint64_t position : group_positions) {
      const Allocation& allocation = checked_at(allocations, position);
      if (allocation.live_until == end && allocation.live_from < until) {
        positions.push_back(position);
      }
    }
  }
  sort_distinct_positions(positions, allocations.size());
  return positions;
}

OccupiedIntervalsByTile AllocationStoreIndex::occupied_to_end(std::span<const Allocation> allocations,
                                                              std::uint16_t tile_count, std::uint64_t from,
                                                              std::uint32_t base, std::uint32_t limit) {
  TRELM_ASSERT(from != LIVE_FOREVER, "occupancy to the end of the program asked from the end itself");
  compact_live_forever(allocations);
  if (!live_forever_by_tile) {
    OccupiedIntervalsByTile cache;
    for (const std::uint64_t position : live_forever) {
      const Allocation& allocation = checked_at(allocations, position);
      if (!allocation.is_live_forever()) {
        continue;
      }
      grow_to_hold(cache, allocation.tile);
      const std::uint32_t end = allocation.saturating_end();
      if (allocation.address < end) {
        cache[allocation.tile].emplace_back(allocation.address, end);
      }
    }
    merge_occupied_intervals(cache);
    live_forever_by_tile = std::move(cache);
  }
  const OccupiedIntervalsByTile& cache = *live_forever_by_tile;
  // The cache holds an entry for every tile up to the highest one with a live-forever allocation.
  TRELM_ASSERT(cache.size() <= tile_count,
               "a live-forever allocation lies on tile {}, outside the {} tiles of an occupancy query",
               cache.size() - 1, tile_count);

  OccupiedIntervalsByTile occupied(tile_count);
  for (std::size_t tile = 0; tile < cache.size(); ++tile) {
    occupied[tile].reserve(cache[tile].size());
    for (const auto& [start, end] : cache[tile]) {
      if (const auto range = clip(start, end, base, limit)) {
        occupied[tile].push_back(*range);
      }
    }
  }
  for (auto group = finite_by_live_until.upper_bound(from); group != finite_by_live_until.end(); ++group) {
    const auto& [end, group_positions] = *group;
    for (const std::uint64_t position : group_positions) {
      const Allocation& allocation = checked_at(allocations, position);
      if (allocation.live_until != end) {
        continue;
      }
      TRELM_ASSERT(allocation.tile < tile_count,
                   "allocation {} lies on tile {}, outside the {} tiles of an occupancy query", position,
                   allocation.tile, tile_count);
      if (const auto range = clip(allocation.address, allocation.saturating_end(), base, limit)) {
        occupied[allocation.tile].push_back(*range);
      }
    }
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

}  // namespace trelm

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
      .field("maximum_tensor", index.maximum_tensor)
      .finish();
}
