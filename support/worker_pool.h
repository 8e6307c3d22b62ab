// The shared data-parallel worker pool.
//
// One process-wide pool serves every running self-check. Its size comes from
// TRELM_POOL_THREADS (default: the number of CPUs the process may use). The pool is
// created on first use and deliberately never destroyed, so no worker thread is
// torn down during static destruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelm {

// The most pool threads TRELM_POOL_THREADS may ask for. Far more than any
// machine runs at once; a larger value is a typing error, and the pool's setup
// cannot survive one.
inline constexpr std::size_t MAX_POOL_THREADS = 4096;

// The number of CPUs this process may run on, at least 1; an affinity mask can
// make it fewer than the machine's. The default size of the pool and of the
// self-check runner's thread count.
std::size_t usable_cpu_count();

// The number of pool threads TRELM_POOL_THREADS asks for, usable_cpu_count()
// when it is unset, or an error text when its value is not a positive integer
// of at most MAX_POOL_THREADS.
std::expected<std::size_t, std::string> configured_pool_threads();

// Runs body(i) for every i in [0, count) on the pool. Items not yet started are
// skipped once `stop` becomes true. An exception thrown by an item (a defect, a
// failed check) stops the remaining items and is rethrown to the caller.
void pool_for_each(std::size_t count, const std::atomic<bool>& stop, const std::function<void(std::size_t)>& body);

// Runs body(i) for every i in [0, count): on the pool when `parallel` is set, else
// in order on the calling thread, where small work costs less than waking the pool.
void for_each_index(bool parallel, std::size_t count, const std::function<void(std::size_t)>& body);

// Maps f over [0, count) on the pool. f returns std::expected<T, E>. The result
// holds every value in index order, or one of the errors; once an item has
// failed, items not yet started are skipped.
template <class F>
auto parallel_map(std::size_t count, F&& f) {
  using ItemResult = std::invoke_result_t<F&, std::size_t>;
  using Value = typename ItemResult::value_type;
  using Error = typename ItemResult::error_type;
  using Result = std::expected<std::vector<Value>, Error>;

  std::vector<std::optional<Value>> slots(count);
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> error;
  pool_for_each(count, failed, [&](std::size_t i) {
    ItemResult item = f(i);
    if (item) {
      slots[i].emplace(std::move(*item));
      return;
    }
    std::lock_guard lock(error_mutex);
    if (!error) {
      error.emplace(std::move(item).error());
    }
    failed.store(true, std::memory_order_relaxed);
  });
  if (error) {
    return Result(std::unexpect, std::move(*error));
  }
  std::vector<Value> values;
  values.reserve(count);
  for (auto& slot : slots) {
    values.push_back(std::move(*slot));
  }
  return Result(std::move(values));
}

}  // namespace trelm
