// A schedule's allocation list with its lazily built query index.
//
// SKELETON: the query index and the queries are still to be built; the
// signatures below are the ones the rest of the core relies on.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "compiler/core/allocation.h"

namespace trelm {

class AllocationStoreIndex;

class AllocationStore {
public:
  AllocationStore() = default;
  explicit AllocationStore(std::vector<Allocation> values) : values_(std::move(values)) {}

  // A copy holds the same allocations and starts without an index.
  AllocationStore(const AllocationStore& other) : values_(other.values_) {}
  AllocationStore& operator=(const AllocationStore& other) {
    if (this != &other) {
      values_ = other.values_;
      index_.reset();
    }
    return *this;
  }
  AllocationStore(AllocationStore&& other) noexcept : values_(std::move(other.values_)), index_(std::move(other.index_)) {}
  AllocationStore& operator=(AllocationStore&& other) noexcept {
    values_ = std::move(other.values_);
    index_ = std::move(other.index_);
    return *this;
  }
  ~AllocationStore();

  // Stores compare by their allocation lists only.
  bool operator==(const AllocationStore& other) const { return values_ == other.values_; }

  // Read-only view of the allocations in position order.
  std::span<const Allocation> values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const Allocation& operator[](std::size_t position) const { return values_[position]; }
  auto begin() const { return values_.cbegin(); }
  auto end() const { return values_.cend(); }

  void push(Allocation allocation);

private:
  std::vector<Allocation> values_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<AllocationStoreIndex> index_;
};

}  // namespace trelm
