// What the planner benchmarks share: the measurement of a planner's time and
// of the heap bytes its plan retains, per kernel command.
//
// Retained bytes are counted by the program's own allocation functions as the
// usable size of every live heap block, so they include the allocator's
// rounding but not its per-block header. Include this header in exactly one
// file of a benchmark program: it replaces the global allocation functions.
// `run_plan_benchmarks` keeps freed memory in the process between iterations
// (no trimming, no separately mapped large blocks), so that the times are those
// of planning and not of the system faulting in fresh pages for every plan.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compiler/core/schedule.h"

namespace trelm::bench {

inline std::atomic<std::int64_t> retained_heap_bytes{0};

inline std::int64_t live_heap_bytes() { return retained_heap_bytes.load(std::memory_order_relaxed); }

inline void* counted_allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  retained_heap_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  return block;
}

inline void counted_free(void* block) noexcept {
  if (block != nullptr) {
    retained_heap_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
    std::free(block);
  }
}

inline std::uint64_t command_count(const Schedule& schedule) {
  std::uint64_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Compute* compute = phase.as_compute()) {
      commands += compute->commands.size();
    }
  }
  return commands;
}

// Drops everything of the schedule but its phases' command lists.
inline void keep_only_commands(Schedule& schedule) {
  // Moved-from lists give their memory back; assigning an empty list would keep it.
  schedule.allocations = AllocationStore();
  for (Phase& phase : schedule.phases) {
    if (Phase::Exchange* exchange = phase.as_exchange()) {
      exchange->transfers = std::vector<Transfer>();
    }
  }
}

// The command count and the time per command.
inline void report_time_per_command(benchmark::State& state, std::uint64_t commands) {
  const auto per_command = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["time_per_command"] = benchmark::Counter(static_cast<double>(commands), per_command);
}

// Runs `plan()` (a planner's result) in every iteration and reports the command count, the time per
// command, and the heap bytes per command that the last plan retains: all of it, then its commands
// alone once `keep_only_commands(plan)` has dropped the rest. `schedule_of(plan)` reaches the schedule.
template <class Plan, class ScheduleOf, class KeepOnlyCommands>
void measure_plans(benchmark::State& state, Plan&& plan, ScheduleOf&& schedule_of,
                   KeepOnlyCommands&& keep_only_commands) {
  std::uint64_t commands = 0;
  std::int64_t plan_bytes = 0;
  std::int64_t command_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = live_heap_bytes();
    auto result = plan();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    if (!result) {
      state.SkipWithError(fmt::format("{}", result.error()).c_str());
      break;
    }
    commands = command_count(schedule_of(*result));
    plan_bytes = live_heap_bytes() - before;
    keep_only_commands(*result);
    command_bytes = live_heap_bytes() - before;
    // Released outside the timed region.
    *result = std::remove_cvref_t<decltype(*result)>{};
    state.ResumeTiming();
  }
  report_time_per_command(state, commands);
  state.counters["plan_bytes_per_command"] = static_cast<double>(plan_bytes) / static_cast<double>(commands);
  state.counters["command_bytes_per_command"] = static_cast<double>(command_bytes) / static_cast<double>(commands);
}

inline int run_plan_benchmarks(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace trelm::bench

// Replacement allocation functions may not be inline: one definition per program.
void* operator new(std::size_t size) { return trelm::bench::counted_allocate(size); }
void* operator new[](std::size_t size) { return trelm::bench::counted_allocate(size); }
void operator delete(void* block) noexcept { trelm::bench::counted_free(block); }
void operator delete[](void* block) noexcept { trelm::bench::counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { trelm::bench::counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { trelm::bench::counted_free(block); }
