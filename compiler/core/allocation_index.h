// A read-only lookup over a finished schedule's allocation list, for lowering.
//
// Exchange lowering and tile-program lowering build it once and then read it,
// also from several worker threads at once: which allocations of a tensor lie
// on a tile, which home of a tensor is live at a phase and where, and from
// which address a compute phase reads an input. It chains each tensor's
// allocations in ascending position through one `next` entry per allocation,
// and, for the walks over one tile, each tensor's allocations on each tile
// through a second chain whose heads are found by (tensor, tile), so that a
// tensor copied to every tile costs a walk over one tile's copies only.
// It keeps its own copy of the list, so no later change to a schedule's
// allocations can leave it reading memory that is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"

namespace trelm {

// Stands for no position: the end of a tensor's chain.
inline constexpr std::uint64_t NO_ALLOCATION_POSITION = std::numeric_limits<std::uint64_t>::max();

// The first (lowest) position of each tensor's allocations.
struct AllocationHeads {
  // Indexed by tensor identifier up to the largest one present; NO_ALLOCATION_POSITION for none.
  struct Dense {
    std::vector<std::uint64_t> heads;
    bool operator==(const Dense&) const = default;
  };
  // For identifiers too sparse for a table; tensors without allocations have no entry.
  struct Sparse {
    std::unordered_map<TensorId, std::uint64_t> heads;
    bool operator==(const Sparse&) const = default;
  };
  std::variant<Dense, Sparse> value;

  // The tensor's first position, or NO_ALLOCATION_POSITION.
  std::uint64_t head(TensorId tensor) const;
  bool is_dense() const { return std::holds_alternative<Dense>(value); }
};

// A walk over one tensor's allocations on one tile, in ascending position. A copy continues the walk
// independently from the same point.
struct AllocationCandidates {
  std::span<const Allocation> allocations;
  std::span<const std::uint64_t> next;
  // The position to examine next, or NO_ALLOCATION_POSITION when the walk is over.
  std::uint64_t current = NO_ALLOCATION_POSITION;
  std::uint16_t tile = 0;

  // The next allocation on the tile, or nullptr when the walk is over.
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

  // The copy, in the order given: an allocation's position is its distance from `allocations().data()`.
  // The allocations the queries return lie in it.
  std::span<const Allocation> allocations() const { return allocations_; }
  const AllocationHeads& heads() const { return heads_; }
  std::span<const std::uint64_t> next() const { return next_; }

  // The tensor's allocations of any kind on the tile, in ascending position.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  // The tensor's home (Home or HomeAlias) on the tile live at the phase, the lowest position among
  // several at one address; nullptr when there is none; an error when live homes disagree on their address.
  Result<const Allocation*> live_home(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // The address of the live home, or an error naming the tensor's homes on the tile when there is none.
  Result<std::uint32_t> home_address_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // Every home of the tensor on the tile as `0x100/2..5/Home`, joined with ","; "none" without homes.
  std::string home_lifetimes(TensorId tensor, std::uint16_t tile) const;
  // Where a compute phase reads the tensor on the tile: a staging buffer that received it in an exchange
  // before this phase (live_from < phase <= live_until), else the live home.
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;

private:
  // The first position of a tensor's allocations on a tile.
  struct TileHead {
    std::uint64_t tensor = 0;
    std::uint16_t tile = 0;
    std::uint64_t position = 0;
  };

  std::vector<Allocation> allocations_;
  AllocationHeads heads_;
  std::vector<std::uint64_t> next_;
  // Sorted by (tensor, tile); one entry per tensor and tile that hold an allocation.
  std::vector<TileHead> tile_heads_;
  // Per allocation: the next position of the same tensor on the same tile, or NO_ALLOCATION_POSITION.
  std::vector<std::uint64_t> tile_next_;
};

}  // namespace trelm
