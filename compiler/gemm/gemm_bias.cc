#include "compiler/gemm/gemm_bias.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/checked_size.h"
#include "compiler/core/exchange_groups.h"
#include "compiler/core/exchange_slots.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/tensor_on_tile.h"
#include "compiler/memory/free_region.h"
#include "compiler/memory/staging_window.h"
#include "exchange/topology.h"
#include "support/defect.h"

namespace trelm {
namespace {

constexpr std::uint32_t BIAS_ALIGNMENT = 8;

Result<void> check_request(const Schedule& schedule, std::span<const BlockPlacement> output,
                           std::uint32_t data_base, std::uint32_t data_limit) {
  const bool aligned_blocks = std::ranges::all_of(output, [](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % A16_PANEL_COLUMNS == 0;
  });
  if (output.empty() || data_base % BIAS_ALIGNMENT != 0 || data_base >= data_limit || !aligned_blocks) {
    return graph_error("C16 bias add requires 16-column-aligned output blocks and aligned SRAM");
  }
  for (const BlockPlacement& block : output) {
    if (block.tile >= schedule.tile_count) {
      return graph_error("C16 output block lies on tile {} outside the schedule's {} tiles", block.tile,
                         schedule.tile_count);
    }
  }
  return {};
}

// Graph error unless every output block starts at the one live home of its tensor on its tile over
// the compute phase, where the kernel adds the bias into it in place. Two blocks of one tensor on one
// tile would both be added to at that home, its first rows twice.
Result<void> check_output_views(const Schedule& schedule, std::span<const BlockPlacement> output,
                                std::uint64_t compute_phase) {
  CallerHomes homes(schedule);
  std::unordered_set<TensorOnTile, TensorOnTileHash> seen;
  for (const BlockPlacement& block : output) {
    TRELM_TRY_ASSIGN(const std::uint32_t bytes,
                     checked_bytes({block.rows, block.columns, FP16_BYTES}, "C16 bias output block"));
    TRELM_TRY(check_view_read_by_kernel(
        homes, homes.on_tile(block.tensor, block.tile),
        CallerView{block.tensor, block.tile, block.address, bytes, compute_phase, compute_phase + 1},
        "C16 bias output", "block"));
    if (!seen.insert(TensorOnTile{block.tensor, block.tile}).second) {
      return graph_error("C16 bias output tensor {} has two blocks on tile {}", block.tensor, block.tile);
    }
  }
  return {};
}

// The copies of the exchange phase: one per (column block, destination tile), in output-list order.
// A second send of one tensor to one tile in a phase is not a valid exchange, and the commands on that
// tile all read the one staged copy. They name the bias blocks' tiles and tensors, not their addresses.
Result<std::vector<Transfer>> stage_copies(std::span<const BlockPlacement> output,
                                           std::span<const BlockPlacement> biases) {
  std::vector<Transfer> transfers;
  StagingWindow staging;
  std::set<std::pair<std::uint16_t, std::uint16_t>> staged;
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = checked_at(biases, block.block_column);
    if (bias.tile == block.tile || !staged.emplace(block.block_column, block.tile).second) {
      continue;
    }
    const std::uint32_t bytes = std::uint32_t{bias.columns} * FP16_BYTES;
    const auto staging_address = staging.reserve(block.tile, bytes);
    if (!staging_address && staging_address.error() == StagingWindow::Refusal::AddressOverflow) {
      return memory_error("C16 bias staging address overflow");
    }
    if (!staging_address) {
      return memory_error("C16 bias staging exhausts tile {} exchange window", block.tile);
    }
    transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes, *staging_address});
  }
  return transfers;
}

// Lowering's own words for why a copy does not encode, without the prefix of its variant.
std::string reason_of(const CompileError& error) {
  if (const auto* exchange = std::get_if<CompileError::Exchange>(&error.value)) {
    return exchange->error.display();
  }
  if (const auto* graph = std::get_if<CompileError::Graph>(&error.value)) {
    return graph->message;
  }
  return std::get<CompileError::Memory>(error.value).message;
}

// Memory error when lowering could not encode the exchange phase: its slots, coloured and laid on the
// phase's one timeline exactly as lowering lays them, would run past the cycle at which the last slot
// may still start. The bias blocks are not placed yet, but where they lie does not change the phase's
// groups or their timing: every copy of one bias leaves from its one home. A request the placement
// refuses anyway (a missing column block, no identifier, a full window) is left to it.
Result<void> check_phase_encodes(const Schedule& schedule, std::span<const BlockPlacement> output,
                                 const std::map<std::uint16_t, const BlockPlacement*>& owners,
                                 FreshTensorIds fresh_tensors, std::uint64_t exchange_phase) {
  const exchange::Topology topology = exchange::Topology::k840();
  // Lowering takes no schedule of more tiles than the topology, whatever its phases.
  if (schedule.tile_count > topology.tile_count()) {
    return {};
  }
  std::vector<BlockPlacement> biases;
  for (std::uint32_t column = 0; column <= owners.rbegin()->first; ++column) {
    const auto owner = owners.find(static_cast<std::uint16_t>(column));
    Result<TensorId> tensor = fresh_tensors.take();
    if (owner == owners.end() || !tensor) {
      return {};
    }
    biases.push_back(BlockPlacement{.tensor = *tensor, .tile = owner->second->tile, .columns = owner->second->columns});
  }
  const Result<std::vector<Transfer>> transfers = stage_copies(output, biases);
  if (!transfers) {
    return {};
  }
  // Lowering resolves every copy to its bias's home, which holds it from the phase's start. All copies
  // of one bias share that address, which goes into the rows' words but not into their timing, so 0
  // stands in for it and the groups are lowering's.
  PhaseResolution resolution;
  for (const Transfer& transfer : *transfers) {
    resolution.transfers.push_back(ResolvedTransfer{transfer.source_tile, transfer.destination_tile, transfer.bytes, 0,
                                                    *transfer.staging_address});
    resolution.source_ready.push_back(true);
  }
  TRELM_TRY_ASSIGN(const std::vector<PendingGroup> groups, group_transfers(*transfers, resolution));
  TRELM_TRY_ASSIGN(const ExchangePhaseTiming timing, time_exchange_phase(groups, exchange_phase, topology));
  if (!timing.unencodable) {
    return {};
  }
  const auto& [position, error] = *timing.unencodable;
  return memory_error("C16 bias exchange from tile {} cannot be encoded in one exchange phase: {}",
                      groups[position].source, reason_of(error));
}

// Blocks of one shape share their key.
SharedKernelCommand bias_command(const BlockPlacement& block, const BlockPlacement& bias, SharedKeys& keys) {
  const std::uint32_t rows = block.rows;
  const std::uint32_t panels = block.columns / A16_PANEL_COLUMNS;
  const std::string row_start = fmt::format("{}", block.row_start);
  const std::string column_start = fmt::format("{}", block.column_start);
  // The kernel adds the bias row to every row of the block in place.
  return make_shared_value<KernelCommand>(KernelCommand{
      .tile = block.tile,
      .output = block.tensor,
      .inputs = {block.tensor, bias.tensor},
      .arguments = {rows, (rows / TILE_WORKERS) | (panels << 16), rows % TILE_WORKERS},
      .specialization = keys.get(SpecializationKey{
          .operation = "add_bias_f16_c16",
          .shape = {block.rows, block.columns},
          .worker_count = TILE_WORKERS,
          .role = "blocked-bias",
          .alignment = BIAS_ALIGNMENT,
          .abi = KernelAbi::generic(),
      }),
      .metadata = CommandMetadata{{"label", "blocked bias add"},
                                  {"row_start", row_start},
                                  {"column_start", column_start}},
  });
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_bias_f16_c16_in_arenas(schedule, output, std::span<const MemoryArena>(&arena, 1));
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas) {
  // No arena spans [0, 0), which the request check refuses.
  const MemoryArena span = arena_span(arenas);
  const std::uint32_t data_base = span.base;
  const std::uint32_t data_limit = span.limit;
  TRELM_TRY(check_request(schedule, output, data_base, data_limit));
  // The occupancy lists are indexed by the schedule's tiles, and the staged copies use every tile's
  // exchange window, which no arena may therefore share.
  TRELM_TRY(check_caller_schedule(schedule));
  TRELM_TRY(check_arenas(arenas));

  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  TRELM_TRY_ASSIGN(FreshTensorIds fresh_tensors, FreshTensorIds::after(schedule, "C16 bias"));
  TRELM_TRY(check_output_views(schedule, output, compute_phase));

  // The owner of each column block is its first output block in list order.
  std::map<std::uint16_t, const BlockPlacement*> owners;
  for (const BlockPlacement& block : output) {
    owners.try_emplace(block.block_column, &block);
  }
  TRELM_TRY(check_phase_encodes(schedule, output, owners, fresh_tensors, exchange_phase));
  // Bias blocks are resident from phase 0, so every existing allocation of any lifetime counts. The
  // owner tiles' lists are copied before the first bias allocation joins the store.
  std::map<std::uint16_t, OccupiedIntervals> owner_lists;
  {
    const auto occupied = schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, 0, LIVE_FOREVER,
                                                                          data_base, data_limit);
    for (const auto& [column, owner] : owners) {
      const std::uint16_t tile = owner->tile;
      owner_lists.try_emplace(tile, occupied[tile].begin(), occupied[tile].end());
    }
  }
  const std::uint16_t last_column = owners.rbegin()->first;
  std::vector<BlockPlacement> biases;
  biases.reserve(std::size_t{last_column} + 1);
  for (std::uint32_t column = 0; column <= last_column; ++column) {
    const auto owner = owners.find(static_cast<std::uint16_t>(column));
    if (owner == owners.end()) {
      return graph_error("C16 output has a missing column block");
    }
    const BlockPlacement& block = *owner->second;
    const std::uint32_t size = std::uint32_t{block.columns} * FP16_BYTES;
    TRELM_TRY_ASSIGN(const std::uint32_t address,
                     allocate_from_occupied_arenas(owner_lists.at(block.tile), size, arenas, BIAS_ALIGNMENT));
    TRELM_TRY_ASSIGN(const TensorId tensor, fresh_tensors.take());
    const BlockPlacement bias{
        .tensor = tensor,
        .tile = block.tile,
        .address = address,
        .block_row = block.block_row,
        .block_column = block.block_column,
        .row_start = 0,
        .rows = 1,
        .column_start = block.column_start,
        .columns = block.columns,
    };
    schedule.allocations.push(Allocation{bias.tensor, bias.tile, address, size, 0, LIVE_FOREVER,
                                         AllocationKind::home()});
    biases.push_back(bias);
  }

  TRELM_TRY_ASSIGN(std::vector<Transfer> transfers, stage_copies(output, biases));
  std::vector<SharedKernelCommand> commands;
  commands.reserve(output.size());
  SharedKeys keys;
  for (const BlockPlacement& block : output) {
    commands.push_back(bias_command(block, checked_at(biases, block.block_column), keys));
  }

  schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  schedule.phases.push_back(Phase::compute_phase(OpId{compute_phase}, std::move(commands)));
  return biases;
}

}  // namespace trelm
