// Plan building throughput: point-to-point plans for every ordered pair of the
// k840 topology, and multicast plans to growing receiver sets.
#include <cstdint>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "exchange/exchange_plan.h"
#include "exchange/topology.h"

namespace {

using trelm::exchange::Topology;

// Each iteration plans every ordered pair of distinct tiles, tiles × (tiles − 1) plans; on the
// 1472 tiles that is 1472 × 1471 = 2,165,312 plans per iteration.
void point_to_point_all_pairs(benchmark::State& state) {
  const Topology topology = Topology::k840();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      for (std::uint16_t receiver = 0; receiver < tiles; ++receiver) {
        // A tile sends nothing to itself, so the diagonal is skipped.
        if (sender == receiver) {
          continue;
        }
        auto plan = topology.point_to_point(sender, receiver, count);
        benchmark::DoNotOptimize(plan);
        ++plans;
      }
    }
  }
  // kIsRate divides the plans summed over all iterations by the elapsed time, giving plans per
  // second.
  state.counters["plans_per_second"] = benchmark::Counter(static_cast<double>(plans), benchmark::Counter::kIsRate);
}
BENCHMARK(point_to_point_all_pairs)->Arg(1)->Arg(64)->Arg(4148)->Unit(benchmark::kMillisecond);

// Tile 0 sends to tiles 1 ..= receivers; every plan rebuilds all receiver rows.
void multicast_growing_receiver_sets(benchmark::State& state) {
  const Topology topology = Topology::k840();
  std::vector<std::uint16_t> receivers(static_cast<std::size_t>(state.range(0)));
  // Counting from 1 keeps tile 0, the sender, out of its own receiver set; argument 4 gives {1, 2,
  // 3, 4}.
  std::iota(receivers.begin(), receivers.end(), std::uint16_t{1});
  std::int64_t plans = 0;
  for (auto _ : state) {
    auto plan = topology.multicast(0, receivers, 100, 0);
    benchmark::DoNotOptimize(plan);
    ++plans;
  }
  state.counters["plans_per_second"] = benchmark::Counter(static_cast<double>(plans), benchmark::Counter::kIsRate);
  // Rows are plans × receivers: 10 plans at 1024 receivers count 10,240 rows.
  state.counters["receiver_rows_per_second"] =
      benchmark::Counter(static_cast<double>(plans * state.range(0)), benchmark::Counter::kIsRate);
}
// Multiplier 4 gives 1, 4, 16, 64, 256 and 1024 receivers; 1471 adds every tile but the sender.
BENCHMARK(multicast_growing_receiver_sets)->RangeMultiplier(4)->Range(1, 1024)->Arg(1471);

}  // namespace

BENCHMARK_MAIN();
