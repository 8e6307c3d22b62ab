// A handle to an immutable value that several holders share, with the count
// kept beside the value in one heap block: the handle is one pointer. Kernel
// commands and specialisation keys are held this way, by the million in a
// large plan, where a standard shared pointer would cost a second word per
// holder and a control block per value. Handles are copied and released on
// several pool threads at once, so the count is atomic; the value itself is
// never changed once made (to change one, copy the value and make a new one).
// These handles, like the standard shared pointers that hold instruction rows,
// compare by content through `shared_values_equal`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include "support/defect.h"

namespace trelm {

// True while the process runs one thread. No other thread can then reach a count, so a plain update
// stands in for the locked one (starting a thread orders everything before it), as the standard
// shared pointer does: a planner on one thread would otherwise pay a locked update for every key
// its commands share, some 7% of its time.
inline bool runs_one_thread() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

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
    if (runs_one_thread()) {
      TRELM_ASSERT(count < std::numeric_limits<std::uint32_t>::max(), "a shared value has too many holders");
      node_->count.store(count + 1, std::memory_order_relaxed);
      return;
    }
    do {
      TRELM_ASSERT(count < std::numeric_limits<std::uint32_t>::max(), "a shared value has too many holders");
    } while (!node_->count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  }

  void release() noexcept {
    if (node_ == nullptr) {
      return;
    }
    if (runs_one_thread()) {
      const std::uint32_t remaining = node_->count.load(std::memory_order_relaxed) - 1;
      node_->count.store(remaining, std::memory_order_relaxed);
      if (remaining == 0) {
        delete node_;
      }
    } else if (node_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The last holder's release sees every other holder's reads of the value finished.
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

// True when both hold values that compare equal (or both are empty): shared
// values compare by content, never by identity.
template <class T>
bool shared_values_equal(const SharedValue<T>& left, const SharedValue<T>& right) {
  if (left == right) {
    return true;
  }
  return left && right && *left == *right;
}

template <class T>
bool shared_values_equal(const std::shared_ptr<const T>& left, const std::shared_ptr<const T>& right) {
  if (left == right) {
    return true;
  }
  return left && right && *left == *right;
}

}  // namespace trelm
