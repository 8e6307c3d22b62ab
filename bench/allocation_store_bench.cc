// The allocation store's indexed queries against a full scan of the same list.
//
// A planner-sized store: 100k allocations over the 1472 tiles of the k840
// topology. The benchmark argument is the percentage of allocations that last
// to the end of the program (two thirds of them resident, the rest from a
// later phase); the others are transients of 1 to 16 phases spread over 2000
// phases. The queries are the ones planners ask when they append work: the
// allocations overlapping the last phases, and the occupancy from the phase
// count to the end of the program. Both answers contain every live-forever
// allocation, so their cost grows with that share while a scan's does not.
// Each indexed query is timed beside a plain scan answering the same question,
// and the ratio of the two is printed after the run. The overlap answer is read
// lazily, so its query is also timed together with one pass over the answer.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/occupied_intervals.h"

namespace trelm {
namespace {

constexpr std::uint64_t ALLOCATIONS = 100'000;
constexpr std::uint16_t TILES = 1472;
constexpr std::uint64_t PHASES = 2000;
constexpr std::uint32_t DATA_BASE = 0x58000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// The span of the overlap query: the last phases of the schedule.
constexpr std::uint64_t OVERLAP_FROM = PHASES - 16;
constexpr std::uint64_t OVERLAP_UNTIL = PHASES;

std::vector<Allocation> planner_sized_allocations(std::uint64_t live_forever_percent) {
  std::mt19937_64 random(0xA110CA7E5ULL);
  const auto uniform = [&random](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  std::vector<Allocation> allocations;
  allocations.reserve(ALLOCATIONS);
  for (std::uint64_t i = 0; i < ALLOCATIONS; ++i) {
    const auto size = static_cast<std::uint32_t>(uniform(1, 64) * 256);
    const auto address = static_cast<std::uint32_t>(uniform(DATA_BASE, DATA_LIMIT - size) & ~0xFFULL);
    const auto tile = static_cast<std::uint16_t>(uniform(0, TILES - 1));
    std::uint64_t live_from = 0;
    std::uint64_t live_until = LIVE_FOREVER;
    // Out of 300: below 2 × percent resident, below 3 × percent live from a later phase, else transient.
    if (const std::uint64_t lifetime = uniform(0, 299); lifetime >= 3 * live_forever_percent) {
      live_from = uniform(0, PHASES - 1);
      live_until = live_from + uniform(1, 16);
    } else if (lifetime >= 2 * live_forever_percent) {
      live_from = uniform(0, PHASES - 1);
    }
    allocations.push_back(Allocation{TensorId{i}, tile, address, size, live_from, live_until, AllocationKind::home()});
  }
  return allocations;
}

// The store for a benchmark's argument, built once and shared by the indexed and the scanning runs.
const AllocationStore& store(const benchmark::State& state) {
  static std::map<std::int64_t, AllocationStore> built;
  const std::int64_t percent = state.range(0);
  auto found = built.find(percent);
  if (found == built.end()) {
    const auto live_forever_percent = static_cast<std::uint64_t>(percent);
    found = built.emplace(percent, AllocationStore(planner_sized_allocations(live_forever_percent))).first;
    // Build the index and the live-forever cache outside the timed loops, as a planner's first query would.
    benchmark::DoNotOptimize(
        found->second.occupied_intervals_by_tile(TILES, PHASES, LIVE_FOREVER, DATA_BASE, DATA_LIMIT));
  }
  return found->second;
}

std::vector<std::uint64_t> scan_overlapping(const AllocationStore& allocations, std::uint64_t from,
                                            std::uint64_t until) {
  std::vector<std::uint64_t> positions;
  for (std::uint64_t p = 0; p < allocations.size(); ++p) {
    const Allocation& a = allocations.values()[p];
    if (a.live_from < until && a.live_until > from) {
      positions.push_back(p);
    }
  }
  return positions;
}

OccupiedIntervalsByTile scan_occupied_to_end(const AllocationStore& allocations, std::uint64_t from) {
  OccupiedIntervalsByTile occupied(TILES);
  for (const Allocation& a : allocations) {
    const std::uint32_t start = std::max(a.address, DATA_BASE);
    const std::uint32_t end = std::min(a.saturating_end(), DATA_LIMIT);
    if (a.live_from < LIVE_FOREVER && a.live_until > from && start < end) {
      occupied[a.tile].emplace_back(start, end);
    }
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

void overlapping_indices_indexed(benchmark::State& state) {
  const AllocationStore& allocations = store(state);
  if (allocations.overlapping_indices(OVERLAP_FROM, OVERLAP_UNTIL) !=
      scan_overlapping(allocations, OVERLAP_FROM, OVERLAP_UNTIL)) {
    state.SkipWithError("the indexed overlap query disagrees with the scan");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(allocations.overlapping_indices(OVERLAP_FROM, OVERLAP_UNTIL));
  }
}

// The query and one pass over its answer, as a caller that reads every position pays.
void overlapping_indices_read(benchmark::State& state) {
  const AllocationStore& allocations = store(state);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint64_t position : allocations.overlapping_indices(OVERLAP_FROM, OVERLAP_UNTIL)) {
      sum += position;
    }
    benchmark::DoNotOptimize(sum);
  }
}

void overlapping_indices_scan(benchmark::State& state) {
  const AllocationStore& allocations = store(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan_overlapping(allocations, OVERLAP_FROM, OVERLAP_UNTIL));
  }
}

void occupied_to_end_indexed(benchmark::State& state) {
  const AllocationStore& allocations = store(state);
  if (allocations.occupied_intervals_by_tile(TILES, PHASES, LIVE_FOREVER, DATA_BASE, DATA_LIMIT) !=
      scan_occupied_to_end(allocations, PHASES)) {
    state.SkipWithError("the indexed occupancy query disagrees with the scan");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        allocations.occupied_intervals_by_tile(TILES, PHASES, LIVE_FOREVER, DATA_BASE, DATA_LIMIT));
  }
}

void occupied_to_end_scan(benchmark::State& state) {
  const AllocationStore& allocations = store(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan_occupied_to_end(allocations, PHASES));
  }
}

BENCHMARK(overlapping_indices_indexed)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(overlapping_indices_read)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(overlapping_indices_scan)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(occupied_to_end_indexed)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(occupied_to_end_scan)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// Prints as usual and remembers each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> seconds_per_iteration;
};

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  trelm::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* query : {"overlapping_indices", "occupied_to_end"}) {
    for (const int percent : {1, 10}) {
      const auto indexed = reporter.seconds_per_iteration.find(fmt::format("{}_indexed/{}", query, percent));
      const auto scan = reporter.seconds_per_iteration.find(fmt::format("{}_scan/{}", query, percent));
      if (indexed != reporter.seconds_per_iteration.end() && scan != reporter.seconds_per_iteration.end()) {
        fmt::print("{} with {}% live-forever: the scan takes {:.1f}x the indexed query's time\n", query, percent,
                   scan->second / indexed->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
