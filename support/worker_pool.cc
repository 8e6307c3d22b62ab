#include "support/worker_pool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace trelm {

// The task library keeps its workers within the CPUs the process may run on, and warns about a larger
// arena; asking it keeps the pool and the runner within them too.
std::size_t usable_cpu_count() { return static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1)); }

std::expected<std::size_t, std::string> configured_pool_threads() {
  const char* text = std::getenv("TRELM_POOL_THREADS");
  if (text == nullptr) {
    return usable_cpu_count();
  }
  const std::string_view value(text);
  std::size_t threads = 0;
  const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (status != std::errc{} || end != value.data() + value.size() || threads == 0 || threads > MAX_POOL_THREADS) {
    return std::unexpected(
        fmt::format("TRELM_POOL_THREADS must be a positive integer of at most {}, got {:?}", MAX_POOL_THREADS, value));
  }
  return threads;
}

#if defined(__SANITIZE_THREAD__)

// The task library is a system library not built with the thread sanitizer:
// the sanitizer cannot follow how it hands tasks and reuses its own memory
// between threads, and reports that bookkeeping as races. Under the sanitizer a
// loop therefore runs on plain threads it can follow, with the same contract,
// so what it checks is our own code.
void pool_for_each(std::size_t count, const std::atomic<bool>& stop, const std::function<void(std::size_t)>& body) {
  if (count == 0) {
    return;
  }
  const auto configured = configured_pool_threads();
  const std::size_t threads = std::min(count, configured ? *configured : std::size_t{1});
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  const auto work = [&] {
    while (!failed.load(std::memory_order_relaxed) && !stop.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) {
        return;
      }
      try {
        body(i);
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error) {
          error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t k = 1; k < threads; ++k) {
    helpers.emplace_back(work);
  }
  work();
  for (auto& helper : helpers) {
    helper.join();
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

#else

namespace {

tbb::task_arena& shared_arena() {
  // Never destroyed: the arena's threads must not be joined during static destruction.
  static tbb::task_arena* arena = [] {
    const auto threads = configured_pool_threads();
    // The bound keeps every configured count far inside an int.
    static_assert(MAX_POOL_THREADS <= 65536);
    const int concurrency = threads ? static_cast<int>(*threads) : 1;
    return new tbb::task_arena(concurrency);
  }();
  return *arena;
}

}  // namespace

void pool_for_each(std::size_t count, const std::atomic<bool>& stop, const std::function<void(std::size_t)>& body) {
  if (count == 0) {
    return;
  }
  // Exceptions thrown by an item cancel the rest of the loop and are rethrown
  // here, in the calling thread, by the task group's wait.
  shared_arena().execute([&] {
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (stop.load(std::memory_order_relaxed)) {
              return;
            }
            body(i);
          }
        },
        context);
  });
}

#endif

void for_each_index(bool parallel, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (!parallel) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
    }
    return;
  }
  const std::atomic<bool> never_stop{false};
  pool_for_each(count, never_stop, body);
}

}  // namespace trelm
