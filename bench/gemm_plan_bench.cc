// The blocked multiply planner on 1472 tiles, F32 and F16 from 512^3 to
// 4096^3, with and without profile metadata: time per kernel command and heap
// bytes retained per command by the whole plan and by its commands alone (see
// plan_bench_support.h for how they are counted).
#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/plan_bench_support.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/gemm_row_block.h"

namespace trelm {
namespace {

constexpr std::uint16_t TILES = 1472;

// Drops everything of the plan but its phases' command lists.
void keep_only_commands(BlockedGemmPlan& plan) {
  plan.left = std::vector<BlockPlacement>();
  plan.right = std::vector<BlockPlacement>();
  plan.output = std::vector<BlockPlacement>();
  bench::keep_only_commands(plan.schedule);
}

void plan_gemm(benchmark::State& state, GemmDataType data_type) {
  const auto dimension = static_cast<std::uint16_t>(state.range(0));
  const bool metadata = state.range(1) != 0;
  const std::optional<std::uint16_t> row_block =
      choose_gemm_row_block_for(dimension, 32, dimension, 64, TILES, data_type);
  if (!row_block) {
    state.SkipWithError("no row block");
    return;
  }
  const BlockedGemmConfig config{
      dimension, dimension, dimension, 64, 32, *row_block, TILES, 0xA0000, 0xE8000, data_type, metadata};

  bench::measure_plans(
      state, [&config] { return plan_blocked_gemm(config); },
      [](const BlockedGemmPlan& plan) -> const Schedule& { return plan.schedule; },
      [](BlockedGemmPlan& plan) { keep_only_commands(plan); });
  state.counters["row_block"] = *row_block;
}

void plan_f32_gemm(benchmark::State& state) { plan_gemm(state, GemmDataType::f32()); }
void plan_f16_gemm(benchmark::State& state) { plan_gemm(state, GemmDataType::f16()); }

BENCHMARK(plan_f32_gemm)
    ->ArgNames({"dimension", "metadata"})
    ->ArgsProduct({{512, 1024, 2048, 3072, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(plan_f16_gemm)
    ->ArgNames({"dimension", "metadata"})
    ->ArgsProduct({{512, 1024, 2048, 3072, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) { return trelm::bench::run_plan_benchmarks(argc, argv); }
