#include "compiler/lowering/tile_programs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "compiler/lowering/exchange_lowering.h"
#include "support/defect.h"
#include "support/events.h"
#include "support/worker_pool.h"

namespace trelm {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_milliseconds(Clock::duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The per-tile tables are indexed by the tiles that commands and transfers name, so a schedule that
// names a tile it does not have is rejected before any table is built.
Result<void> check_named_tiles(const Schedule& schedule) {
  const auto check = [&](std::uint16_t tile) -> Result<void> {
    if (tile >= schedule.tile_count) {
      return graph_error("tile {} exceeds tile count {}", tile, schedule.tile_count);
    }
    return {};
  };
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* exchange = schedule.phases[phase].as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        TRELM_TRY(check(transfer.source_tile));
        TRELM_TRY(check(transfer.destination_tile));
      }
      continue;
    }
    for (const SharedKernelCommand& command : schedule.phases[phase].as_compute()->commands) {
      TRELM_ASSERT(command != nullptr && command->specialization != nullptr,
                   "compute phase {} holds a command without a specialisation key", phase);
      TRELM_TRY(check(command->tile));
    }
  }
  return {};
}

// The number of steps of the tile's program, so that its step list is allocated once.
std::size_t step_count(const TileProgramLowering& context, const std::vector<TileCommand>& commands,
                       bool include_idle_compute) {
  std::size_t steps = commands.size();
  for (const LoweredExchangePhase& lowered : context.exchanges) {
    steps += lowered.epochs.size();
  }
  if (include_idle_compute) {
    // Every compute phase without a command of the tile gets one idle step.
    const auto compute_phases =
        static_cast<std::size_t>(std::ranges::count_if(context.schedule.phases, &Phase::is_compute));
    std::size_t busy_phases = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      busy_phases += i == 0 || commands[i].phase != commands[i - 1].phase ? 1 : 0;
    }
    steps += compute_phases - std::min(compute_phases, busy_phases);
  }
  return steps;
}

}  // namespace

Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  const Clock::time_point start = Clock::now();
  TRELM_TRY(check_named_tiles(schedule));
  TileProgramLowering context{.schedule = schedule,
                              .allocation_index = AllocationIndex::borrowing(schedule.allocations.values()),
                              .exchanges = {},
                              .exchange_by_phase = {},
                              .commands_by_tile = {},
                              .direct_staging_by_tile = {},
                              .inactive_row = nullptr};
  const Clock::time_point indexed = Clock::now();

  TRELM_TRY_ASSIGN(context.exchanges,
                   lower_exchanges_with_index(schedule, topology, context.allocation_index, /*retain_groups=*/false));
  const Clock::time_point exchanged = Clock::now();

  context.exchange_by_phase.assign(schedule.phases.size(), std::nullopt);
  for (std::uint64_t position = 0; position < context.exchanges.size(); ++position) {
    checked_at(context.exchange_by_phase, context.exchanges[position].phase) = position;
  }

  // Sized first, so that each tile's lists are allocated once.
  std::vector<std::size_t> commands_per_tile(schedule.tile_count);
  std::vector<std::size_t> staging_per_tile(schedule.tile_count);
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        staging_per_tile[transfer.destination_tile] += transfer.staging_address ? 1 : 0;
      }
      continue;
    }
    for (const SharedKernelCommand& command : phase.as_compute()->commands) {
      ++commands_per_tile[command->tile];
    }
  }
  context.commands_by_tile.resize(schedule.tile_count);
  context.direct_staging_by_tile.resize(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    context.commands_by_tile[tile].reserve(commands_per_tile[tile]);
    context.direct_staging_by_tile[tile].reserve(staging_per_tile[tile]);
  }

  std::uint64_t command_count = 0;
  std::uint64_t staging_count = 0;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* exchange = schedule.phases[phase].as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.staging_address) {
          context.direct_staging_by_tile[transfer.destination_tile].push_back(
              {phase, transfer.tensor, *transfer.staging_address});
          ++staging_count;
        }
      }
      continue;
    }
    for (const SharedKernelCommand& command : schedule.phases[phase].as_compute()->commands) {
      // The tile's earlier commands of this phase are the last entries of its list.
      std::vector<TileCommand>& tile_commands = context.commands_by_tile[command->tile];
      const bool follows_in_phase = !tile_commands.empty() && tile_commands.back().phase == phase;
      const std::uint64_t index = follows_in_phase ? tile_commands.back().phase_tile_command_index + 1 : 0;
      tile_commands.push_back({phase, index, &command});
      ++command_count;
    }
  }
  context.inactive_row = std::make_shared<const ExchangeWords>(inactive_row());

  const Clock::time_point done = Clock::now();
  const std::uint64_t total_ms = whole_milliseconds(done - start);
  const std::uint64_t allocation_index_ms = whole_milliseconds(indexed - start);
  const std::uint64_t exchange_ms = whole_milliseconds(exchanged - indexed);
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "prepared tile program lowering",
              {"allocations", std::uint64_t{schedule.allocations.size()}},
              {"phases", std::uint64_t{schedule.phases.size()}}, {"commands", command_count},
              {"direct_staging", staging_count}, {"allocation_index_ms", allocation_index_ms},
              {"exchange_ms", exchange_ms},
              {"tile_index_ms", total_ms - std::min(total_ms, allocation_index_ms + exchange_ms)},
              {"total_ms", total_ms});
  return context;
}

Result<LoweredTileProgram> TileProgramLowering::lower(std::uint16_t tile, bool include_idle_compute) const {
  if (tile >= schedule.tile_count) {
    return graph_error("tile {} exceeds tile count {}", tile, schedule.tile_count);
  }
  const std::vector<TileCommand>& commands = checked_at(commands_by_tile, tile);
  const std::vector<DirectStaging>& staging = checked_at(direct_staging_by_tile, tile);
  std::size_t next_command = 0;
  std::size_t next_staging = 0;
  // Staging addresses of the exchange phase directly before the current compute phase.
  std::unordered_map<TensorId, std::uint32_t> direct_staging;

  LoweredTileProgram program{tile, {}};
  program.steps.reserve(step_count(*this, commands, include_idle_compute));
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase& current = schedule.phases[phase];
    if (current.is_exchange()) {
      direct_staging.clear();
      for (; next_staging < staging.size() && staging[next_staging].phase == phase; ++next_staging) {
        direct_staging.insert_or_assign(staging[next_staging].tensor, staging[next_staging].address);
      }
      const std::optional<std::uint64_t> position = checked_at(exchange_by_phase, phase);
      if (!position) {
        return graph_error("missing lowered exchange phase {}", phase);
      }
      const LoweredExchangePhase& lowered = checked_at(exchanges, *position);
      for (std::uint64_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
        const auto& rows = lowered.epochs[epoch].tile_rows;
        const auto row = rows.find(tile);
        program.steps.push_back({LoweredTileStep::Exchange{
            phase, epoch, row == rows.end() ? inactive_row : std::make_shared<const ExchangeWords>(row->second)}});
      }
      continue;
    }

    const OpId op = current.as_compute()->op;
    bool ran = false;
    for (; next_command < commands.size() && commands[next_command].phase == phase; ++next_command) {
      const TileCommand& entry = commands[next_command];
      const KernelCommand& command = **entry.command;
      const std::string& operation = command.specialization->operation;
      const Result<std::uint32_t> output = allocation_index.home_address_at(command.output, tile, phase);
      if (!output) {
        return memory_error("kernel {} output tensor {} on tile {} at phase {} cannot be resolved: {}", operation,
                            command.output, tile, phase, output.error().display());
      }
      LoweredComputeCommand lowered{op, phase, entry.phase_tile_command_index, *entry.command, *output, {}};
      for (std::size_t k = 0; k < command.inputs.size(); ++k) {
        const TensorId input = command.inputs[k];
        if (const auto staged = direct_staging.find(input); staged != direct_staging.end()) {
          lowered.input_addresses.push_back(staged->second);
          continue;
        }
        const Result<std::uint32_t> address = allocation_index.compute_input_address(input, tile, phase);
        if (!address) {
          return memory_error("kernel {} input {} tensor {} on tile {} at phase {} cannot be resolved: {}", operation,
                              k, input, tile, phase, address.error().display());
        }
        lowered.input_addresses.push_back(*address);
      }
      program.steps.push_back({LoweredTileStep::Compute{std::move(lowered)}});
      ran = true;
    }
    if (include_idle_compute && !ran) {
      program.steps.push_back({LoweredTileStep::IdleCompute{op, phase}});
    }
    direct_staging.clear();
  }
  return program;
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const Schedule& schedule,
                                                                 const exchange::Topology& topology,
                                                                 bool include_idle_compute) {
  TRELM_TRY_ASSIGN(const TileProgramLowering context, prepare_tile_program_lowering(schedule, topology));
  const std::size_t tile_count = schedule.tile_count;

  // A tile skips its work once a lower-numbered tile has failed, but tiles below a failure still run,
  // so the error reported is always the lowest-numbered failing tile's, on any pool and timing.
  std::atomic<std::size_t> lowest_failure{tile_count};
  std::vector<std::optional<CompileError>> errors(tile_count);
  auto programs = parallel_map(tile_count, [&](std::size_t tile) -> Result<std::optional<LoweredTileProgram>> {
    if (tile > lowest_failure.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    Result<LoweredTileProgram> program = context.lower(static_cast<std::uint16_t>(tile), include_idle_compute);
    if (program) {
      return std::optional(std::move(*program));
    }
    errors[tile] = std::move(program).error();
    std::size_t lowest = lowest_failure.load(std::memory_order_relaxed);
    while (tile < lowest && !lowest_failure.compare_exchange_weak(lowest, tile, std::memory_order_relaxed)) {
    }
    return std::nullopt;
  });
  // Items never fail themselves: errors are kept per tile above.
  TRELM_ASSERT(programs.has_value(), "a tile lowering failed outside its own error slot");
  if (const std::size_t failed = lowest_failure.load(); failed < tile_count) {
    return std::unexpected(std::move(*checked_at(errors, failed)));
  }
  std::vector<LoweredTileProgram> result;
  result.reserve(tile_count);
  for (auto& program : *programs) {
    TRELM_ASSERT(program.has_value(), "a tile was skipped although no tile failed");
    result.push_back(std::move(*program));
  }
  return result;
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology) {
  return lower_tile_programs_impl(schedule, topology, true);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_for_codegen(const Schedule& schedule,
                                                                        const exchange::Topology& topology) {
  return lower_tile_programs_impl(schedule, topology, false);
}

}  // namespace trelm
