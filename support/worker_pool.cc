#include "support/worker_pool.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#if defined(__SANITIZE_THREAD__)
// The worker pool's hand-over of work happens inside the task library, which is
// not built with the thread sanitizer, so the sanitizer cannot see it. These
// two calls tell it what the loop guarantees (see pool_for_each).
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace trelm {

std::expected<std::size_t, std::string> configured_pool_threads() {
  const char* text = std::getenv("TRELM_POOL_THREADS");
  if (text == nullptr) {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? std::size_t{1} : std::size_t{hardware};
  }
  const std::string_view value(text);
  std::size_t threads = 0;
  const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (status != std::errc{} || end != value.data() + value.size() || threads == 0) {
    return std::unexpected(fmt::format("TRELM_POOL_THREADS must be a positive integer, got {:?}", value));
  }
  return threads;
}

namespace {

// Orders, for the thread sanitizer only, everything before a loop before each of its items, and each
// item before everything after the loop: exactly what the task library guarantees for a parallel loop.
struct LoopOrdering {
#if defined(__SANITIZE_THREAD__)
  char started = 0;
  char finished = 0;
  void release_start() { __tsan_release(&started); }
  void acquire_start() { __tsan_acquire(&started); }
  void release_finish() { __tsan_release(&finished); }
  void acquire_finish() { __tsan_acquire(&finished); }
#else
  void release_start() {}
  void acquire_start() {}
  void release_finish() {}
  void acquire_finish() {}
#endif
};

tbb::task_arena& shared_arena() {
  // Never destroyed: the arena's threads must not be joined during static destruction.
  static tbb::task_arena* arena = [] {
    const auto threads = configured_pool_threads();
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
  LoopOrdering ordering;
  struct FinishOnExit {
    LoopOrdering& ordering;
    ~FinishOnExit() { ordering.acquire_finish(); }
  };
  const FinishOnExit finish{ordering};
  ordering.release_start();
  // Exceptions thrown by an item cancel the rest of the loop and are rethrown
  // here, in the calling thread, by the task group's wait.
  shared_arena().execute([&] {
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          ordering.acquire_start();
          struct ReleaseOnExit {
            LoopOrdering& ordering;
            ~ReleaseOnExit() { ordering.release_finish(); }
          };
          const ReleaseOnExit release{ordering};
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

}  // namespace trelm
