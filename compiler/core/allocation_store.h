// A schedule's allocation list with its lazily built query index.
//
// Planners add allocations, ask which memory is busy during a span of phases
// and retime lifetimes; validation and lowering read the list. An allocation
// is named by its position in the list. The query index is built by the first
// query under the store's lock and then kept current by adding and retiming;
// every operation that may change allocations arbitrarily drops it, so the next
// query builds it again from the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store_index.h"
#include "compiler/core/ids.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/overlapping_positions.h"
#include "support/debug_format_spec.h"
#include "support/defect.h"

namespace trelm {

class AllocationStore {
public:
  AllocationStore() = default;
  explicit AllocationStore(std::vector<Allocation> values) : values_(std::move(values)) {}

  // A store holding the allocations of any sequence, in sequence order.
  template <std::ranges::input_range R>
  static AllocationStore collect(R&& allocations) {
    std::vector<Allocation> values;
    for (auto&& allocation : allocations) {
      values.push_back(std::forward<decltype(allocation)>(allocation));
    }
    return AllocationStore(std::move(values));
  }

  // A copy holds the same allocations and starts without an index.
  AllocationStore(const AllocationStore& other) : values_(other.values_) {}
  AllocationStore& operator=(const AllocationStore& other) {
    if (this != &other) {
      values_ = other.values_;
      index_.reset();
    }
    return *this;
  }
  // The moved-from store is left empty and without an index.
  AllocationStore(AllocationStore&& other) noexcept
      : values_(std::exchange(other.values_, {})), index_(std::exchange(other.index_, std::nullopt)) {}
  AllocationStore& operator=(AllocationStore&& other) noexcept {
    if (this != &other) {
      values_ = std::exchange(other.values_, {});
      index_ = std::exchange(other.index_, std::nullopt);
    }
    return *this;
  }
  ~AllocationStore();

  // Stores compare by their allocation lists only.
  bool operator==(const AllocationStore& other) const { return values_ == other.values_; }

  // Read-only view of the allocations in position order.
  std::span<const Allocation> values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const Allocation& operator[](std::size_t position) const { return checked_at(values_, position); }
  auto begin() const { return values_.cbegin(); }
  auto end() const { return values_.cend(); }

  // Scoped mutable access to the list: `f(std::vector<Allocation>&)`. The index is dropped before f
  // runs and again after it returns or throws, so no index built from a half-changed list survives.
  // Returns f's result.
  template <class F>
  decltype(auto) with_mutable_values(F&& f) {
    struct DropIndexOnExit {
      AllocationStore& store;
      ~DropIndexOnExit() { store.index_.reset(); }
    };
    index_.reset();
    const DropIndexOnExit guard{*this};
    return std::forward<F>(f)(values_);
  }

  // Adding and removing. The adding operations keep a present index current.
  void push(Allocation allocation);
  template <std::ranges::input_range R>
  void extend(R&& allocations) {
    const std::size_t first_new = values_.size();
    for (auto&& allocation : allocations) {
      values_.push_back(std::forward<decltype(allocation)>(allocation));
    }
    index_new_allocations(first_new);
  }
  // Moves every allocation of `other` to the end of this store, in order; `other` is left with an
  // empty list and a present, empty index. Appending a store to itself is a defect.
  void append(AllocationStore& other);
  // Keeps the allocations for which `keep` holds, in order, and drops the index.
  template <class Predicate>
  void retain(Predicate&& keep) {
    index_.reset();
    std::erase_if(values_, [&keep](const Allocation& allocation) { return !keep(allocation); });
  }

  // Runs `f(AllocationStoreIndex&)` under the store's lock, building the index first when it is
  // absent, and returns f's result. f may rearrange the index's lists but not change what they
  // describe, and must not query this store again. If anything throws, the index is dropped.
  template <class F>
  decltype(auto) with_index(F&& f) const {
    TRELM_ASSERT(lock_holder_.load(std::memory_order_relaxed) != std::this_thread::get_id(),
                 "allocation store queried again while its own query holds the lock");
    const std::lock_guard lock(mutex_);
    const HolderMark mark(lock_holder_);
    try {
      if (!index_) {
        index_ = AllocationStoreIndex::build(values_);
      }
      return std::forward<F>(f)(*index_);
    } catch (...) {
      index_.reset();
      throw;
    }
  }

  // The largest tensor identifier among all allocations; none for an empty store.
  std::optional<std::uint64_t> maximum_tensor_id() const;
  // One above the largest tensor identifier, 1 for an empty store: where an appended plan numbers its tensors.
  std::uint64_t next_tensor_id() const;
  // Positions of every allocation of the given tensors, ascending.
  std::vector<std::uint64_t> indices_for_tensors(const std::unordered_set<TensorId>& tensors) const;
  // Positions at or above `start` of the given tensors' homes (Home or HomeAlias), ascending.
  std::vector<std::uint64_t> home_indices_for_tensors_since(const std::unordered_set<TensorId>& tensors,
                                                            std::uint64_t start) const;
  // Positions of the allocations overlapping [live_from, live_until), ascending and each once. An
  // allocation [a, b) overlaps the span when a < live_until and b > live_from, even when retiming left
  // a >= b. The answer is a range to iterate.
  OverlappingPositions overlapping_indices(std::uint64_t live_from, std::uint64_t live_until) const;
  // The allocations at the positions `overlapping_indices` returns, in the same order.
  OverlappingAllocations overlapping_allocations(std::uint64_t live_from, std::uint64_t live_until) const;
  // Whether some allocation of the tensor lies on the tile and is live at the phase.
  bool is_live_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // One normalised list per tile below `tile_count`, read as `answer[tile]`: the memory inside
  // [base, limit) used by the allocations overlapping [live_from, live_until). An overlapping
  // allocation on a tile at or above `tile_count` is a defect.
  OccupancyByTile occupied_intervals_by_tile(std::uint16_t tile_count, std::uint64_t live_from,
                                             std::uint64_t live_until, std::uint32_t base,
                                             std::uint32_t limit) const;

  // Retiming, applied to the positions in list order; every position must be below the length.
  // Nothing is validated: an end at or below the start leaves an empty lifetime.
  void set_live_until(const std::vector<std::uint64_t>& positions, std::uint64_t phase) {
    retime_until(positions, phase);
  }
  void set_live_until(const OverlappingPositions& positions, std::uint64_t phase) { retime_until(positions, phase); }
  void set_live_from(const std::vector<std::uint64_t>& positions, std::uint64_t phase) {
    retime_from(positions, phase);
  }
  void set_live_from(const OverlappingPositions& positions, std::uint64_t phase) { retime_from(positions, phase); }
  // Makes each listed allocation resident: live from 0 to the end of the program.
  void set_resident(const std::vector<std::uint64_t>& positions) { make_resident(positions); }
  void set_resident(const OverlappingPositions& positions) { make_resident(positions); }

  // `AllocationStore { values: [...], index: Mutex { data: ... } }`.
  std::string debug_form() const;

private:
  // Marks the lock as held by the running thread for as long as it lives.
  struct HolderMark {
    explicit HolderMark(std::atomic<std::thread::id>& lock_holder) : holder(lock_holder) {
      holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~HolderMark() { holder.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id>& holder;
  };

  // Adds the allocations from `first_new` on to a present index; drops the index if that fails.
  void index_new_allocations(std::size_t first_new);

  // The retiming operations over any range of positions.
  template <class Positions>
  void retime_until(const Positions& positions, std::uint64_t phase);
  template <class Positions>
  void retime_from(const Positions& positions, std::uint64_t phase);
  template <class Positions>
  void make_resident(const Positions& positions);

  std::vector<Allocation> values_;
  mutable std::mutex mutex_;
  // Only a query holding `mutex_` builds or changes the index; mutating operations, which have the
  // store to themselves, reach it directly.
  mutable std::optional<AllocationStoreIndex> index_;
  // The thread inside `with_index`, so that a nested query is a defect instead of a self-deadlock.
  mutable std::atomic<std::thread::id> lock_holder_;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::AllocationStore> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::AllocationStore& store, fmt::format_context& context) const;
};
