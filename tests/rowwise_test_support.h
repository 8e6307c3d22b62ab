// Helpers shared by the row-wise operator tests: the transfers and commands of
// a schedule's phases and the addresses lowering gives the commands, passes
// joined into one, and arenas and caller schedules that no planner may accept.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/staging_window.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm::testing {

inline std::string graph(std::string_view message) { return fmt::format("invalid graph: {}", message); }
inline std::string memory(std::string_view message) { return fmt::format("SRAM allocation failed: {}", message); }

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

// The tile addresses lowering gives one kernel command's output and inputs.
struct LoweredOperands {
  std::uint32_t output = 0;
  std::vector<std::uint32_t> inputs;

  bool operator==(const LoweredOperands&) const = default;
};

// The operands of every kernel command on `tile`, in execution order, as lowered on k840; none when
// the schedule does not lower.
inline std::vector<LoweredOperands> lowered_operands(const Schedule& schedule, std::uint16_t tile) {
  const Result<std::vector<LoweredTileProgram>> programs = lower_tile_programs(schedule, exchange::Topology::k840());
  EXPECT_TRUE(programs.has_value()) << (programs ? std::string() : fmt::format("{}", programs.error()));
  std::vector<LoweredOperands> operands;
  if (programs) {
    for (const LoweredTileStep& step : programs->at(tile).steps) {
      if (const LoweredTileStep::Compute* compute = step.as_compute()) {
        operands.push_back(LoweredOperands{
            compute->command.output_address,
            {compute->command.input_addresses.begin(), compute->command.input_addresses.end()}});
      }
    }
  }
  return operands;
}

// The schedule with every pair of an exchange and a compute phase from `first_phase` on joined into
// one pair: the sends and kernels of all passes in one pass, each send staged anew behind the earlier
// ones on its tile, and every allocation that lived within a pass living in the joined pair instead.
// For schedules whose kernels read no ExchangeStaging allocation.
inline Schedule in_one_pass(const Schedule& schedule, std::uint64_t first_phase) {
  Schedule joined = schedule;
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
  StagingWindow staging;
  for (std::size_t phase = first_phase; phase + 1 < schedule.phases.size(); phase += 2) {
    for (Transfer transfer : schedule.phases[phase].as_exchange()->transfers) {
      if (transfer.staging_address) {
        transfer.staging_address = staging.reserve_fitting(transfer.destination_tile, transfer.bytes);
      }
      transfers.push_back(transfer);
    }
    const std::vector<SharedKernelCommand>& run = schedule.phases[phase + 1].as_compute()->commands;
    commands.insert(commands.end(), run.begin(), run.end());
  }
  joined.phases.resize(first_phase);
  joined.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  joined.phases.push_back(Phase::compute_phase(OpId{first_phase + 1}, std::move(commands)));
  std::vector<Allocation> allocations(schedule.allocations.begin(), schedule.allocations.end());
  for (Allocation& allocation : allocations) {
    EXPECT_EQ(allocation.kind.staging(), nullptr) << "a kernel reads staging that is not joined";
    if (allocation.live_from < first_phase) {
      continue;
    }
    allocation.live_from = first_phase + (allocation.live_from - first_phase) % 2;
    if (allocation.live_until != LIVE_FOREVER) {
      allocation.live_until = first_phase + 2;
    }
  }
  joined.allocations = AllocationStore(std::move(allocations));
  return joined;
}

// Whether the schedule's allocations validate and its exchange phases do not encode.
inline ::testing::AssertionResult fails_to_encode(const Schedule& schedule) {
  const ::testing::AssertionResult lowered = validates_and_lowers(schedule);
  if (lowered) {
    return ::testing::AssertionFailure() << "it lowers";
  }
  if (std::string_view(lowered.message()).find("plan offset range") == std::string_view::npos) {
    return ::testing::AssertionFailure() << lowered.message();
  }
  return ::testing::AssertionSuccess();
}

// Arena lists in reserved memory, each with the outcome a planner call placing into them must have.
struct ArenaCase {
  const char* name;
  std::vector<MemoryArena> arenas;
  Outcome expected;
};

inline std::vector<ArenaCase> reserved_arena_cases() {
  return {
      {"exchange window", {MemoryArena::low(0x50000, 0x60000)}, Outcome::MemoryError},
      {"second arena in the window", {MemoryArena::low(0xb0000, 0xc0000), MemoryArena::high(0x4f000, 0x50008)},
       Outcome::MemoryError},
      {"past data memory", {MemoryArena::low(0xe0000, 0xe8008)}, Outcome::MemoryError},
      {"beyond data memory", {MemoryArena::low(0xe8000, 0x100000)}, Outcome::MemoryError},
      {"up to the end of data memory", {MemoryArena::low(0xe0000, 0xe8000)}, Outcome::Lowers},
  };
}

// A change that leaves a caller's schedule naming a tile at or above its tile count, or holding the
// largest tensor ID.
struct CallerFault {
  const char* name;
  std::function<void(Schedule&)> apply;
};

inline std::vector<CallerFault> caller_faults() {
  const auto command_on = [](std::uint16_t tile) {
    KernelCommand command;
    command.tile = tile;
    command.output = TensorId{0};
    return make_shared_value<KernelCommand>(std::move(command));
  };
  return {
      {"allocation beyond the tiles",
       [](Schedule& s) { s.allocations.push(home(7, s.tile_count, 0xc0000, 32)); }},
      {"transfer beyond the tiles",
       [](Schedule& s) { s.phases.push_back(Phase::exchange_phase({Transfer{0, s.tile_count, TensorId{0}, 32, {}}})); }},
      {"command beyond the tiles",
       [command_on](Schedule& s) {
         s.phases.push_back(Phase::compute_phase(OpId{s.phases.size()}, {command_on(s.tile_count)}));
       }},
      {"largest tensor ID",
       [](Schedule& s) { s.allocations.push(home(std::numeric_limits<std::uint64_t>::max(), 0, 0xc0000, 32)); }},
  };
}

}  // namespace trelm::testing
