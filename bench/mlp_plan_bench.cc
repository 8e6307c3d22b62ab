// The MLP planner on 1472 tiles: the self-check's eight layers of 512 x 2048
// in FP32 and a two-layer stack of the same width, with and without profile
// metadata: time per kernel command and heap bytes retained per command by the
// whole plan and by its commands alone.
//
// Every layer's multiply keeps its profile metadata, as the MLP asks of it;
// the runs without metadata time the planner followed by discarding the
// metadata from every command, which is what a caller pays for a plan without
// it. Retained bytes are counted by this program's own allocation functions as
// the usable size of every live heap block (the allocator's rounding included,
// its per-block header not). The heap keeps freed memory between iterations,
// so that the times are those of planning and not of faulting in fresh pages.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/gemm_row_block.h"
#include "compiler/mlp/blocked_mlp.h"

namespace {

std::atomic<std::int64_t> live_heap_bytes{0};

void* counted_allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  live_heap_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  return block;
}

void counted_free(void* block) noexcept {
  if (block != nullptr) {
    live_heap_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
    std::free(block);
  }
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }

namespace trelm::mlp {
namespace {

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t BATCH = 512;
constexpr std::uint16_t WIDTH = 2048;

std::uint64_t command_count(const Schedule& schedule) {
  std::uint64_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Compute* compute = phase.as_compute()) {
      commands += compute->commands.size();
    }
  }
  return commands;
}

void discard_metadata(Schedule& schedule) {
  for (Phase& phase : schedule.phases) {
    if (Phase::Compute* compute = phase.as_compute()) {
      for (SharedKernelCommand& command : compute->commands) {
        KernelCommand copy{command->tile, command->output, command->inputs, command->arguments,
                           command->specialization, {}};
        command = std::make_shared<const KernelCommand>(std::move(copy));
      }
    }
  }
}

// Drops everything of the plan but its phases' command lists.
void keep_only_commands(BlockedMlpPlan& plan) {
  // Moved-from lists give their memory back; assigning an empty list would keep it.
  plan.input = std::vector<BlockPlacement>();
  plan.weights = std::vector<std::vector<BlockPlacement>>();
  plan.output = std::vector<BlockPlacement>();
  plan.schedule.allocations = AllocationStore();
  for (Phase& phase : plan.schedule.phases) {
    if (Phase::Exchange* exchange = phase.as_exchange()) {
      exchange->transfers = std::vector<Transfer>();
    }
  }
}

void plan_mlp(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const bool metadata = state.range(1) != 0;
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(BATCH, 64, WIDTH, 64, TILES);
  if (!row_block) {
    state.SkipWithError("no row block");
    return;
  }
  const BlockedMlpConfig config{BATCH, WIDTH, layers, 64, 64, *row_block, TILES, 0xA0000, 0xE8000,
                                GemmDataType::f32()};

  std::uint64_t commands = 0;
  std::int64_t plan_bytes = 0;
  std::int64_t command_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = live_heap_bytes.load(std::memory_order_relaxed);
    Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
    if (plan && !metadata) {
      discard_metadata(plan->schedule);
    }
    benchmark::DoNotOptimize(plan);
    state.PauseTiming();
    if (!plan) {
      state.SkipWithError(fmt::format("{}", plan.error()).c_str());
      break;
    }
    commands = command_count(plan->schedule);
    plan_bytes = live_heap_bytes.load(std::memory_order_relaxed) - before;
    keep_only_commands(*plan);
    command_bytes = live_heap_bytes.load(std::memory_order_relaxed) - before;
    plan = Result<BlockedMlpPlan>(BlockedMlpPlan{});
    state.ResumeTiming();
  }
  const auto per_command = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["row_block"] = *row_block;
  state.counters["time_per_command"] = benchmark::Counter(static_cast<double>(commands), per_command);
  state.counters["plan_bytes_per_command"] = static_cast<double>(plan_bytes) / static_cast<double>(commands);
  state.counters["command_bytes_per_command"] = static_cast<double>(command_bytes) / static_cast<double>(commands);
}

// One layer's multiply alone, planned as often as the MLP has layers: the share of the MLP's time
// that its multiplies take.
void plan_layer_multiplies(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(BATCH, 64, WIDTH, 64, TILES);
  if (!row_block) {
    state.SkipWithError("no row block");
    return;
  }
  const BlockedGemmConfig config{BATCH, WIDTH, WIDTH, 64, 64, *row_block, TILES, 0xA0000, 0xE8000,
                                 GemmDataType::f32(), true};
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
      commands += command_count(plan.schedule);
    }
    plans = std::vector<BlockedGemmPlan>();
    state.ResumeTiming();
  }
  const auto per_command = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["time_per_command"] = benchmark::Counter(static_cast<double>(commands), per_command);
}

BENCHMARK(plan_layer_multiplies)->ArgNames({"layers"})->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(plan_mlp)->ArgNames({"layers", "metadata"})->ArgsProduct({{2, 8}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trelm::mlp

int main(int argc, char** argv) {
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
