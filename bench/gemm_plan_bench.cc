// The blocked multiply planner on 1472 tiles, F32 and F16 from 512^3 to
// 4096^3, with and without profile metadata: time per kernel command and heap
// bytes retained per command by the whole plan and by its commands alone.
//
// Retained bytes are counted by this program's own allocation functions as the
// usable size of every live heap block, so they include the allocator's
// rounding but not its per-block header. The heap keeps freed memory between
// iterations (no trimming, no separately mapped large blocks), so that the
// times are those of planning and not of the system faulting in fresh pages
// for every plan.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/gemm_row_block.h"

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

namespace trelm {
namespace {

constexpr std::uint16_t TILES = 1472;

std::uint64_t command_count(const Schedule& schedule) {
  std::uint64_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Compute* compute = phase.as_compute()) {
      commands += compute->commands.size();
    }
  }
  return commands;
}

// Drops everything of the plan but its phases' command lists.
void keep_only_commands(BlockedGemmPlan& plan) {
  // Moved-from lists give their memory back; assigning an empty list would keep it.
  plan.left = std::vector<BlockPlacement>();
  plan.right = std::vector<BlockPlacement>();
  plan.output = std::vector<BlockPlacement>();
  plan.schedule.allocations = AllocationStore();
  for (Phase& phase : plan.schedule.phases) {
    if (Phase::Exchange* exchange = phase.as_exchange()) {
      exchange->transfers = std::vector<Transfer>();
    }
  }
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

  std::uint64_t commands = 0;
  std::int64_t plan_bytes = 0;
  std::int64_t command_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = live_heap_bytes.load(std::memory_order_relaxed);
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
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
    plan = Result<BlockedGemmPlan>(BlockedGemmPlan{});
    state.ResumeTiming();
  }
  const auto per_command = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["row_block"] = *row_block;
  state.counters["time_per_command"] = benchmark::Counter(static_cast<double>(commands), per_command);
  state.counters["plan_bytes_per_command"] = static_cast<double>(plan_bytes) / static_cast<double>(commands);
  state.counters["command_bytes_per_command"] = static_cast<double>(command_bytes) / static_cast<double>(commands);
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
