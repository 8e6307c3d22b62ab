// Helpers shared by the row-wise operator tests: schedules built from
// allocations, results read as their error text, and the transfers and
// commands of a schedule's phases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "tests/test_support.h"

namespace trelm::testing {

// "ok" for a success, else the error's display text ("invalid graph: ...", "SRAM allocation failed: ...").
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : error_text(result.error());
}

inline std::string graph(std::string_view message) { return fmt::format("invalid graph: {}", message); }
inline std::string memory(std::string_view message) { return fmt::format("SRAM allocation failed: {}", message); }

inline Allocation resident(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, LIVE_FOREVER, AllocationKind::home()};
}

inline Schedule schedule_with(std::uint16_t tile_count, std::vector<Allocation> allocations,
                            std::vector<Phase> phases = {}) {
  Schedule schedule;
  schedule.phases = std::move(phases);
  schedule.tile_count = tile_count;
  schedule.allocations = AllocationStore(std::move(allocations));
  return schedule;
}

inline const std::vector<Transfer>& transfers_of(const Schedule& schedule, std::size_t phase) {
  const Phase::Exchange* exchange = schedule.phases.at(phase).as_exchange();
  EXPECT_NE(exchange, nullptr) << "phase " << phase << " is not an exchange phase";
  static const std::vector<Transfer> none;
  return exchange != nullptr ? exchange->transfers : none;
}

inline std::vector<const KernelCommand*> commands_of(const Schedule& schedule, std::size_t phase) {
  const Phase::Compute* compute = schedule.phases.at(phase).as_compute();
  EXPECT_NE(compute, nullptr) << "phase " << phase << " is not a compute phase";
  std::vector<const KernelCommand*> commands;
  if (compute != nullptr) {
    for (const SharedKernelCommand& command : compute->commands) {
      commands.push_back(command.get());
    }
  }
  return commands;
}

}  // namespace trelm::testing
