/*
 * Holds a schedule's allocations in a vector, where each allocation is named by its position, plus
 * an optional query index. Queries run through `with_index`, which builds the index on first use
 * under the mutex and then asks it for positions or occupancy. Adding and retiming keep a present
 * index current by reporting each change to it. If such an update throws, the index is reset, so
 * the next query rebuilds it from the list instead of trusting a half-updated one. `debug_form`
 * shows the index only when the lock can be taken without waiting.
 */
#include "compiler/core/allocation_store.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "support/checked_arithmetic.h"
#include "support/debug_format.h"

namespace trelm {

AllocationStore::~AllocationStore() = default;

void AllocationStore::push(Allocation allocation) {
  values_.push_back(std::move(allocation));
  // The new allocation is the last element, so only that one position is indexed.
  index_new_allocations(values_.size() - 1);
}

// Indexes positions from `first_new` to the end of the list. For example, a list of 5 with
// `first_new` 3 adds positions 3 and 4; when `first_new` equals the size nothing is added.
void AllocationStore::index_new_allocations(std::size_t first_new) {
  if (!index_) {
    return;
  }
  try {
    for (std::size_t position = first_new; position < values_.size(); ++position) {
      index_->add(position, values_[position]);
    }
  } catch (...) {
    // Some positions may already be indexed and others not, so the index no longer matches the
    // list; resetting it forces a rebuild on the next query.
    index_.reset();
    throw;
  }
}

void AllocationStore::append(AllocationStore& other) {
  TRELM_ASSERT(&other != this, "an allocation store cannot be appended to itself");
  const std::size_t first_new = values_.size();
  values_.insert(values_.end(), std::make_move_iterator(other.values_.begin()),
                 std::make_move_iterator(other.values_.end()));
  other.values_.clear();
  // An empty index describes an empty list exactly, so `other`'s next query need not build one.
  other.index_.emplace();
  // The moved allocations now sit after the old ones. For example, 3 existing plus 2 appended are
  // indexed at positions 3 and 4.
  index_new_allocations(first_new);
}

std::optional<std::uint64_t> AllocationStore::maximum_tensor_id() const {
  return with_index([](const AllocationStoreIndex& index) { return index.maximum_tensor; });
}

std::uint64_t AllocationStore::next_tensor_id() const {
  const std::optional<std::uint64_t> maximum = maximum_tensor_id();
  if (!maximum) {
    return 1;
  }
  // For example, a maximum of 7 gives 8; only a maximum of the largest 64-bit value has no
  // successor and is a defect.
  const auto next = checked_add<std::uint64_t>(*maximum, 1);
  TRELM_ASSERT(next.has_value(), "tensor identifier {} leaves no next identifier", *maximum);
  return *next;
}

namespace {

// Positions at or above `start` of the given tensors' allocations that `wanted` accepts, ascending.
template <class Wanted>
std::vector<std::uint64_t> positions_of_tensors(const AllocationStoreIndex& index, std::span<const Allocation> values,
                                                const std::unordered_set<TensorId>& tensors, std::uint64_t start,
                                                Wanted wanted) {
  std::vector<std::uint64_t> positions;
  for (const TensorId tensor : tensors) {
    for (const std::uint64_t position : index.positions_of(tensor)) {
      // `start` filters positions, not tensors, so earlier allocations of a wanted tensor are
      // skipped.
      if (position >= start && wanted(checked_at(values, position))) {
        positions.push_back(position);
      }
    }
  }
  // The set's iteration order is unspecified; ascending positions make the answer reproducible.
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace

std::vector<std::uint64_t> AllocationStore::indices_for_tensors(const std::unordered_set<TensorId>& tensors) const {
  return with_index([&](const AllocationStoreIndex& index) {
    // Every allocation of the tensors counts, from position 0.
    return positions_of_tensors(index, values_, tensors, 0, [](const Allocation&) { return true; });
  });
}

std::vector<std::uint64_t> AllocationStore::home_indices_for_tensors_since(const std::unordered_set<TensorId>& tensors,
                                                                           std::uint64_t start) const {
  return with_index([&](const AllocationStoreIndex& index) {
    return positions_of_tensors(index, values_, tensors, start,
                                [](const Allocation& allocation) { return allocation.kind.has_home_address(); });
  });
}

OverlappingPositions AllocationStore::overlapping_indices(std::uint64_t live_from, std::uint64_t live_until) const {
  // An empty or reversed span overlaps nothing, so the lock is not taken and no index is built.
  if (live_from >= live_until) {
    return {};
  }
  return with_index(
      [&](AllocationStoreIndex& index) { return index.overlapping(values_, live_from, live_until); });
}

OverlappingAllocations AllocationStore::overlapping_allocations(std::uint64_t live_from,
                                                                std::uint64_t live_until) const {
  return OverlappingAllocations(overlapping_indices(live_from, live_until), values_);
}

bool AllocationStore::is_live_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  return with_index([&](const AllocationStoreIndex& index) {
    return std::ranges::any_of(index.positions_of(tensor), [&](std::uint64_t position) {
      const Allocation& allocation = checked_at(values_, position);
      // Lifetimes are half-open: [2, 5) is live at phases 2, 3 and 4 but not 5.
      return allocation.tile == tile && allocation.live_from <= phase && phase < allocation.live_until;
    });
  });
}

OccupancyByTile AllocationStore::occupied_intervals_by_tile(std::uint16_t tile_count, std::uint64_t live_from,
                                                            std::uint64_t live_until, std::uint32_t base,
                                                            std::uint32_t limit) const {
  if (live_from >= live_until) {
    // An empty span still yields `tile_count` lists, each empty.
    return OccupancyByTile(tile_count);
  }
  return with_index([&](AllocationStoreIndex& index) {
    // A span running to the end is answered from the index's cached live-forever occupancy plus
    // the finite allocations ending after `live_from`; any other span collects overlapping
    // positions first, then groups their ranges by tile.
    if (live_until == LIVE_FOREVER) {
      return index.occupied_to_end(values_, tile_count, live_from, base, limit);
    }
    return AllocationStoreIndex::occupied_by(values_, index.overlapping(values_, live_from, live_until), tile_count,
                                             base, limit);
  });
}

// The index is told the old end before the list changes, since it files the position under the new
// end and must know whether the live-forever count moves. If a later position throws, earlier ones
// are already retimed, so the index is reset rather than left out of step.
template <class Positions>
void AllocationStore::retime_until(const Positions& positions, std::uint64_t phase) {
  try {
    for (const std::uint64_t position : positions) {
      Allocation& allocation = checked_at(values_, position);
      if (index_) {
        index_->record_live_until(position, allocation.live_until, phase);
      }
      allocation.live_until = phase;
    }
  } catch (...) {
    index_.reset();
    throw;
  }
}

template <class Positions>
void AllocationStore::retime_from(const Positions& positions, std::uint64_t phase) {
  try {
    for (const std::uint64_t position : positions) {
      Allocation& allocation = checked_at(values_, position);
      if (index_) {
        index_->record_live_from(allocation, phase);
      }
      allocation.live_from = phase;
    }
  } catch (...) {
    index_.reset();
    throw;
  }
}

template <class Positions>
void AllocationStore::make_resident(const Positions& positions) {
  try {
    for (const std::uint64_t position : positions) {
      Allocation& allocation = checked_at(values_, position);
      if (index_) {
        index_->record_resident(position, allocation);
      }
      allocation.live_from = 0;
      allocation.live_until = LIVE_FOREVER;
    }
  } catch (...) {
    index_.reset();
    throw;
  }
}

// Instantiates the templates for the two position types that the public overloads pass.
template void AllocationStore::retime_until(const std::vector<std::uint64_t>&, std::uint64_t);
template void AllocationStore::retime_until(const OverlappingPositions&, std::uint64_t);
template void AllocationStore::retime_from(const std::vector<std::uint64_t>&, std::uint64_t);
template void AllocationStore::retime_from(const OverlappingPositions&, std::uint64_t);
template void AllocationStore::make_resident(const std::vector<std::uint64_t>&);
template void AllocationStore::make_resident(const OverlappingPositions&);

std::string AllocationStore::debug_form() const {
  // Shown whenever the index cannot be read without blocking.
  std::string index_form = "<locked>";
  // A formatter running inside this store's own query must not wait for the lock it holds.
  if (lock_holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    // If another thread holds the lock, the placeholder is kept instead of waiting.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      index_form = fmt::format("{}", debug(index_));
    }
  }
  return fmt::format("AllocationStore {{ values: {}, index: Mutex {{ data: {} }} }}", debug(values_), index_form);
}

}  // namespace trelm

// Writes the same text as `debug_form`, so formatting never blocks on the store's lock.
fmt::format_context::iterator fmt::formatter<trelm::AllocationStore>::format(const trelm::AllocationStore& store,
                                                                             fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", store.debug_form());
}
