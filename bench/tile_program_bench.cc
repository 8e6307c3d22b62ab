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

namespace trelm {
namespace {

constexpr std::uint16_t TILES = 1472;

Schedule compiled_encoder() {
  CompilerOptions options;
  options.tile_count = TILES;
  return *compile(*encoder_graph(EncoderConfig{}), options);
}

// 68 compute phases with one command per tile (100 096 commands), each reading the tile's output of
// the phase before twice; every 17th phase is preceded by an exchange that passes each tile's latest
// output to the next tile's window, where the following command reads it.
Schedule synthetic_schedule() {
  constexpr std::uint64_t COMPUTE_PHASES = 68;
  auto key = std::make_shared<const SpecializationKey>(
      SpecializationKey{"add_f16", {64}, 6, "bench", 8, KernelAbi::generic()});
  Schedule schedule;
  schedule.tile_count = TILES;
  std::vector<Allocation> allocations;
  const auto tensor_of = [](std::uint64_t step, std::uint16_t tile) { return TensorId{step * TILES + tile}; };
  for (std::uint64_t step = 0; step < COMPUTE_PHASES; ++step) {
    const bool exchange = step > 0 && step % 17 == 0;
    if (exchange) {
      std::vector<Transfer> transfers;
      for (std::uint16_t tile = 0; tile < TILES; ++tile) {
        transfers.push_back({tile, static_cast<std::uint16_t>((tile + 1) % TILES), tensor_of(step - 1, tile), 256,
                             0x50000});
      }
      schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
    }
    const std::uint64_t phase = schedule.phases.size();
    std::vector<SharedKernelCommand> commands;
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      std::vector<TensorId> inputs;
      if (step > 0) {
        const TensorId previous = exchange ? tensor_of(step - 1, static_cast<std::uint16_t>((tile + TILES - 1) % TILES))
                                           : tensor_of(step - 1, tile);
        inputs = {previous, tensor_of(step - 1, tile)};
      }
      commands.push_back(std::make_shared<const KernelCommand>(
          KernelCommand{tile, tensor_of(step, tile), std::move(inputs), {256, 42, 4}, key, {}}));
      // Live from its phase to the end of the next one, in one of three rotating slots.
      allocations.push_back({tensor_of(step, tile), tile, static_cast<std::uint32_t>(0x60000 + (step % 3) * 0x100),
                             256, phase, phase + 3, AllocationKind::home()});
    }
    schedule.phases.push_back(Phase::compute_phase(OpId{phase}, std::move(commands)));
  }
  schedule.allocations = AllocationStore(std::move(allocations));
  return schedule;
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
  static const Schedule schedule = synthetic_schedule();
  prepare(state, schedule);
}

void lower_encoder(benchmark::State& state) {
  static const Schedule schedule = compiled_encoder();
  lower(state, schedule);
}

void lower_synthetic(benchmark::State& state) {
  static const Schedule schedule = synthetic_schedule();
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
