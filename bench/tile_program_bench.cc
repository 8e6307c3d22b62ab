// Tile-program lowering on the shared worker pool at 1, 2, 4 and 8 threads: the
// encoder compiled for 1472 tiles, and a synthetic schedule of 100k commands.
// The pool is the process-wide one; the thread count is capped for each run,
// so the figures of one run compare as speed-ups over the one-thread row. The
// preparation alone (the allocation index, the per-tile lists and the exchange
// phases, without the tiles) is measured at 1 and 8 threads. Each figure also
// has a "min" row: on a shared machine the least time of the repetitions is
// the one least disturbed.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <tbb/global_control.h>

#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "tests/ring_schedule.h"

namespace trelm {
namespace {

constexpr std::uint16_t TILES = 1472;

Schedule compiled_encoder() {
  CompilerOptions options;
  options.tile_count = TILES;
  return *compile(*encoder_graph(EncoderConfig{}), options);
}


void lower(benchmark::State& state, const Schedule& schedule) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(0)));
  const exchange::Topology topology = exchange::Topology::k840();
  const auto probe = lower_tile_programs(schedule, topology);
  if (!probe) {
    state.SkipWithError(fmt::format("{}", probe.error()).c_str());
    return;
  }
  std::uint64_t steps = 0;
  for (const LoweredTileProgram& program : *probe) {
    steps += program.steps.size();
  }
  // Each result is kept until the next one exists, as a caller holds its programs: freeing them is
  // not the lowering's work, and freeing the only live ones would hand the heap back to the system
  // after every iteration, so that each lowering would pay for growing it again.
  std::unique_ptr<Result<std::vector<LoweredTileProgram>>> previous;
  for (auto _ : state) {
    auto programs = lower_tile_programs(schedule, topology);
    benchmark::DoNotOptimize(programs);
    state.PauseTiming();
    previous = std::make_unique<Result<std::vector<LoweredTileProgram>>>(std::move(programs));
    state.ResumeTiming();
  }
  state.counters["steps"] = static_cast<double>(steps);
}

// The preparation of a lowering: exchange lowering, the allocation index and the per-tile tables.
void prepare(benchmark::State& state, const Schedule& schedule) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(state.range(0)));
  const exchange::Topology topology = exchange::Topology::k840();
  std::unique_ptr<Result<TileProgramLowering>> previous;
  for (auto _ : state) {
    auto context = prepare_tile_program_lowering(schedule, topology);
    benchmark::DoNotOptimize(context);
    state.PauseTiming();
    previous.reset();
    previous = std::make_unique<Result<TileProgramLowering>>(std::move(context));
    state.ResumeTiming();
  }
}

void prepare_encoder(benchmark::State& state) {
  static const Schedule schedule = compiled_encoder();
  prepare(state, schedule);
}

void prepare_synthetic(benchmark::State& state) {
  static const Schedule schedule = testing::ring_schedule();
  prepare(state, schedule);
}

void lower_encoder(benchmark::State& state) {
  static const Schedule schedule = compiled_encoder();
  lower(state, schedule);
}

void lower_synthetic(benchmark::State& state) {
  static const Schedule schedule = testing::ring_schedule();
  lower(state, schedule);
}

double least(const std::vector<double>& values) { return *std::ranges::min_element(values); }

BENCHMARK(prepare_encoder)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(prepare_synthetic)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lower_encoder)
    ->ArgName("threads")
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->UseRealTime()
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lower_synthetic)
    ->ArgName("threads")
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->UseRealTime()
    ->ComputeStatistics("min", least)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trelm

BENCHMARK_MAIN();
