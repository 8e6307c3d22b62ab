// A vector that keeps up to N trivially copyable values inline and moves to
// the heap only beyond that; the heap pointer shares the inline bytes, so a
// vector of two 8-byte values takes 24 bytes, as a standard vector does
// without its heap block. Kernel commands keep their input tensors and
// argument words in one, and lowered compute commands their input addresses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/defect.h"

namespace trelm {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable values");
  static_assert(N > 0 && N < std::numeric_limits<std::uint32_t>::max(), "SmallVector needs a small inline capacity");

public:
  using value_type = T;
  using size_type = std::size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) { append(values.begin(), values.size()); }
  // A list built as a standard vector converts without ceremony.
  template <class Allocator>
  SmallVector(const std::vector<T, Allocator>& values) {
    append(values.data(), values.size());
  }
  SmallVector(const SmallVector& other) { append(other.data(), other.size()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      size_ = 0;
      append(other.data(), other.size());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  void push_back(const T& value) {
    const T copy = value;  // the value may live in this vector, which may move
    append(&copy, 1);
  }
  void pop_back() {
    TRELM_ASSERT(size_ > 0, "pop_back on an empty SmallVector");
    --size_;
  }
  void clear() noexcept { size_ = 0; }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return on_heap() ? heap() : std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const noexcept {
    return on_heap() ? heap() : std::launder(reinterpret_cast<const T*>(storage_));
  }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& operator[](std::size_t index) { return checked_at(std::span<T>(data(), size_), index); }
  const T& operator[](std::size_t index) const { return checked_at(std::span<const T>(data(), size_), index); }
  T& at(std::size_t index) { return (*this)[index]; }
  const T& at(std::size_t index) const { return (*this)[index]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  operator std::span<const T>() const { return {data(), size_}; }

  friend bool operator==(const SmallVector& left, const SmallVector& right) { return std::ranges::equal(left, right); }
  template <class Allocator>
  friend bool operator==(const SmallVector& left, const std::vector<T, Allocator>& right) {
    return std::ranges::equal(left, right);
  }

private:
  void append(const T* values, std::size_t count) {
    reserve(size_ + count);
    std::copy_n(values, count, data() + size_);
    size_ += static_cast<std::uint32_t>(count);
  }

  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) {
      return;
    }
    TRELM_ASSERT(wanted < std::numeric_limits<std::uint32_t>::max(), "SmallVector of {} values", wanted);
    const std::size_t capacity =
        std::min<std::size_t>(std::max<std::size_t>(wanted, 2 * std::size_t{capacity_}),
                              std::numeric_limits<std::uint32_t>::max() - 1);
    T* grown = std::allocator<T>().allocate(capacity);
    std::copy_n(data(), size_, grown);
    const std::uint32_t size = size_;
    release();
    set_heap(grown);
    capacity_ = static_cast<std::uint32_t>(capacity);
    size_ = size;
  }

  // Frees the heap block, if any; the vector is then empty and inline.
  void release() noexcept {
    if (on_heap()) {
      std::allocator<T>().deallocate(heap(), capacity_);
    }
    capacity_ = static_cast<std::uint32_t>(N);
    size_ = 0;
  }

  // Takes the other's values (inline bytes or heap pointer alike) and leaves it empty; this
  // vector holds nothing on the heap.
  void take(SmallVector& other) noexcept {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    capacity_ = std::exchange(other.capacity_, static_cast<std::uint32_t>(N));
    size_ = std::exchange(other.size_, 0);
  }

  // A heap block always holds more than N values, so the capacity tells where the values are.
  bool on_heap() const noexcept { return capacity_ != N; }
  T* heap() const noexcept {
    T* block = nullptr;
    std::memcpy(&block, storage_, sizeof block);
    return block;
  }
  void set_heap(T* block) noexcept { std::memcpy(storage_, &block, sizeof block); }

  static constexpr std::size_t STORAGE_BYTES = std::max(N * sizeof(T), sizeof(T*));
  // The first size_ values while inline, else the pointer to the heap block.
  alignas(std::max(alignof(T), alignof(T*))) unsigned char storage_[STORAGE_BYTES]{};
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = static_cast<std::uint32_t>(N);
};

}  // namespace trelm
