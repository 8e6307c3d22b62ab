// The whole-graph compile driver on the encoder layer at growing sizes, on 64
// and on 1472 tiles, reported as time per graph operation and per allocation.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"

namespace trelm {
namespace {

void compile_encoder(benchmark::State& state) {
  const auto sequence = static_cast<std::uint64_t>(state.range(0));
  const auto hidden = static_cast<std::uint64_t>(state.range(1));
  CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(state.range(2));
  const Graph graph = *encoder_graph(EncoderConfig{sequence, hidden, 4, 4 * hidden});

  const Result<Schedule> probe = compile(graph, options);
  if (!probe) {
    state.SkipWithError(fmt::format("{}", probe.error()).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(compile(graph, options));
  }
  const auto per_item = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["allocations"] = static_cast<double>(probe->allocations.size());
  state.counters["per_operation"] = benchmark::Counter(static_cast<double>(graph.ops.size()), per_item);
  state.counters["per_allocation"] = benchmark::Counter(static_cast<double>(probe->allocations.size()), per_item);
}

BENCHMARK(compile_encoder)
    ->ArgNames({"sequence", "hidden", "tiles"})
    ->ArgsProduct({{32, 128, 512, 2048}, {64, 256, 1024}, {64, 1472}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trelm

BENCHMARK_MAIN();
