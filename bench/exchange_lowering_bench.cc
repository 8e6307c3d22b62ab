// Exchange lowering throughput: a ring (each tile sends one tensor to the next)
// and an all-to-all fan-out (each tile sends one tensor to every other tile)
// over 64, 256 and 1472 tiles, in transfers lowered per second. Within one
// family the time per transfer shows how lowering grows with the transfer count.
//
// Received data must fit the 32 KiB exchange window, so the largest transfer is
// 32 KiB. An all-to-all lays one slot per source on the phase's timeline, which
// a delay word can shift by at most 0x80000 cycles; sizes whose timeline is
// longer cannot lower and are reported as skipped with the error.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "compiler/core/schedule.h"
#include "compiler/lowering/exchange_lowering.h"
#include "exchange/topology.h"

namespace {

using trelm::Allocation;
using trelm::AllocationKind;
using trelm::Schedule;
using trelm::TensorId;
using trelm::Transfer;

// One exchange phase in which tile t sends tensor t of `bytes` bytes from
// 0x60000; every copy lands at 0x50000 of its destination.
Schedule one_phase(std::uint16_t tiles, std::uint32_t bytes, std::vector<Transfer> transfers) {
  std::vector<Allocation> allocations;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    allocations.push_back({TensorId{tile}, tile, 0x60000, bytes, 0, 1, AllocationKind::home()});
  }
  for (const Transfer& transfer : transfers) {
    allocations.push_back({transfer.tensor, transfer.destination_tile, 0x50000, transfer.bytes, 0, 1,
                           AllocationKind::exchange_staging(0)});
  }
  Schedule schedule;
  schedule.phases.push_back(trelm::Phase::exchange_phase(std::move(transfers)));
  schedule.allocations = trelm::AllocationStore(std::move(allocations));
  schedule.tile_count = tiles;
  return schedule;
}

Schedule ring(std::uint16_t tiles, std::uint32_t bytes) {
  std::vector<Transfer> transfers;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    transfers.push_back({tile, static_cast<std::uint16_t>((tile + 1) % tiles), TensorId{tile}, bytes, std::nullopt});
  }
  return one_phase(tiles, bytes, std::move(transfers));
}

Schedule all_to_all(std::uint16_t tiles, std::uint32_t bytes) {
  std::vector<Transfer> transfers;
  for (std::uint16_t source = 0; source < tiles; ++source) {
    for (std::uint16_t step = 1; step < tiles; ++step) {
      const auto destination = static_cast<std::uint16_t>((source + step) % tiles);
      transfers.push_back({source, destination, TensorId{source}, bytes, std::nullopt});
    }
  }
  return one_phase(tiles, bytes, std::move(transfers));
}

void lower(benchmark::State& state, const Schedule& schedule) {
  const trelm::exchange::Topology topology = trelm::exchange::Topology::k840();
  const auto transfers = static_cast<std::int64_t>(schedule.phases[0].as_exchange()->transfers.size());
  if (auto probe = trelm::lower_exchanges(schedule, topology); !probe) {
    state.SkipWithError(fmt::format("{}", probe.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto lowered = trelm::lower_exchanges(schedule, topology);
    benchmark::DoNotOptimize(lowered);
  }
  state.SetItemsProcessed(state.iterations() * transfers);
  state.counters["transfers"] = static_cast<double>(transfers);
}

void ring_lowering(benchmark::State& state) {
  lower(state, ring(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))));
}

void all_to_all_lowering(benchmark::State& state) {
  lower(state, all_to_all(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1))));
}

void tile_and_byte_counts(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t bytes : {64, 4096, 32768}) {
    for (const std::int64_t tiles : {64, 256, 1472}) {
      benchmark->Args({tiles, bytes});
    }
  }
}

BENCHMARK(ring_lowering)->Apply(tile_and_byte_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(all_to_all_lowering)->Apply(tile_and_byte_counts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
