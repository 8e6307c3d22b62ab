#include "compiler/rowwise/blocked_gelu.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/memory/exchange_phase_load.h"
#include "compiler/memory/free_region.h"
#include "compiler/memory/staging_window.h"
#include "compiler/memory/tile_choice.h"
#include "compiler/rowwise/rowwise_support.h"
#include "support/defect.h"

namespace trelm::rowwise {

namespace {

constexpr std::uint32_t GELU_ALIGNMENT = 8;

bool valid_request(std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas) {
  const bool arenas_valid = std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % 8 == 0 && arena.base < arena.limit;
  });
  const bool blocks_valid = std::ranges::all_of(source, [](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % 16 == 0;
  });
  return !source.empty() && !arenas.empty() && arenas_valid && blocks_valid;
}

// Panels of a moved block sent in one transfer of pass `pass` (its exchange phase, then the compute
// phase that reads them from the destination's exchange window).
struct PanelGroup {
  std::size_t pass = 0;
  std::uint32_t panel = 0;  // the first panel of the group
  std::uint32_t panels = 0;
  std::uint32_t staging_address = 0;
  TensorId input;         // the group's bytes of the source, as sent
  TensorId output_alias;  // the group's bytes of the output, as computed
};

struct PlannedBlock {
  const BlockPlacement* source = nullptr;
  BlockPlacement output;
  std::uint32_t bytes = 0;
  std::vector<PanelGroup> groups;  // none when the output stays on the source's tile

  bool moved() const { return output.tile != source->tile; }
  // One 16-column panel of the block: rows of 32 bytes.
  std::uint32_t panel_bytes() const { return std::uint32_t{source->rows} * A16_PANEL_ROW_BYTES; }
};

// One exchange phase and the compute phase after it.
struct Pass {
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
};

// The exchange phase of one pass as it fills: the destinations' windows and what keeps it encodable.
struct PassLoad {
  StagingWindow staging;
  ExchangePhaseLoad load;
};

// The bytes of one panel group of a moved block at most: one transfer, and no more than the block.
// Refuses a block whose single panel is larger than one transfer.
Result<std::uint32_t> largest_group_bytes(const PlannedBlock& block) {
  const std::uint32_t panel_bytes = block.panel_bytes();
  const std::uint32_t maximum_panels = panel_bytes == 0 ? 0 : MAX_TRANSFER_BYTES / panel_bytes;
  if (maximum_panels == 0) {
    return memory_error("one {}-row GeLU panel exceeds the exchange transfer limit", block.source->rows);
  }
  return panel_bytes * std::min<std::uint32_t>(maximum_panels, block.source->columns / 16U);
}

// Splits a moved block's panels into groups of at most one transfer each, each in the first pass, not
// before the block's previous group, whose window on the destination has room for a panel and whose
// exchange phase still encodes with the group's transfer (`passes` grows as needed). Takes each
// group's input and output alias identifiers in that order.
Result<void> plan_panel_groups(PlannedBlock& block, std::vector<PassLoad>& passes, const ExchangePhaseLoad& empty,
                               FreshTensorIds& fresh) {
  const BlockPlacement& from = *block.source;
  const std::uint16_t destination = block.output.tile;
  const std::uint32_t panel_bytes = block.panel_bytes();
  const std::uint32_t maximum_panels = MAX_TRANSFER_BYTES / panel_bytes;
  const std::uint32_t panel_count = from.columns / 16U;
  std::uint32_t panel = 0;
  std::size_t pass = 0;
  while (panel < panel_count) {
    TRELM_TRY_ASSIGN(const TensorId input, fresh.take());
    TRELM_TRY_ASSIGN(const TensorId output_alias, fresh.take());
    for (;; ++pass) {
      if (pass >= passes.size()) {
        passes.resize(pass + 1, PassLoad{{}, empty});
      }
      // Moved blocks have distinct destination tiles, so in every pass this block's staging starts
      // at the window base. Panels are 32-byte multiples: aligned staging leaves no gaps.
      PassLoad& current = passes[pass];
      const std::uint32_t available_panels = current.staging.remaining(destination) / panel_bytes;
      if (available_panels == 0) {
        continue;
      }
      const std::uint32_t panels = std::min({panel_count - panel, maximum_panels, available_panels});
      const Transfer send{from.tile, destination, input, panel_bytes * panels, std::nullopt};
      if (!current.load.admits(send)) {
        // An empty phase takes any transfer of one chunk, so a new pass ends the search.
        TRELM_ASSERT(empty.admits(send), "an empty exchange phase refuses a {}-byte GeLU transfer", send.bytes);
        continue;
      }
      current.load.add(send);
      const std::uint32_t staging_address = current.staging.reserve_fitting(destination, send.bytes);
      block.groups.push_back(PanelGroup{pass, panel, panels, staging_address, input, output_alias});
      panel += panels;
      break;
    }
  }
  return {};
}

// The kernel reads a block that stays on its tile in place in the first compute phase; a moved
// block's panel groups are read by their transfers and stay held through their pass's compute phase,
// like the aliases that record them. Either must be storage of the source tensor, not a neighbour's.
Result<void> check_sources_held(const Schedule& schedule, std::span<const PlannedBlock> planned, std::uint64_t phase,
                                std::uint64_t first_compute_phase) {
  CallerHomes caller_homes(schedule);
  for (const PlannedBlock& block : planned) {
    const BlockPlacement& from = *block.source;
    const TensorHomes homes = caller_homes.on_tile(from.tensor, from.tile);
    if (!block.moved()) {
      // The kernel reads the block through its tensor, where lowering resolves it: when no block moves,
      // its compute phase follows the caller's last phase directly.
      TRELM_TRY(check_view_read_by_kernel(
          caller_homes, homes,
          CallerView{from.tensor, from.tile, from.address, block.bytes, first_compute_phase, first_compute_phase + 1},
          "GeLU source", "block"));
      continue;
    }
    // The moved block travels from its own address on, panel group by panel group.
    TRELM_TRY(check_word_address("GeLU source", from.tensor, from.tile, from.address));
    for (const PanelGroup& group : block.groups) {
      const std::uint64_t exchange_phase = phase + 2 * group.pass;
      TRELM_TRY(check_view_held(homes,
                                CallerView{from.tensor, from.tile, from.address + block.panel_bytes() * group.panel,
                                           block.panel_bytes() * group.panels, exchange_phase, exchange_phase + 2},
                                "GeLU source", "panels"));
    }
  }
  return {};
}

class GeluCommands {
public:
  // The GeLU of `column_count` columns of the source block from `column_offset` on, read from
  // `input` and written to `output` on `tile`.
  SharedKernelCommand make(const BlockPlacement& source, TensorId output, TensorId input, std::uint16_t tile,
                           std::uint32_t column_offset, std::uint32_t column_count) {
    const std::uint32_t rows = source.rows;
    const std::uint32_t panels = column_count / 16;
    return make_shared_value<KernelCommand>(KernelCommand{
        tile,
        output,
        {input, input},
        {rows, (rows / TILE_WORKERS) | (panels << 16), rows % TILE_WORKERS},
        keys_.get(SpecializationKey{"gelu_f16_c16_to_a16", {rows, column_count}, TILE_WORKERS, "blocked-gelu",
                                    GELU_ALIGNMENT, KernelAbi::generic()}),
        CommandMetadata{{"column_start", fmt::format_int(source.column_start + column_offset).c_str()},
                        {"label", "blocked GeLU"},
                        {"row_start", fmt::format_int(source.row_start).c_str()}}});
  }

private:
  SharedKeys keys_;
};

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas) {
  if (!valid_request(source, arenas)) {
    return graph_error("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  }
  TRELM_TRY(check_caller_schedule(schedule));
  for (const BlockPlacement& block : source) {
    TRELM_TRY(check_tile(block.tile, schedule.tile_count, "a GeLU source block"));
  }
  TRELM_TRY(check_arenas(arenas));
  std::vector<PlannedBlock> planned;
  for (const BlockPlacement& block : source) {
    TRELM_TRY_ASSIGN(const std::uint32_t bytes, fp16_bytes(block.rows, block.columns, "blocked GeLU block"));
    // Moved panel groups are addressed inside the block, so the whole block must be addressable.
    TRELM_TRY(checked_size(std::uint64_t{block.address} + bytes, "blocked GeLU block"));
    planned.push_back(PlannedBlock{&block, block, bytes, {}});
  }

  const std::uint64_t phase = schedule.phases.size();
  const MemoryArena window = arena_span(arenas);
  OccupiedIntervalsByTile occupied = take_occupied_intervals(schedule, phase, LIVE_FOREVER, window.base, window.limit);
  std::vector<bool> remote_destination(schedule.tile_count);
  TileChooser chooser;
  TRELM_TRY_ASSIGN(FreshTensorIds fresh, FreshTensorIds::after(schedule, "GeLU"));
  bool remote = false;
  for (PlannedBlock& block : planned) {
    const BlockPlacement& from = *block.source;
    if (const Result<std::uint32_t> local =
            allocate_from_occupied_arenas(occupied[from.tile], block.bytes, arenas, GELU_ALIGNMENT)) {
      block.output.address = *local;
    } else {
      const auto moved = chooser.place(occupied, block.bytes, arenas, GELU_ALIGNMENT, [&](std::uint16_t tile) {
        return tile != from.tile && !remote_destination[tile];
      });
      if (!moved) {
        return memory_error(
            "cannot place {}-byte blocked GeLU output for rows {}..{} and columns {}..{} on its source tile {} or "
            "a distinct remote tile at phase {}",
            block.bytes, from.row_start, std::uint32_t{from.row_start} + from.rows, from.column_start,
            std::uint32_t{from.column_start} + from.columns, from.tile, phase);
      }
      remote_destination[moved->tile] = true;
      block.output.tile = moved->tile;
      block.output.address = moved->address;
      remote = true;
    }
    TRELM_TRY_ASSIGN(block.output.tensor, fresh.take());
  }

  // Everything that can fail is planned and checked before the schedule changes.
  std::uint32_t largest = 0;
  for (const PlannedBlock& block : planned) {
    if (block.moved()) {
      TRELM_TRY_ASSIGN(const std::uint32_t bytes, largest_group_bytes(block));
      largest = std::max(largest, bytes);
    }
  }
  const ExchangePhaseLoad empty(schedule.tile_count, largest);
  std::vector<PassLoad> loads(1, PassLoad{{}, empty});
  for (PlannedBlock& block : planned) {
    if (block.moved()) {
      TRELM_TRY(plan_panel_groups(block, loads, empty, fresh));
    }
  }
  const std::uint64_t first_compute_phase = remote ? phase + 1 : phase;
  TRELM_TRY(check_sources_held(schedule, planned, phase, first_compute_phase));

  for (const PlannedBlock& block : planned) {
    schedule.allocations.push(Allocation{block.output.tensor, block.output.tile, block.output.address, block.bytes,
                                         first_compute_phase, LIVE_FOREVER, AllocationKind::home()});
  }
  GeluCommands commands;
  std::vector<Pass> passes(loads.size());
  for (const PlannedBlock& block : planned) {
    const BlockPlacement& from = *block.source;
    const BlockPlacement& to = block.output;
    if (!block.moved()) {
      passes.front().commands.push_back(commands.make(from, to.tensor, from.tensor, from.tile, 0, from.columns));
      continue;
    }
    for (const PanelGroup& group : block.groups) {
      const std::uint32_t bytes = block.panel_bytes() * group.panels;
      const std::uint32_t offset = block.panel_bytes() * group.panel;
      const std::uint64_t exchange_phase = phase + 2 * group.pass;
      const std::uint64_t compute_phase = exchange_phase + 1;
      schedule.allocations.push(Allocation{group.input, from.tile, from.address + offset, bytes, exchange_phase,
                                           compute_phase + 1, AllocationKind::home_alias(from.tensor)});
      schedule.allocations.push(Allocation{group.output_alias, to.tile, to.address + offset, bytes, compute_phase,
                                           compute_phase + 1, AllocationKind::home_alias(to.tensor)});
      Pass& pass = checked_at(passes, group.pass);
      pass.transfers.push_back(Transfer{from.tile, to.tile, group.input, bytes, group.staging_address});
      pass.commands.push_back(
          commands.make(from, group.output_alias, group.input, to.tile, group.panel * 16, group.panels * 16));
    }
  }

  std::vector<BlockPlacement> outputs;
  for (const PlannedBlock& block : planned) {
    outputs.push_back(block.output);
  }
  if (!remote) {
    schedule.phases.push_back(Phase::compute_phase(OpId{phase}, std::move(passes.front().commands)));
    return outputs;
  }
  for (std::size_t pass = 0; pass < passes.size(); ++pass) {
    schedule.phases.push_back(Phase::exchange_phase(std::move(passes[pass].transfers)));
    schedule.phases.push_back(Phase::compute_phase(OpId{phase + 2 * pass + 1}, std::move(passes[pass].commands)));
  }
  return outputs;
}

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit) {
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, std::span<const MemoryArena>(&arena, 1));
}

}  // namespace trelm::rowwise
