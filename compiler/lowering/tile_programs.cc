#include "compiler/lowering/tile_programs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <tbb/global_control.h>

#include "compiler/core/compute_input.h"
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

// Rough one-thread costs in nanoseconds, to tell a schedule worth the pool from one the calling
// thread lowers sooner than the pool's threads wake up and finish: a resolved command, a step without
// a command, a transfer, an indexed allocation.
constexpr std::uint64_t COMMAND_COST = 500;
constexpr std::uint64_t STEP_COST = 10;
constexpr std::uint64_t TRANSFER_COST = 300;
constexpr std::uint64_t ALLOCATION_COST = 20;
constexpr std::uint64_t PARALLEL_WORK_MINIMUM = 1'000'000;

bool worth_the_pool(const Schedule& schedule) {
  std::uint64_t work = schedule.allocations.size() * ALLOCATION_COST +
                       std::uint64_t{schedule.tile_count} * schedule.phases.size() * STEP_COST;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      work += exchange->transfers.size() * TRANSFER_COST;
    } else {
      work += phase.as_compute()->commands.size() * COMMAND_COST;
    }
  }
  return work >= PARALLEL_WORK_MINIMUM;
}

// The threads the pool may run at once here.
std::size_t pool_parallelism() {
  return std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// Cuts the phases into at most `count` runs of consecutive phases with about equal numbers of commands
// and transfers; the first phase of each run, and one past the last phase at the end.
std::vector<std::uint64_t> phase_blocks(const Schedule& schedule, std::uint64_t items, std::size_t count) {
  std::vector<std::uint64_t> starts = {0};
  std::uint64_t so_far = 0;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (starts.size() < count && so_far > 0 && so_far * count >= items * starts.size()) {
      starts.push_back(phase);
    }
    const Phase& current = schedule.phases[phase];
    so_far += current.is_exchange() ? current.as_exchange()->transfers.size() : current.as_compute()->commands.size();
  }
  starts.push_back(schedule.phases.size());
  return starts;
}

// The first fault of a block of phases: an error, or a command without a specialisation key (a defect).
struct BlockFault {
  std::uint64_t phase = 0;
  std::optional<CompileError> error;
};

struct BlockCounts {
  std::vector<std::uint64_t> commands;  // per tile; then the first slot the block fills per tile
  std::vector<std::uint64_t> staging;
  std::optional<BlockFault> fault;
};

// Turns per-block counts into each block's first slot per tile, and the lists' per-tile bounds.
void assign_slots(std::vector<BlockCounts>& blocks, std::vector<std::uint64_t> BlockCounts::*counts,
                  std::vector<std::uint64_t>& begin, std::size_t tiles) {
  begin.assign(tiles + 1, 0);
  std::uint64_t next = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    begin[tile] = next;
    for (BlockCounts& block : blocks) {
      next += std::exchange((block.*counts)[tile], next);
    }
  }
  begin[tiles] = next;
}

struct TileTables {
  PerTileLists<TileCommand> commands;
  PerTileLists<DirectStaging> staging;
};

// Commands and direct staging listed by tile. The per-tile lists are indexed by the tiles that
// commands and transfers name, so a schedule that names a tile it does not have is rejected, with the
// first such tile in phase order, before any list is filled. The phases are cut into blocks that
// count their entries per tile and then fill their own slots, side by side on the pool when `parallel`.
Result<TileTables> index_by_tile(const Schedule& schedule, bool parallel) {
  const std::size_t tiles = schedule.tile_count;
  std::vector<std::uint64_t> first_command(schedule.phases.size() + 1, 0);
  std::uint64_t items = 0;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Compute* compute = schedule.phases[phase].as_compute();
    const std::uint64_t commands = compute != nullptr ? compute->commands.size() : 0;
    first_command[phase + 1] = first_command[phase] + commands;
    items += compute != nullptr ? commands : schedule.phases[phase].as_exchange()->transfers.size();
  }
  // Blocks of a few thousand entries at least, each with two counts per tile.
  constexpr std::uint64_t BLOCK_ENTRIES_MINIMUM = 4096;
  constexpr std::size_t MAXIMUM_BLOCKS = 64;
  const std::size_t block_count =
      parallel
          ? static_cast<std::size_t>(std::clamp<std::uint64_t>(
                std::min(items / BLOCK_ENTRIES_MINIMUM, items / std::max<std::size_t>(tiles, 1)), 1, MAXIMUM_BLOCKS))
          : 1;
  const std::vector<std::uint64_t> starts = phase_blocks(schedule, items, block_count);
  const std::size_t blocks = starts.size() - 1;

  std::vector<std::uint16_t> command_tiles(first_command.back());
  std::vector<BlockCounts> counts(blocks);
  for_each_index(parallel && blocks > 1, blocks, [&](std::size_t block) {
    BlockCounts& own = counts[block];
    own.commands.assign(tiles, 0);
    own.staging.assign(tiles, 0);
    const auto check = [&](std::uint64_t phase, std::uint16_t tile) {
      if (tile >= tiles) {
        own.fault = BlockFault{phase, graph_error("tile {} exceeds tile count {}", tile, tiles).error()};
      }
      return tile < tiles;
    };
    for (std::uint64_t phase = starts[block]; phase < starts[block + 1]; ++phase) {
      if (const auto* exchange = schedule.phases[phase].as_exchange()) {
        for (const Transfer& transfer : exchange->transfers) {
          if (!check(phase, transfer.source_tile) || !check(phase, transfer.destination_tile)) {
            return;
          }
          own.staging[transfer.destination_tile] += transfer.staging_address ? 1 : 0;
        }
        continue;
      }
      const auto& commands = schedule.phases[phase].as_compute()->commands;
      for (std::size_t k = 0; k < commands.size(); ++k) {
        if (commands[k] == nullptr || commands[k]->specialization == nullptr) {
          own.fault = BlockFault{phase, std::nullopt};
          return;
        }
        const std::uint16_t tile = commands[k]->tile;
        if (!check(phase, tile)) {
          return;
        }
        command_tiles[first_command[phase] + k] = tile;
        ++own.commands[tile];
      }
    }
  });
  // The blocks follow the phases, so the first block with a fault holds the first fault.
  for (const BlockCounts& block : counts) {
    if (block.fault) {
      TRELM_ASSERT(block.fault->error.has_value(), "compute phase {} holds a command without a specialisation key",
                   block.fault->phase);
      return std::unexpected(*block.fault->error);
    }
  }

  TileTables tables;
  assign_slots(counts, &BlockCounts::commands, tables.commands.begin, tiles);
  assign_slots(counts, &BlockCounts::staging, tables.staging.begin, tiles);
  tables.commands.entries = std::make_unique_for_overwrite<TileCommand[]>(tables.commands.size());
  tables.staging.entries = std::make_unique_for_overwrite<DirectStaging[]>(tables.staging.size());
  for_each_index(parallel && blocks > 1, blocks, [&](std::size_t block) {
    std::vector<std::uint64_t>& next_command = counts[block].commands;
    std::vector<std::uint64_t>& next_staging = counts[block].staging;
    // A command follows an earlier one of its tile and phase only within this block.
    const std::vector<std::uint64_t> block_start = next_command;
    const std::span<TileCommand> commands(tables.commands.entries.get(), tables.commands.size());
    const std::span<DirectStaging> staging(tables.staging.entries.get(), tables.staging.size());
    for (std::uint64_t phase = starts[block]; phase < starts[block + 1]; ++phase) {
      if (const auto* exchange = schedule.phases[phase].as_exchange()) {
        for (const Transfer& transfer : exchange->transfers) {
          if (transfer.staging_address) {
            checked_at(staging, next_staging[transfer.destination_tile]++) =
                DirectStaging{phase, transfer.tensor, *transfer.staging_address};
          }
        }
        continue;
      }
      const auto& phase_commands = schedule.phases[phase].as_compute()->commands;
      for (std::size_t k = 0; k < phase_commands.size(); ++k) {
        const std::uint16_t tile = command_tiles[first_command[phase] + k];
        const std::uint64_t slot = next_command[tile]++;
        const bool follows_in_phase = slot > block_start[tile] && commands[slot - 1].phase == phase;
        const std::uint64_t index = follows_in_phase ? commands[slot - 1].phase_tile_command_index + 1 : 0;
        checked_at(commands, slot) = TileCommand{phase, index, &phase_commands[k]};
      }
    }
  });
  return tables;
}

// The exchange phase as the tiles read it.
TileExchangePhase tile_exchange_phase(SharedExchangePhase lowered, std::size_t tiles) {
  TileExchangePhase phase{lowered.phase, std::move(lowered.encoded), {}};
  phase.rows.reserve(phase.encoded->epochs.size());
  for (const LoweredExchangeEpoch& epoch : phase.encoded->epochs) {
    std::vector<const ExchangeWords*>& rows = phase.rows.emplace_back(tiles, nullptr);
    for (const auto& [tile, row] : epoch.tile_rows) {
      checked_at(rows, tile) = &row;
    }
  }
  return phase;
}

// The address of the tensor's last entry in a direct-staging list, looked up many times: per tile, what
// direct_staging_before answers for the exchange phase directly before a compute phase.
class DirectStagingLookup {
public:
  // Entries in list order; a later entry for a tensor replaces an earlier one.
  void reset(std::span<const DirectStaging> entries) {
    entries_ = entries;
    sorted_.clear();
    if (entries.size() > LINEAR_SEARCH_MAXIMUM) {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        sorted_.push_back({entries[k].tensor.value, k});
      }
      // By tensor, and for one tensor the last entry first.
      std::ranges::sort(sorted_, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
      });
    }
  }

  std::optional<std::uint32_t> find(TensorId tensor) const {
    if (entries_.size() <= LINEAR_SEARCH_MAXIMUM) {
      for (std::size_t k = entries_.size(); k-- > 0;) {
        if (entries_[k].tensor == tensor) {
          return entries_[k].address;
        }
      }
      return std::nullopt;
    }
    const auto found =
        std::ranges::lower_bound(sorted_, tensor.value, {}, &std::pair<std::uint64_t, std::size_t>::first);
    if (found == sorted_.end() || found->first != tensor.value) {
      return std::nullopt;
    }
    return entries_[found->second].address;
  }

private:
  static constexpr std::size_t LINEAR_SEARCH_MAXIMUM = 16;
  std::span<const DirectStaging> entries_;
  std::vector<std::pair<std::uint64_t, std::size_t>> sorted_;
};

// Exchange steps lowered before the exchange phases: their epoch counts per lowered exchange phase,
// known in advance, and where the tile's exchange steps land in its program, so that the rows are
// attached afterwards.
struct PendingRows {
  std::span<const std::uint64_t> epochs;
  std::span<std::uint32_t> step_positions;
};

// The tile's program. Without `pending`, every exchange step carries its row; with it, the rows are
// left empty and the steps' positions recorded.
Result<LoweredTileProgram> lower_tile(const TileProgramLowering& context, std::uint16_t tile, bool include_idle_compute,
                                      const PendingRows* pending) {
  const Schedule& schedule = context.schedule;
  if (tile >= schedule.tile_count) {
    return graph_error("tile {} exceeds tile count {}", tile, schedule.tile_count);
  }
  const std::span<const TileCommand> commands = context.commands_by_tile.of(tile);
  const std::span<const DirectStaging> staging = context.direct_staging_by_tile.of(tile);
  std::size_t next_command = 0;
  std::size_t next_staging = 0;
  std::size_t next_pending = 0;
  // Staging addresses of the exchange phase directly before the current compute phase.
  DirectStagingLookup direct_staging;

  // The step list is allocated once: one step per epoch and per command, and an idle step for each
  // compute phase without a command of the tile.
  std::size_t steps = commands.size();
  if (pending != nullptr) {
    steps += pending->step_positions.size();
  } else {
    for (const TileExchangePhase& exchange : context.exchanges) {
      steps += exchange.rows.size();
    }
  }
  std::size_t busy_phases = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    busy_phases += i == 0 || commands[i].phase != commands[i - 1].phase ? 1 : 0;
  }
  if (include_idle_compute) {
    const auto compute_phases = static_cast<std::size_t>(std::ranges::count_if(schedule.phases, &Phase::is_compute));
    steps += compute_phases - std::min(compute_phases, busy_phases);
  }
  LoweredTileProgram program{tile, {}};
  program.steps.reserve(steps);

  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase& current = schedule.phases[phase];
    if (current.is_exchange()) {
      const std::size_t first = next_staging;
      while (next_staging < staging.size() && staging[next_staging].phase == phase) {
        ++next_staging;
      }
      direct_staging.reset(staging.subspan(first, next_staging - first));
      const std::optional<std::uint64_t> position = checked_at(context.exchange_by_phase, phase);
      if (!position) {
        return graph_error("missing lowered exchange phase {}", phase);
      }
      if (pending != nullptr) {
        for (std::uint64_t epoch = 0; epoch < checked_at(pending->epochs, *position); ++epoch) {
          checked_at(pending->step_positions, next_pending++) = static_cast<std::uint32_t>(program.steps.size());
          program.steps.push_back({LoweredTileStep::Exchange{phase, epoch, nullptr}});
        }
        continue;
      }
      const TileExchangePhase& lowered = checked_at(context.exchanges, *position);
      for (std::uint64_t epoch = 0; epoch < lowered.rows.size(); ++epoch) {
        program.steps.push_back(
            {LoweredTileStep::Exchange{phase, epoch, lowered.row(epoch, tile, context.inactive_row)}});
      }
      continue;
    }

    const OpId op = current.as_compute()->op;
    bool ran = false;
    for (; next_command < commands.size() && commands[next_command].phase == phase; ++next_command) {
      const TileCommand& entry = commands[next_command];
      const KernelCommand& command = **entry.command;
      const Result<std::uint32_t> output = context.allocation_index.home_address_at(command.output, tile, phase);
      if (!output) {
        return memory_error("kernel {} output tensor {} on tile {} at phase {} cannot be resolved: {}",
                            command.specialization->operation, command.output, tile, phase, output.error().display());
      }
      LoweredComputeCommand lowered{op, phase, entry.phase_tile_command_index, *entry.command, *output, {}};
      for (std::size_t k = 0; k < command.inputs.size(); ++k) {
        const TensorId input = command.inputs[k];
        const Result<ComputeInputRead> read =
            read_compute_input(context.allocation_index, direct_staging.find(input), input, tile, phase);
        if (!read) {
          return memory_error("kernel {} input {} tensor {} on tile {} at phase {} cannot be resolved: {}",
                              command.specialization->operation, k, input, tile, phase, read.error().display());
        }
        lowered.input_addresses.push_back(read->address);
      }
      program.steps.push_back({LoweredTileStep::Compute{std::move(lowered)}});
      ran = true;
    }
    if (include_idle_compute && !ran) {
      program.steps.push_back({LoweredTileStep::IdleCompute{op, phase}});
    }
    direct_staging.reset({});
  }
  return program;
}

// The context without its exchange phases, and how long the allocation index took.
struct IndexedContext {
  TileProgramLowering context;
  Clock::duration allocation_index_time{};
};

// The allocation index and the per-tile lists, side by side on the pool when `parallel`.
Result<IndexedContext> index_schedule(const Schedule& schedule, bool parallel) {
  std::optional<AllocationIndex> index;
  std::optional<Result<TileTables>> tables;
  Clock::duration index_time{};
  for_each_index(parallel, 2, [&](std::size_t part) {
    if (part == 0) {
      tables = index_by_tile(schedule, parallel);
      return;
    }
    const Clock::time_point start = Clock::now();
    index = AllocationIndex::borrowing(schedule.allocations.values());
    index_time = Clock::now() - start;
  });
  if (!*tables) {
    return std::unexpected(std::move(*tables).error());
  }
  std::vector<std::optional<std::uint64_t>> exchange_by_phase(schedule.phases.size());
  std::uint64_t exchanges = 0;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (schedule.phases[phase].is_exchange()) {
      exchange_by_phase[phase] = exchanges++;
    }
  }
  return IndexedContext{TileProgramLowering{.schedule = schedule,
                                            .allocation_index = std::move(*index),
                                            .exchanges = {},
                                            .exchange_by_phase = std::move(exchange_by_phase),
                                            .commands_by_tile = std::move((*tables)->commands),
                                            .direct_staging_by_tile = std::move((*tables)->staging),
                                            .inactive_row = std::make_shared<const ExchangeWords>(inactive_row())},
                        index_time};
}

// Takes the lowered exchange phases into the context: one per exchange phase, in phase order.
void take_exchanges(TileProgramLowering& context, std::vector<TileExchangePhase> exchanges) {
  for (std::uint64_t position = 0; position < exchanges.size(); ++position) {
    TRELM_ASSERT(checked_at(context.exchange_by_phase, exchanges[position].phase) == position,
                 "exchange phase {} lowered as record {}", exchanges[position].phase, position);
  }
  context.exchanges = std::move(exchanges);
}

void report_preparation(const TileProgramLowering& context, Clock::duration index_time, Clock::duration exchange_time,
                        Clock::duration total_time) {
  const std::uint64_t total_ms = whole_milliseconds(total_time);
  const std::uint64_t allocation_index_ms = whole_milliseconds(index_time);
  const std::uint64_t exchange_ms = whole_milliseconds(exchange_time);
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "prepared tile program lowering",
              {"allocations", std::uint64_t{context.schedule.allocations.size()}},
              {"phases", std::uint64_t{context.schedule.phases.size()}}, {"commands", context.commands_by_tile.size()},
              {"direct_staging", context.direct_staging_by_tile.size()}, {"allocation_index_ms", allocation_index_ms},
              {"exchange_ms", exchange_ms},
              {"tile_index_ms", total_ms - std::min(total_ms, allocation_index_ms + exchange_ms)},
              {"total_ms", total_ms});
}

}  // namespace

SharedExchangeWords TileExchangePhase::row(std::uint64_t epoch, std::uint16_t tile,
                                           const SharedExchangeWords& inactive) const {
  const ExchangeWords* words = checked_at(checked_at(rows, epoch), tile);
  // Shares the ownership of the whole lowered phase and points at the tile's row within it.
  return words == nullptr ? inactive : SharedExchangeWords(encoded, words);
}

Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  const Clock::time_point start = Clock::now();
  const bool parallel = worth_the_pool(schedule);
  TRELM_TRY_ASSIGN(IndexedContext indexed, index_schedule(schedule, parallel));
  TileProgramLowering& context = indexed.context;

  const Clock::time_point exchange_start = Clock::now();
  TRELM_TRY_ASSIGN(const std::unique_ptr<ExchangeLoweringRuns> runs,
                   ExchangeLoweringRuns::prepare(schedule, topology, context.allocation_index, /*retain_groups=*/false,
                                                 parallel ? pool_parallelism() : 1));
  for_each_index(parallel && runs->size() > 1, runs->size(), [&](std::size_t run) { runs->lower(run); });
  TRELM_TRY_ASSIGN(std::vector<SharedExchangePhase> lowered, runs->finish());
  std::vector<TileExchangePhase> exchanges;
  exchanges.reserve(lowered.size());
  for (SharedExchangePhase& phase : lowered) {
    exchanges.push_back(tile_exchange_phase(std::move(phase), schedule.tile_count));
  }
  take_exchanges(context, std::move(exchanges));
  const Clock::time_point done = Clock::now();
  report_preparation(context, indexed.allocation_index_time, done - exchange_start, done - start);
  return std::move(context);
}

Result<LoweredTileProgram> TileProgramLowering::lower(std::uint16_t tile, bool include_idle_compute) const {
  return lower_tile(*this, tile, include_idle_compute, nullptr);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const Schedule& schedule,
                                                                 const exchange::Topology& topology,
                                                                 bool include_idle_compute) {
  if (!worth_the_pool(schedule)) {
    TRELM_TRY_ASSIGN(const TileProgramLowering context, prepare_tile_program_lowering(schedule, topology));
    std::vector<LoweredTileProgram> programs;
    programs.reserve(schedule.tile_count);
    for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
      TRELM_TRY_ASSIGN(LoweredTileProgram program, lower_tile(context, tile, include_idle_compute, nullptr));
      programs.push_back(std::move(program));
    }
    return programs;
  }

  const Clock::time_point start = Clock::now();
  TRELM_TRY_ASSIGN(IndexedContext indexed, index_schedule(schedule, true));
  TileProgramLowering& context = indexed.context;
  TRELM_TRY_ASSIGN(const std::unique_ptr<ExchangeLoweringRuns> runs,
                   ExchangeLoweringRuns::prepare(schedule, topology, context.allocation_index, /*retain_groups=*/false,
                                                 pool_parallelism()));

  // The epochs each exchange phase will have: one when it sends anything.
  std::vector<std::uint64_t> epochs;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      epochs.push_back(exchange->transfers.empty() ? 0 : 1);
    }
  }
  std::uint64_t exchange_steps = 0;
  for (const std::uint64_t count : epochs) {
    exchange_steps += count;
  }

  // One pool loop lowers the exchange runs, handed out first, and then the tiles, a few neighbours
  // per item: neighbouring tiles' commands and program slots share cache lines, which one thread
  // then writes instead of several. A tile skips its work once a lower-numbered tile has failed, but
  // tiles below a failure still run, so the error reported is always the lowest-numbered failing
  // tile's.
  const std::size_t tile_count = schedule.tile_count;
  const std::size_t run_count = runs->size();
  std::vector<TileExchangePhase> exchanges(epochs.size());
  std::vector<std::pair<Clock::time_point, Clock::time_point>> run_times(run_count);
  std::vector<LoweredTileProgram> programs(tile_count);
  std::vector<std::optional<CompileError>> errors(tile_count);
  std::vector<std::uint32_t> exchange_step_positions(tile_count * exchange_steps);
  std::atomic<std::size_t> next_item{0};
  std::atomic<std::size_t> lowest_failure{tile_count};
  const std::atomic<bool> never_stop{false};
  constexpr std::size_t TILES_PER_ITEM = 8;
  const std::size_t tile_items = (tile_count + TILES_PER_ITEM - 1) / TILES_PER_ITEM;
  pool_for_each(run_count + tile_items, never_stop, [&](std::size_t) {
    const std::size_t item = next_item.fetch_add(1, std::memory_order_relaxed);
    if (item < run_count) {
      run_times[item].first = Clock::now();
      runs->lower(item);
      for (const SharedExchangePhase& phase : runs->lowered(item)) {
        const std::uint64_t position = *checked_at(context.exchange_by_phase, phase.phase);
        checked_at(exchanges, position) = tile_exchange_phase(phase, tile_count);
      }
      run_times[item].second = Clock::now();
      return;
    }
    const std::size_t first_tile = (item - run_count) * TILES_PER_ITEM;
    for (std::size_t tile = first_tile; tile < std::min(tile_count, first_tile + TILES_PER_ITEM); ++tile) {
      if (tile > lowest_failure.load(std::memory_order_relaxed)) {
        return;
      }
      const PendingRows pending{epochs,
                                std::span(exchange_step_positions).subspan(tile * exchange_steps, exchange_steps)};
      Result<LoweredTileProgram> program =
          lower_tile(context, static_cast<std::uint16_t>(tile), include_idle_compute, &pending);
      if (program) {
        programs[tile] = std::move(*program);
        continue;
      }
      errors[tile] = std::move(program).error();
      std::size_t lowest = lowest_failure.load(std::memory_order_relaxed);
      while (tile < lowest && !lowest_failure.compare_exchange_weak(lowest, tile, std::memory_order_relaxed)) {
      }
    }
  });

  // Exchange lowering's errors come before any tile's.
  TRELM_TRY_ASSIGN(const std::vector<SharedExchangePhase> lowered, runs->finish());
  TRELM_ASSERT(lowered.size() == exchanges.size(), "{} exchange phases lowered as {}", exchanges.size(),
               lowered.size());
  for (std::size_t position = 0; position < exchanges.size(); ++position) {
    TRELM_ASSERT(exchanges[position].rows.size() == epochs[position], "exchange phase {} lowered to {} epochs, not {}",
                 exchanges[position].phase, exchanges[position].rows.size(), epochs[position]);
  }
  take_exchanges(context, std::move(exchanges));
  Clock::time_point exchange_start = Clock::time_point::max();
  Clock::time_point exchange_end = start;
  for (const auto& [run_start, run_end] : run_times) {
    exchange_start = std::min(exchange_start, run_start);
    exchange_end = std::max(exchange_end, run_end);
  }
  report_preparation(context, indexed.allocation_index_time, exchange_end - std::min(exchange_start, exchange_end),
                     exchange_end - start);
  if (const std::size_t failed = lowest_failure.load(); failed < tile_count) {
    return std::unexpected(std::move(*checked_at(errors, failed)));
  }

  // Each tile's exchange steps take their rows.
  constexpr std::size_t TILES_PER_ROW_ITEM = 64;
  for_each_index(true, (tile_count + TILES_PER_ROW_ITEM - 1) / TILES_PER_ROW_ITEM, [&](std::size_t item) {
    for (std::size_t tile = item * TILES_PER_ROW_ITEM; tile < std::min(tile_count, (item + 1) * TILES_PER_ROW_ITEM);
         ++tile) {
      for (std::size_t k = 0; k < exchange_steps; ++k) {
        LoweredTileStep& step = checked_at(programs[tile].steps, exchange_step_positions[tile * exchange_steps + k]);
        auto& exchange = std::get<LoweredTileStep::Exchange>(step.value);
        exchange.row = context.exchanges[*context.exchange_by_phase[exchange.phase]].row(
            exchange.epoch, static_cast<std::uint16_t>(tile), context.inactive_row);
      }
    }
  });
  return programs;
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
