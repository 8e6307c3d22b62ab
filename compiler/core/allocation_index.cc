/*
 * Builds a per-tile lookup table over an allocation list and answers the lowering queries from it.
 * `build` counting-sorts positions into per-tile tables, with the tensor ids and the compared
 * fields held in two parallel arrays. `at` narrows one tile's table to a tensor's entries by
 * binary search and returns them as an AllocationCandidates walk. The live-home queries run that
 * walk's entries through `live_homes` and map the chosen entry back to the list, or turn a clash
 * or an absence into a memory error. The owning and borrowing constructors differ only in who
 * keeps the list alive, and both then call `build`.
 */
#include "compiler/core/allocation_index.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "compiler/core/live_home.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"
#include "support/worker_pool.h"

namespace trelm {

namespace {

// Below this many allocations the index is built on the calling thread: waking the pool costs more.
constexpr std::size_t PARALLEL_INDEX_MINIMUM = 32768;
// The list is cut into at most this many runs, counted and distributed on the pool side by side.
constexpr std::size_t MAXIMUM_INDEX_RUNS = 64;

}  // namespace

const Allocation* AllocationCandidates::advance() {
  if (entries.empty()) {
    // The walk is consumed from the front, so the entries are visited in the ascending position
    // order of the table.
    return nullptr;
  }
  const std::uint64_t position = entries.front().position;
  entries = entries.subspan(1);
  return &checked_at(allocations, position);
}

// `owned_` is declared before `allocations_`, so the copy already exists when the span over it is
// taken.
AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : owned_(std::make_shared<const std::vector<Allocation>>(allocations.begin(), allocations.end())),
      allocations_(*owned_) {
  build();
}

AllocationIndex::AllocationIndex(Borrowed, std::span<const Allocation> allocations) : allocations_(allocations) {
  build();
}

AllocationIndex AllocationIndex::borrowing(std::span<const Allocation> allocations) {
  return AllocationIndex(Borrowed{}, allocations);
}

// A counting sort by tile: each run of the list counts its allocations per tile, the counts give every
// run its slots in every tile's table, and the runs fill their slots in position order, so each table
// comes out ordered by position. A table whose tensors are not then ascending is sorted on its own.
void AllocationIndex::build() {
  const std::size_t count = allocations_.size();
  const bool parallel = count >= PARALLEL_INDEX_MINIMUM;
  // Large lists get one run per 8192 allocations, capped at 64: 40000 allocations make 4 runs, and
  // 600000 make 64.
  const std::size_t runs = parallel ? std::min(MAXIMUM_INDEX_RUNS, count / (PARALLEL_INDEX_MINIMUM / 4)) : 1;
  // Runs split the list into near-equal contiguous ranges, and `run_begin(runs)` is `count`, so
  // every position falls into exactly one run.
  const auto run_begin = [&](std::size_t run) { return count * run / runs; };

  std::vector<std::vector<std::uint64_t>> counts(runs);
  for_each_index(parallel, runs, [&](std::size_t run) {
    std::vector<std::uint64_t>& run_counts = counts[run];
    for (std::size_t position = run_begin(run); position < run_begin(run + 1); ++position) {
      const std::uint16_t tile = allocations_[position].tile;
      // Each run's count vector grows only to the highest tile that run sees, so later steps check
      // its size before indexing.
      if (tile >= run_counts.size()) {
        run_counts.resize(std::size_t{tile} + 1, 0);
      }
      ++run_counts[tile];
    }
  });
  std::size_t tiles = 0;
  for (const auto& run_counts : counts) {
    tiles = std::max(tiles, run_counts.size());
  }
  // Each run's count becomes the first slot it fills in each tile's table.
  tile_begin_.assign(tiles + 1, 0);
  std::uint64_t next_slot = 0;
  // Runs as an exclusive prefix sum, tile-major and run-minor, so within one tile earlier runs get
  // earlier slots and the table stays in position order. With tile 0 counted 2 in run 0 and 3 in
  // run 1, run 0 starts at slot 0, run 1 at slot 2, and tile 1 at slot 5.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    tile_begin_[tile] = next_slot;
    for (auto& run_counts : counts) {
      if (tile < run_counts.size()) {
        // `std::exchange` stores the run's starting slot in place of its count and returns the
        // count to advance `next_slot`.
        next_slot += std::exchange(run_counts[tile], next_slot);
      }
    }
  }
  tile_begin_[tiles] = next_slot;
  TRELM_ASSERT(next_slot == count, "{} allocations counted as {}", count, next_slot);

  // Left uninitialized because the fill below writes each of the `count` slots exactly once, since
  // the slot counts sum to `count`.
  entry_tensor_storage_ = std::make_shared_for_overwrite<std::uint64_t[]>(count);
  entry_storage_ = std::make_shared_for_overwrite<IndexedAllocation[]>(count);
  entry_tensors_ = std::span(entry_tensor_storage_.get(), count);
  entries_ = std::span(entry_storage_.get(), count);
  // Runs write disjoint slot ranges, so they can fill side by side without locking.
  for_each_index(parallel, runs, [&](std::size_t run) {
    std::vector<std::uint64_t>& slots = counts[run];
    for (std::size_t position = run_begin(run); position < run_begin(run + 1); ++position) {
      const Allocation& allocation = allocations_[position];
      const std::uint64_t slot = slots[allocation.tile]++;
      checked_at(entry_tensors_, slot) = allocation.tensor.value;
      checked_at(entries_, slot) = IndexedAllocation{position, allocation.live_from, allocation.live_until,
                                                     allocation.address, allocation.kind.staging() != nullptr};
    }
  });

  // Tables in groups of about the same number of entries, so that one busy tile does not hold up many.
  constexpr std::size_t SORT_GROUPS_PER_RUN = 4;
  // Tiles are split into contiguous ranges of near-equal tile count; with no allocations `tiles`
  // is 0 and no group runs.
  const std::size_t groups = std::min(tiles, runs * SORT_GROUPS_PER_RUN);
  for_each_index(parallel, groups, [&](std::size_t group) {
    std::vector<std::pair<std::uint64_t, IndexedAllocation>> entries;
    for (std::size_t tile = tiles * group / groups; tile < tiles * (group + 1) / groups; ++tile) {
      const auto begin = static_cast<std::ptrdiff_t>(tile_begin_[tile]);
      const auto end = static_cast<std::ptrdiff_t>(tile_begin_[tile + 1]);
      // A table already comes out in position order, so when its tensor ids are also ascending it
      // is already ordered by (tensor, position) and is left as is.
      if (std::is_sorted(entry_tensors_.begin() + begin, entry_tensors_.begin() + end)) {
        continue;
      }
      entries.clear();
      for (std::ptrdiff_t k = begin; k < end; ++k) {
        entries.emplace_back(entry_tensors_[static_cast<std::size_t>(k)], entries_[static_cast<std::size_t>(k)]);
      }
      // Positions are unique, so the (tensor, position) key gives one definite order.
      std::ranges::sort(entries, {}, [](const auto& entry) { return std::pair(entry.first, entry.second.position); });
      for (std::ptrdiff_t k = begin; k < end; ++k) {
        std::tie(entry_tensors_[static_cast<std::size_t>(k)], entries_[static_cast<std::size_t>(k)]) =
            entries[static_cast<std::size_t>(k - begin)];
      }
    }
  });
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  // A tile above the highest tile with an allocation has no table, so its walk is empty.
  if (std::size_t{tile} + 1 >= tile_begin_.size()) {
    return AllocationCandidates{allocations_, {}};
  }
  const auto table_begin = entry_tensors_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[tile]);
  const auto table_end = entry_tensors_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[tile + 1]);
  // `lower_bound` finds the first entry of the tensor, and the scan that follows stops at the end
  // of its run of equal ids, which may be empty.
  const auto first = std::lower_bound(table_begin, table_end, tensor.value);
  auto last = first;
  while (last != table_end && *last == tensor.value) {
    ++last;
  }
  // Both arrays share slot numbering, so the offset found in the tensor ids selects the matching
  // entries.
  const auto offset = static_cast<std::size_t>(first - entry_tensors_.begin());
  return AllocationCandidates{allocations_, std::span<const IndexedAllocation>(entries_).subspan(
                                                offset, static_cast<std::size_t>(last - first))};
}

namespace {

// The live home among one tensor's allocations on one tile; see AllocationIndex::live_home.
Result<const IndexedAllocation*> live_home_among(std::span<const IndexedAllocation> candidates, TensorId tensor,
                                                 std::uint16_t tile, std::uint64_t phase) {
  // The one-phase window [phase, phase + 1) is built with a saturating add, so a phase at the top
  // of the range does not wrap the window's end to 0; staging buffers are filtered out and only
  // homes are considered.
  const LiveHomes<IndexedAllocation> live = live_homes(candidates, phase, saturating_add<std::uint64_t>(phase, 1),
                                                       [](const IndexedAllocation& home) { return !home.staging; });
  if (live.clash) {
    return memory_error("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}",
                        tensor, tile, live.clash->phase, live.clash->first, live.clash->second);
  }
  return live.first;
}

std::string home_lifetimes_among(AllocationCandidates candidates) {
  std::string text;
  for (const Allocation& allocation : candidates) {
    // Staging buffers are skipped, so the text names homes only, each as address/from..until/kind.
    if (!allocation.kind.has_home_address()) {
      continue;
    }
    if (!text.empty()) {
      text += ',';
    }
    fmt::format_to(std::back_inserter(text), "0x{:x}/{}..{}/{:?}", allocation.address, allocation.live_from,
                   allocation.live_until, allocation.kind);
  }
  return text.empty() ? "none" : text;
}

Result<std::uint32_t> home_address_among(AllocationCandidates candidates, TensorId tensor, std::uint16_t tile,
                                         std::uint64_t phase) {
  TRELM_TRY_ASSIGN(const IndexedAllocation* const home, live_home_among(candidates.entries, tensor, tile, phase));
  // No home is live at the phase, so the error lists the tensor's homes on the tile to show which
  // lifetimes missed it.
  if (home == nullptr) {
    return memory_error("missing live home allocation for tensor {} on tile {} at phase {}; homes: {}", tensor, tile,
                        phase, home_lifetimes_among(candidates));
  }
  return home->address;
}

}  // namespace

Result<const Allocation*> AllocationIndex::live_home(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  TRELM_TRY_ASSIGN(const IndexedAllocation* const home, live_home_among(at(tensor, tile).entries, tensor, tile, phase));
  // Maps the chosen table entry back through its position to the allocation in the indexed list.
  return home == nullptr ? nullptr : &checked_at(allocations_, home->position);
}

Result<std::uint32_t> AllocationIndex::home_address_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  return home_address_among(at(tensor, tile), tensor, tile, phase);
}

std::string AllocationIndex::home_lifetimes(TensorId tensor, std::uint16_t tile) const {
  return home_lifetimes_among(at(tensor, tile));
}
}  // namespace trelm
