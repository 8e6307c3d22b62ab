// The answers of the allocation store's overlap queries: allocation positions
// in ascending order, and the allocations at them.
//
// An answer is two ascending lists read as one: the live-forever allocations
// (often the store's own kept list, shared rather than copied) and the others.
// Iterate it as a range; where a list of its own is needed, copy it
// (`std::vector<std::uint64_t>(answer.begin(), answer.end())`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "compiler/core/allocation.h"

namespace trelm {

class OverlappingPositions {
public:
  // Walks both lists at once, always taking the smaller head. A position is in
  // at most one of the lists.
  class Iterator {
  public:
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(const std::uint64_t* first, const std::uint64_t* first_end, const std::uint64_t* second,
             const std::uint64_t* second_end)
        : first_(first), first_end_(first_end), second_(second), second_end_(second_end) {}

    std::uint64_t operator*() const { return takes_first() ? *first_ : *second_; }
    Iterator& operator++() {
      if (takes_first()) {
        ++first_;
      } else {
        ++second_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return first_ == other.first_ && second_ == other.second_; }

  private:
    bool takes_first() const { return second_ == second_end_ || (first_ != first_end_ && *first_ < *second_); }

    const std::uint64_t* first_ = nullptr;
    const std::uint64_t* first_end_ = nullptr;
    const std::uint64_t* second_ = nullptr;
    const std::uint64_t* second_end_ = nullptr;
  };

  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = std::uint64_t;

  // No positions.
  OverlappingPositions() = default;
  // The union of two ascending lists without common positions.
  OverlappingPositions(std::shared_ptr<const std::vector<std::uint64_t>> live_forever,
                       std::vector<std::uint64_t> others)
      : live_forever_(std::move(live_forever)), others_(std::move(others)) {}

  Iterator begin() const {
    const std::span<const std::uint64_t> first = forever();
    return Iterator(first.data(), first.data() + first.size(), others_.data(), others_.data() + others_.size());
  }
  Iterator end() const {
    const std::span<const std::uint64_t> first = forever();
    const std::uint64_t* first_end = first.data() + first.size();
    const std::uint64_t* second_end = others_.data() + others_.size();
    return Iterator(first_end, first_end, second_end, second_end);
  }
  std::size_t size() const { return forever().size() + others_.size(); }
  bool empty() const { return size() == 0; }
  // One above the largest position; 0 when there is none.
  std::uint64_t bound() const {
    const std::span<const std::uint64_t> first = forever();
    const std::uint64_t first_bound = first.empty() ? 0 : first.back() + 1;
    const std::uint64_t second_bound = others_.empty() ? 0 : others_.back() + 1;
    return first_bound > second_bound ? first_bound : second_bound;
  }

  friend bool operator==(const OverlappingPositions& answer, const std::vector<std::uint64_t>& positions);

private:
  std::span<const std::uint64_t> forever() const {
    return live_forever_ ? std::span<const std::uint64_t>(*live_forever_) : std::span<const std::uint64_t>();
  }

  std::shared_ptr<const std::vector<std::uint64_t>> live_forever_;
  std::vector<std::uint64_t> others_;
};

// The allocations at the positions of an overlap answer, in its order, as
// pointers into the store's list (valid until the list changes).
class OverlappingAllocations {
public:
  class Iterator {
  public:
    using value_type = const Allocation*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(OverlappingPositions::Iterator position, const Allocation* allocations)
        : position_(position), allocations_(allocations) {}

    const Allocation* operator*() const { return allocations_ + *position_; }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }

  private:
    OverlappingPositions::Iterator position_;
    const Allocation* allocations_ = nullptr;
  };

  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = const Allocation*;

  OverlappingAllocations() = default;
  // `positions` must all lie inside `allocations`.
  OverlappingAllocations(OverlappingPositions positions, std::span<const Allocation> allocations);

  Iterator begin() const { return Iterator(positions_.begin(), allocations_); }
  Iterator end() const { return Iterator(positions_.end(), allocations_); }
  std::size_t size() const { return positions_.size(); }
  bool empty() const { return positions_.empty(); }
  // The positions the allocations stand at.
  const OverlappingPositions& positions() const { return positions_; }

  friend bool operator==(const OverlappingAllocations& answer, const std::vector<const Allocation*>& allocations);

private:
  OverlappingPositions positions_;
  const Allocation* allocations_ = nullptr;
};

}  // namespace trelm
