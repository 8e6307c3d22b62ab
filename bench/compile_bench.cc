// The whole-graph compile driver on the encoder layer at growing sizes, on 64
// and on 1472 tiles, and on stacks of encoder layers (sequence 512, width 256,
// 1472 tiles) from one layer to 64, reported as time per graph operation and
// per allocation. Placement should cost about the same per allocation however
// many layers share the tiles.
//
// Every timed compile runs warm, in a process that has compiled the same
// graph before. The cold figures printed after the run time the first
// compile in this process of each stacked graph, before anything else
// touched the allocator with schedules of that size.
//
// The stacks are timed on the wall clock, since placement runs on the worker
// pool (TRELM_POOL_THREADS=1 gives the one-thread cost). Each also counts the
// page faults of a compile: an allocation list larger than the C library keeps
// for reuse is fresh memory on every compile, whose first touch can outweigh
// placement on a virtual machine. The summary after the run gives each stack's
// fastest time per allocation over the repetitions, as a multiple of the
// smallest stack's.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/graph.h"

namespace trelm {
namespace {

void report_per_item(benchmark::State& state, const Graph& graph, const Schedule& schedule) {
  const auto per_item = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["per_operation"] = benchmark::Counter(static_cast<double>(graph.ops.size()), per_item);
  state.counters["per_allocation"] = benchmark::Counter(static_cast<double>(schedule.allocations.size()), per_item);
}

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
  report_per_item(state, graph, *probe);
}

BENCHMARK(compile_encoder)
    ->ArgNames({"sequence", "hidden", "tiles"})
    ->ArgsProduct({{32, 128, 512, 2048}, {64, 256, 1024}, {64, 1472}})
    ->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t STACK_SEQUENCE = 512;
constexpr std::uint64_t STACK_HIDDEN = 256;
constexpr std::uint16_t STACK_TILES = 1472;

// `layers` pre-normalisation encoder layers, each feeding the next, every layer with weights of its own.
Graph stacked_encoder(std::uint64_t layers) {
  const std::uint64_t s = STACK_SEQUENCE;
  const std::uint64_t h = STACK_HIDDEN;
  const std::uint64_t f = 4 * STACK_HIDDEN;
  constexpr float EPSILON = 1e-5F;
  Graph graph;
  TensorId x = graph.input("input", {s, h});
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    const auto name = [layer](const char* base) { return fmt::format("{}_{}", base, layer); };
    const TensorId wq = graph.weight(name("wq"), {h, h});
    const TensorId wk = graph.weight(name("wk"), {h, h});
    const TensorId wv = graph.weight(name("wv"), {h, h});
    const TensorId wo = graph.weight(name("wo"), {h, h});
    const TensorId w1 = graph.weight(name("w1"), {h, f});
    const TensorId w2 = graph.weight(name("w2"), {f, h});
    const TensorId norm1 = *graph.layer_norm(name("norm1"), x, EPSILON);
    const TensorId q = *graph.matmul(name("q"), norm1, wq);
    const TensorId k = *graph.matmul(name("k"), norm1, wk);
    const TensorId v = *graph.matmul(name("v"), norm1, wv);
    const TensorId k_transpose = *graph.transpose(name("k_transpose"), k, {1, 0});
    const TensorId scores = *graph.matmul(name("attention_scores"), q, k_transpose);
    const TensorId softmax = *graph.softmax(name("attention_softmax"), scores, 1);
    const TensorId context = *graph.matmul(name("attention_context"), softmax, v);
    const TensorId projection = *graph.matmul(name("attention_projection"), context, wo);
    const TensorId residual = *graph.add(name("attention_residual"), x, projection);
    const TensorId norm2 = *graph.layer_norm(name("norm2"), residual, EPSILON);
    const TensorId up = *graph.matmul(name("ffn_up"), norm2, w1);
    const TensorId activated = *graph.gelu(name("ffn_gelu"), up);
    const TensorId down = *graph.matmul(name("ffn_down"), activated, w2);
    x = *graph.add(name("ffn_residual"), residual, down);
  }
  graph.mark_output(x);
  return graph;
}

CompilerOptions stack_options() {
  CompilerOptions options;
  options.tile_count = STACK_TILES;
  return options;
}

const std::vector<std::int64_t> STACK_LAYERS = {1, 4, 16, 64};

// The first compile of each stacked graph in this process, timed before any benchmark runs.
std::map<std::int64_t, double>& cold_seconds() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

// Minor page faults of the whole process so far, the pool's threads included.
std::int64_t page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void compile_stacked_layers(benchmark::State& state) {
  const auto layers = static_cast<std::uint64_t>(state.range(0));
  const Graph graph = stacked_encoder(layers);
  const Result<Schedule> probe = compile(graph, stack_options());
  if (!probe) {
    state.SkipWithError(fmt::format("{}", probe.error()).c_str());
    return;
  }
  const std::int64_t faults_before = page_faults();
  for (auto _ : state) {
    benchmark::DoNotOptimize(compile(graph, stack_options()));
  }
  report_per_item(state, graph, *probe);
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(page_faults() - faults_before), benchmark::Counter::kAvgIterations);
}

// Long enough that the largest stack compiles many times: its first timed compiles still fault in fresh
// pages, which belongs to the cold figure.
BENCHMARK(compile_stacked_layers)
    ->ArgName("layers")
    ->ArgsProduct({STACK_LAYERS})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints as usual and remembers, for each stack, its time per iteration and its fastest time per allocation.
class ColdWarmReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        warm_seconds[run.run_name.str()] = run.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
        const auto per_allocation = run.counters.find("per_allocation");
        if (per_allocation != run.counters.end()) {
          const double seconds = per_allocation->second.value;
          const auto [fastest, first] = fastest_per_allocation.try_emplace(run.run_name.str(), seconds);
          fastest->second = std::min(fastest->second, seconds);
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> warm_seconds;
  std::map<std::string, double> fastest_per_allocation;
};

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Cold compiles first, each graph once, in ascending size.
  for (const std::int64_t layers : trelm::STACK_LAYERS) {
    const trelm::Graph graph = trelm::stacked_encoder(static_cast<std::uint64_t>(layers));
    const auto start = std::chrono::steady_clock::now();
    const auto schedule = trelm::compile(graph, trelm::stack_options());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(schedule);
    trelm::cold_seconds()[layers] = elapsed.count();
  }
  trelm::ColdWarmReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::optional<double> one_layer;
  for (const auto& [layers, cold] : trelm::cold_seconds()) {
    const std::string name = fmt::format("compile_stacked_layers/layers:{}/", layers);
    for (const auto& [run, warm] : reporter.warm_seconds) {
      if (run.starts_with(name)) {
        fmt::print("stacked layers {}: cold compile {:.1f} ms, warm {:.1f} ms ({:.1f}x)\n", layers, cold * 1e3,
                   warm * 1e3, cold / warm);
      }
    }
    for (const auto& [run, fastest] : reporter.fastest_per_allocation) {
      if (run.starts_with(name)) {
        one_layer = one_layer.value_or(fastest);
        fmt::print("stacked layers {}: fastest {:.1f} ns per allocation, x{:.2f} of the smallest stack\n", layers,
                   fastest * 1e9, fastest / *one_layer);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
