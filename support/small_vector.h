// A vector that keeps up to N trivially copyable values inline and moves to
// the heap only beyond that. Lowered compute commands keep their input
// addresses in one, since nearly every kernel reads four inputs or fewer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

#include "support/defect.h"

namespace trelm {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable values");

public:
  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) {
    for (const T& value : values) {
      push_back(value);
    }
  }

  void push_back(const T& value) {
    if (!heap_.empty()) {
      heap_.push_back(value);
    } else if (size_ < N) {
      inline_[size_] = value;
    } else {
      heap_.reserve(2 * N);
      heap_.assign(inline_, inline_ + N);
      heap_.push_back(value);
    }
    ++size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T& operator[](std::size_t index) const { return checked_at(std::span<const T>(data(), size_), index); }
  operator std::span<const T>() const { return {data(), size_}; }

  bool operator==(const SmallVector& other) const { return std::ranges::equal(*this, other); }

private:
  T inline_[N]{};
  // Holds every value once there are more than N; empty until then.
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace trelm
