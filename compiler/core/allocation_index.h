// A read-only lookup over a finished schedule's allocation list, for lowering.
//
// Exchange lowering and tile-program lowering build it once and then read it,
// also from several worker threads at once: which allocations of a tensor lie
// on a tile, which home of a tensor is live at a phase and where, and from
// which address a compute phase reads an input. Every question names a tile,
// so the index is one table per tile: the positions of the tile's allocations
// ordered by (tensor, position), found by a search within that tile's table
// only. Large lists are indexed on the shared worker pool.
//
// By default it keeps its own copy of the list, shared by its copies, so no
// later change to a schedule's allocations can leave it reading memory that is
// gone; `borrowing` indexes a list its caller keeps alive and unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"

namespace trelm {

// An allocation in its tile's table, with what the lookups compare copied beside its position, so
// that a lookup reads one tile's table and not records spread over the whole list. A plain record
// without default values: the index sets every field of every entry, and the tables are filled in
// parallel straight into storage that nobody clears first.
struct IndexedAllocation {
  std::uint64_t position;  // in the indexed list
  std::uint64_t live_from;
  std::uint64_t live_until;
  std::uint32_t address;
  bool staging;  // an ExchangeStaging buffer; otherwise a home (Home or HomeAlias)
};

// A walk over one tensor's allocations on one tile, in ascending position. A copy continues the walk
// independently from the same point.
struct AllocationCandidates {
  std::span<const Allocation> allocations;
  // The entries still to visit, by ascending position; each position lies in `allocations`.
  std::span<const IndexedAllocation> entries;

  // The next allocation, or nullptr when the walk is over.
  const Allocation* advance();

  // Lets a walk run in a range-for loop.
  class Iterator;
  Iterator begin() const;
  std::default_sentinel_t end() const { return std::default_sentinel; }
};

class AllocationCandidates::Iterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Allocation;
  using difference_type = std::ptrdiff_t;
  using pointer = const Allocation*;
  using reference = const Allocation&;

  Iterator() = default;
  explicit Iterator(AllocationCandidates walk) : walk_(walk), yielded_(walk_.advance()) {}
  const Allocation& operator*() const { return *yielded_; }
  const Allocation* operator->() const { return yielded_; }
  Iterator& operator++() {
    yielded_ = walk_.advance();
    return *this;
  }
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const { return yielded_ == nullptr; }

private:
  AllocationCandidates walk_;
  const Allocation* yielded_ = nullptr;
};

inline AllocationCandidates::Iterator AllocationCandidates::begin() const { return Iterator(*this); }

class AllocationIndex {
public:
  // The index over a copy of `allocations` (such as `AllocationStore::values()`).
  explicit AllocationIndex(std::span<const Allocation> allocations);
  // The index over `allocations` themselves, without a copy: the caller keeps the list alive and
  // unchanged for as long as the index or any copy of it is used.
  static AllocationIndex borrowing(std::span<const Allocation> allocations);

  // The list, in the order given: an allocation's position is its distance from `allocations().data()`.
  // The allocations the queries return lie in it.
  std::span<const Allocation> allocations() const { return allocations_; }

  // The tensor's allocations of any kind on the tile, in ascending position.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  // The tensor's home (Home or HomeAlias) on the tile live at the phase, the lowest position among
  // several at one address; nullptr when there is none; an error when live homes disagree on their address.
  Result<const Allocation*> live_home(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // The address of the live home, or an error naming the tensor's homes on the tile when there is none.
  Result<std::uint32_t> home_address_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // Every home of the tensor on the tile as `0x100/2..5/Home`, joined with ","; "none" without homes.
  std::string home_lifetimes(TensorId tensor, std::uint16_t tile) const;

private:
  struct Borrowed {};
  AllocationIndex(Borrowed, std::span<const Allocation> allocations);
  void build();

  // The copy this index owns, shared with its copies; null when borrowing.
  std::shared_ptr<const std::vector<Allocation>> owned_;
  std::span<const Allocation> allocations_;
  // Tile t's entries are [tile_begin_[t], tile_begin_[t + 1]) of the two lists below, ordered by
  // (tensor, position); one bound per tile up to the highest tile with an allocation, and one more.
  // The tensors lie apart from the rest, so that a search reads them alone.
  // Both lists live in storage shared by the index's copies.
  std::vector<std::uint64_t> tile_begin_;
  std::shared_ptr<std::uint64_t[]> entry_tensor_storage_;
  std::shared_ptr<IndexedAllocation[]> entry_storage_;
  std::span<std::uint64_t> entry_tensors_;
  std::span<IndexedAllocation> entries_;
};

}  // namespace trelm
