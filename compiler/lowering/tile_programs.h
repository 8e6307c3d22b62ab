// Tile-program lowering: the last step from a finished schedule to what the
// machine runs, one ordered program per tile.
//
// A program lists the tile's exchange row for every epoch of every exchange
// phase and every kernel invocation it runs, with the addresses of the kernel's
// output and inputs resolved for that phase. Preparation indexes allocations,
// commands and direct staging by tile; the tiles are then lowered independently
// on the shared worker pool, while the exchange phases are lowered beside them
// in runs of their own; each tile's exchange rows are attached once the phases
// are done. Small schedules are lowered on the calling thread instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "compiler/core/allocation_index.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/exchange_timeline.h"
#include "compiler/lowering/lowered_program.h"
#include "support/defect.h"
#include "exchange/topology.h"

namespace trelm {

// A command a tile runs, with its place in the schedule. A plain record without default values:
// the lists are filled in parallel straight into storage that nobody clears first, and every field
// of every entry is set.
struct TileCommand {
  std::uint64_t phase;
  std::uint64_t phase_tile_command_index;  // among the phase's commands on the same tile
  // The schedule's own shared command, referred to rather than copied: the context lives inside
  // the lowering of that schedule, and each lowered command takes its own reference.
  const SharedKernelCommand* command;
};

// A transfer that lands at its own staging address on the tile.
struct DirectStaging {
  std::uint64_t phase = 0;
  TensorId tensor;
  std::uint32_t address = 0;
};

// One lowered exchange phase as the tiles read it. A tile's row is shared with the phase's lowering,
// not copied; phases that resolve alike share one lowering.
struct TileExchangePhase {
  std::uint64_t phase = 0;
  std::shared_ptr<const EncodedExchangePhase> encoded;
  // Per epoch, per tile of the schedule: the tile's row in `encoded`, or null when it takes no part.
  std::vector<std::vector<const ExchangeWords*>> rows;

  // The tile's row in the epoch, or `inactive` when the tile takes no part.
  SharedExchangeWords row(std::uint64_t epoch, std::uint16_t tile, const SharedExchangeWords& inactive) const;
};

// Every tile's entries of one kind in one list, tile after tile; within a tile in phase order, and
// within a phase in schedule order.
template <class Entry>
struct PerTileLists {
  std::unique_ptr<Entry[]> entries;  // size() of them, filled in place
  std::vector<std::uint64_t> begin;  // tile t's entries are [begin[t], begin[t + 1]); one more than tiles

  std::uint64_t size() const { return begin.empty() ? 0 : begin.back(); }
  std::span<const Entry> of(std::uint16_t tile) const {
    const std::uint64_t first = checked_at(begin, tile);
    return std::span<const Entry>(entries.get(), size())
        .subspan(first, checked_at(begin, std::size_t{tile} + 1) - first);
  }
};

// What every tile's lowering reads; built once, then shared read-only by the workers. It refers to
// the schedule, which must outlive it unchanged.
struct TileProgramLowering {
  const Schedule& schedule;
  AllocationIndex allocation_index;  // over the schedule's own list
  std::vector<TileExchangePhase> exchanges;
  // Per schedule phase: the position of its record in `exchanges`; none for compute phases.
  std::vector<std::optional<std::uint64_t>> exchange_by_phase;
  PerTileLists<TileCommand> commands_by_tile;
  PerTileLists<DirectStaging> direct_staging_by_tile;  // by destination tile
  SharedExchangeWords inactive_row;

  // The tile's program, with an IdleCompute step for each compute phase it runs nothing in when
  // `include_idle_compute` is set.
  Result<LoweredTileProgram> lower(std::uint16_t tile, bool include_idle_compute) const;
};

// The shared context for lowering the schedule's tiles on the topology. A command or transfer naming
// a tile outside the schedule fails before anything is lowered or indexed.
Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule& schedule, const exchange::Topology& topology);

// One program per tile, in tile order, with IdleCompute steps.
Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology);
// The same without IdleCompute steps.
Result<std::vector<LoweredTileProgram>> lower_tile_programs_for_codegen(const Schedule& schedule,
                                                                        const exchange::Topology& topology);
// The common body. The errors come in the order of a lowering one step after another: a tile outside
// the schedule, then exchange lowering's, then the lowest-numbered failing tile's, whatever the
// pool's size or timing.
Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const Schedule& schedule,
                                                                 const exchange::Topology& topology,
                                                                 bool include_idle_compute);

}  // namespace trelm
