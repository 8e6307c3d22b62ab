// The attention planner for 8 sequences of hidden width 1024 (16 heads) on
// 1472 tiles at growing sequence lengths, reported as time per kernel command;
// the complexity fit gives the growth with the sequence length.
//
// Key blocks are 64 rows: the automatic choice of 128-row blocks gives the
// 187-row query tasks of 2048-row sequences a score block beyond the
// interleaved region.
#include <cstdint>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compiler/attention/flash_attention.h"
#include "compiler/core/schedule.h"

namespace trelm::attention {
namespace {

std::size_t command_count(const Schedule& schedule) {
  std::size_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Compute* compute = phase.as_compute()) {
      commands += compute->commands.size();
    }
  }
  return commands;
}

void plan_attention(benchmark::State& state) {
  const auto sequence = static_cast<std::uint16_t>(state.range(0));
  const FlashAttentionConfig config{8, 0, sequence, 1024, 16, 0, 64, 1472, 0xa0000, 0xe8000};
  const Result<FlashAttentionPlan> probe = plan_flash_attention(config);
  if (!probe) {
    state.SkipWithError(fmt::format("{}", probe.error()).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan_flash_attention(config));
  }
  const std::size_t commands = command_count(probe->schedule);
  state.counters["tasks"] = static_cast<double>(probe->tasks.size());
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["per_command"] = benchmark::Counter(
      static_cast<double>(commands), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetComplexityN(sequence);
}

BENCHMARK(plan_attention)
    ->ArgName("sequence")
    ->RangeMultiplier(2)
    ->Range(256, 2048)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace trelm::attention

BENCHMARK_MAIN();
