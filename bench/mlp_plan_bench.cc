// The MLP planner on 1472 tiles: the self-check's eight layers of 512 x 2048
// in FP32 and a two-layer stack of the same width, with and without profile
// metadata: time per kernel command and heap bytes retained per command by the
// whole plan and by its commands alone (see plan_bench_support.h), beside the
// same layers' multiplies planned alone.
//
// Every layer's multiply keeps its profile metadata, as the MLP asks of it;
// the runs without metadata time the planner followed by the schedule's
// profile-metadata discard, which is what a caller pays for a plan without it.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/plan_bench_support.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/gemm_row_block.h"
#include "compiler/lowering/profile_metadata.h"
#include "compiler/mlp/blocked_mlp.h"

namespace trelm::mlp {
namespace {

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t BATCH = 512;
constexpr std::uint16_t WIDTH = 2048;

// Drops everything of the plan but its phases' command lists.
void keep_only_commands(BlockedMlpPlan& plan) {
  plan.input = std::vector<BlockPlacement>();
  plan.weights = std::vector<std::vector<BlockPlacement>>();
  plan.output = std::vector<BlockPlacement>();
  bench::keep_only_commands(plan.schedule);
}

std::optional<std::uint16_t> row_block() { return choose_gemm_row_block(BATCH, 64, WIDTH, 64, TILES); }

void plan_mlp(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const bool metadata = state.range(1) != 0;
  const std::optional<std::uint16_t> rows = row_block();
  if (!rows) {
    state.SkipWithError("no row block");
    return;
  }
  const BlockedMlpConfig config{BATCH, WIDTH, layers, 64, 64, *rows, TILES, 0xA0000, 0xE8000, GemmDataType::f32()};

  bench::measure_plans(
      state,
      [&config, metadata] {
        Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
        if (plan && !metadata) {
          discard_profile_metadata(plan->schedule, PhaseRange{0, plan->schedule.phases.size()});
        }
        return plan;
      },
      [](const BlockedMlpPlan& plan) -> const Schedule& { return plan.schedule; },
      [](BlockedMlpPlan& plan) { keep_only_commands(plan); });
  state.counters["row_block"] = *rows;
}

// One layer's multiply alone, planned as often as the MLP has layers: the share of the MLP's time
// that its multiplies take.
void plan_layer_multiplies(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const std::optional<std::uint16_t> rows = row_block();
  if (!rows) {
    state.SkipWithError("no row block");
    return;
  }
  const BlockedGemmConfig config{
      BATCH, WIDTH, WIDTH, 64, 64, *rows, TILES, 0xA0000, 0xE8000, GemmDataType::f32(), true};
  std::uint64_t commands = 0;
  for (auto _ : state) {
    std::vector<BlockedGemmPlan> plans;
    for (std::uint16_t layer = 0; layer < layers; ++layer) {
      Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
      if (!plan) {
        state.SkipWithError(fmt::format("{}", plan.error()).c_str());
        return;
      }
      plans.push_back(std::move(*plan));
    }
    benchmark::DoNotOptimize(plans);
    state.PauseTiming();
    commands = 0;
    for (const BlockedGemmPlan& plan : plans) {
      commands += bench::command_count(plan.schedule);
    }
    plans = std::vector<BlockedGemmPlan>();
    state.ResumeTiming();
  }
  bench::report_time_per_command(state, commands);
}

BENCHMARK(plan_layer_multiplies)->ArgNames({"layers"})->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(plan_mlp)->ArgNames({"layers", "metadata"})->ArgsProduct({{2, 8}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trelm::mlp

int main(int argc, char** argv) { return trelm::bench::run_plan_benchmarks(argc, argv); }
