// Attention tile balancing on 1472 tiles.
//
// `balance_attention` balances the 1408-task plan of 8 sequences of 256 rows
// (hidden 1024, 16 heads) against a parent whose first tiles hold data live
// during the attention, so that the matching moves every bundle. The matching
// benchmarks time the augmenting-path search alone when every bundle fits every
// tile (the deepest paths: each new bundle pushes all earlier ones along),
// against a plain recursive search that rescans every candidate list from its
// start; compare the two as a ratio within one run.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compiler/attention/attention_balancing.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"

namespace trelm::attention {
namespace {

constexpr std::uint16_t TILES = 1472;

void balance_attention(benchmark::State& state) {
  const auto loaded_tiles = static_cast<std::uint16_t>(state.range(0));
  const FlashAttentionConfig config{8, 0, 256, 1024, 16, 0, 0, TILES, 0xa0000, 0xe8000};
  Result<FlashAttentionPlan> plan = plan_flash_attention_for_relocation(config);
  if (!plan) {
    state.SkipWithError(fmt::format("{}", plan.error()).c_str());
    return;
  }
  Schedule parent;
  parent.tile_count = TILES;
  parent.phases.push_back(Phase::compute_phase(OpId{0}));
  for (std::uint16_t tile = 0; tile < loaded_tiles; ++tile) {
    parent.allocations.push(
        Allocation{TensorId{tile}, tile, 0xe0000, 0x1000, 1, LIVE_FOREVER, AllocationKind::home()});
  }
  const std::vector<MemoryArena> arenas{MemoryArena::low(0xa0000, 0xe8000)};
  for (auto _ : state) {
    state.PauseTiming();
    FlashAttentionPlan candidate = *plan;
    state.ResumeTiming();
    const Result<void> balanced = balance_attention_tiles_for_parent(parent, candidate, arenas, 1);
    if (!balanced) {
      state.SkipWithError(fmt::format("{}", balanced.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(candidate);
  }
  state.counters["tasks"] = static_cast<double>(plan->tasks.size());
}

BENCHMARK(balance_attention)->ArgName("loaded_tiles")->Arg(0)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

// The search as a recursion over the candidate lists, every list scanned from its start.
bool plain_recursive_assign(std::uint16_t logical, std::span<const std::span<const std::uint16_t>> candidates,
                            std::vector<std::optional<std::uint16_t>>& owner, std::vector<bool>& visited) {
  for (const std::uint16_t physical : candidates[logical]) {
    if (visited[physical]) {
      continue;
    }
    visited[physical] = true;
    if (!owner[physical] || plain_recursive_assign(*owner[physical], candidates, owner, visited)) {
      owner[physical] = logical;
      return true;
    }
  }
  return false;
}

template <bool Iterative>
void match_every_bundle_everywhere(benchmark::State& state) {
  const auto tiles = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint16_t> all(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    all[tile] = static_cast<std::uint16_t>(tile);
  }
  const std::vector<std::span<const std::uint16_t>> lists(tiles, std::span<const std::uint16_t>(all));
  for (auto _ : state) {
    std::vector<std::optional<std::uint16_t>> owner(tiles);
    std::vector<bool> visited(tiles);
    for (std::size_t root = tiles; root-- > 0;) {
      visited.assign(tiles, false);
      const auto logical = static_cast<std::uint16_t>(root);
      const bool matched = Iterative ? assign_attention_tile(logical, lists, owner, visited)
                                     : plain_recursive_assign(logical, lists, owner, visited);
      benchmark::DoNotOptimize(matched);
    }
    benchmark::DoNotOptimize(owner);
  }
  state.SetComplexityN(static_cast<std::int64_t>(tiles));
}

BENCHMARK(match_every_bundle_everywhere<true>)
    ->Name("matching/iterative")
    ->ArgName("tiles")
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(match_every_bundle_everywhere<false>)
    ->Name("matching/plain_recursive")
    ->ArgName("tiles")
    ->Arg(368)
    ->Arg(736)
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace trelm::attention

BENCHMARK_MAIN();
