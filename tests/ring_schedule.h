// A large synthetic schedule that tile-program lowering takes on the pool: the unit tests compare its
// programs across pool sizes and the tile-program bench times it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"

namespace trelm::testing {

// 1472 tiles and 68 compute phases with one command per tile, each reading the tile's output of the
// phase before twice; every 17th phase is preceded by an exchange that passes each tile's latest output
// to the next tile's window, where the following command reads it. Large enough to be lowered on the pool.
inline Schedule ring_schedule() {
  constexpr std::uint16_t TILES = 1472;
  constexpr std::uint64_t COMPUTE_PHASES = 68;
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"add_f16", {64}, 6, "ring", 8, KernelAbi::generic()});
  Schedule schedule;
  schedule.tile_count = TILES;
  std::vector<Allocation> allocations;
  const auto tensor_of = [](std::uint64_t step, std::uint16_t tile) { return TensorId{step * TILES + tile}; };
  const auto next = [](std::uint16_t tile, int step) {
    return static_cast<std::uint16_t>((tile + TILES + step) % TILES);
  };
  for (std::uint64_t step = 0; step < COMPUTE_PHASES; ++step) {
    const bool exchange = step > 0 && step % 17 == 0;
    if (exchange) {
      std::vector<Transfer> transfers;
      for (std::uint16_t tile = 0; tile < TILES; ++tile) {
        transfers.push_back({tile, next(tile, 1), tensor_of(step - 1, tile), 256, 0x50000});
      }
      schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
    }
    const std::uint64_t phase = schedule.phases.size();
    std::vector<SharedKernelCommand> commands;
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      std::vector<TensorId> inputs;
      if (step > 0) {
        inputs = {tensor_of(step - 1, exchange ? next(tile, -1) : tile), tensor_of(step - 1, tile)};
      }
      commands.push_back(make_shared_value<KernelCommand>(
          KernelCommand{tile, tensor_of(step, tile), std::move(inputs), {256, 42, 4}, key, {}}));
      allocations.push_back({tensor_of(step, tile), tile, static_cast<std::uint32_t>(0x60000 + (step % 3) * 0x100),
                             256, phase, phase + 3, AllocationKind::home()});
    }
    schedule.phases.push_back(Phase::compute_phase(OpId{phase}, std::move(commands)));
  }
  schedule.allocations = AllocationStore(std::move(allocations));
  return schedule;
}

}  // namespace trelm::testing
