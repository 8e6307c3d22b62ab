// A handle to an immutable value that several holders share, with the count
// kept beside the value in one heap block: the handle is one pointer. Kernel
// commands and specialisation keys are held this way, by the million in a
// large plan, where a standard shared pointer would cost a second word per
// holder and a control block per value. Handles are copied and released on
// several pool threads at once, so the count is atomic; the value itself is
// never changed once made (to change one, copy the value and make a new one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "support/defect.h"

namespace trelm {

template <class T>
class SharedValue {
public:
  SharedValue() = default;
  SharedValue(std::nullptr_t) {}  // implicit, as a null pointer converts to a pointer

  SharedValue(const SharedValue& other) : node_(other.node_) { retain(); }
  SharedValue(SharedValue&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedValue& operator=(const SharedValue& other) {
    SharedValue copy(other);
    swap(copy);
    return *this;
  }
  SharedValue& operator=(SharedValue&& other) noexcept {
    SharedValue moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~SharedValue() { release(); }

  void swap(SharedValue& other) noexcept { std::swap(node_, other.node_); }

  const T* get() const { return node_ == nullptr ? nullptr : &node_->value; }
  const T& operator*() const {
    TRELM_ASSERT(node_ != nullptr, "dereferenced an empty shared value");
    return node_->value;
  }
  const T* operator->() const { return &**this; }
  explicit operator bool() const { return node_ != nullptr; }

  // Identity: both hold the same value, or both are empty. Values compare by content through
  // `shared_values_equal`.
  friend bool operator==(const SharedValue& left, const SharedValue& right) { return left.node_ == right.node_; }
  friend bool operator==(const SharedValue& handle, std::nullptr_t) { return handle.node_ == nullptr; }

  template <class U, class... Args>
  friend SharedValue<U> make_shared_value(Args&&... args);

private:
  struct Node {
    template <class... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}

    // Holders of the value; the node is freed when the last one lets go.
    std::atomic<std::uint32_t> count{1};
    T value;
  };

  explicit SharedValue(Node* node) : node_(node) {}

  void retain() {
    if (node_ == nullptr) {
      return;
    }
    // A new holder comes from an existing one, which keeps the node alive: no ordering is needed,
    // only that the count never wraps round to free a value that is still held.
    std::uint32_t count = node_->count.load(std::memory_order_relaxed);
    do {
      TRELM_ASSERT(count < std::numeric_limits<std::uint32_t>::max(), "a shared value has too many holders");
    } while (!node_->count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  }

  void release() noexcept {
    // The last holder's release must see every other holder's reads of the value finished.
    if (node_ != nullptr && node_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete node_;
    }
    node_ = nullptr;
  }

  Node* node_ = nullptr;
};

// A new shared value, made from `args` as `T`'s constructor or aggregate initialisation takes them.
template <class T, class... Args>
SharedValue<T> make_shared_value(Args&&... args) {
  return SharedValue<T>(new typename SharedValue<T>::Node(std::forward<Args>(args)...));
}

}  // namespace trelm
