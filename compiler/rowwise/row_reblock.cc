#include "compiler/rowwise/row_reblock.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/row_fragments.h"
#include "compiler/core/row_partition.h"
#include "compiler/gemm/reblock_packing.h"
#include "compiler/memory/exchange_phase_load.h"
#include "compiler/memory/staging_window.h"
#include "compiler/memory/tile_choice.h"
#include "compiler/rowwise/rowwise_support.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm::rowwise {

namespace {

constexpr std::uint32_t SHARD_ALIGNMENT = 8;
// A staged fragment travels whole: within one transfer and one exchange window.
constexpr std::uint32_t TRANSFER_LIMIT_BYTES = std::min(EXCHANGE_WINDOW_BYTES, MAX_TRANSFER_BYTES);
// Shard rows and row starts are 16-bit.
constexpr std::uint32_t MAXIMUM_MATRIX_ROWS = UINT16_MAX;

constexpr const char* C16_FRONT_END_MESSAGE =
    "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
constexpr const char* A16_FRONT_END_MESSAGE =
    "A16 row reblocking requires consistent panels, row and tile grids, and aligned SRAM";

bool arenas_valid(std::span<const MemoryArena> arenas) {
  return !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
           return arena.base % 8 == 0 && arena.base < arena.limit;
         });
}

// One past the last matrix row of the pieces, in 32 bits: 16-bit starts and counts may pass 65535.
template <class Piece>
std::uint32_t matrix_rows(std::span<const Piece> pieces) {
  std::uint32_t rows = 0;
  for (const Piece& piece : pieces) {
    rows = std::max(rows, std::uint32_t{piece.row_start} + piece.rows);
  }
  return rows;
}

// The overlap of one piece with a destination shard.
struct Fragment : RowFragment {
  const ReblockSource* piece = nullptr;
};

// One destination shard with the fragments that fill it.
struct Group {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  std::uint16_t destination_rows = 0;
  TensorId tensor;
  std::vector<Fragment> fragments;
  std::size_t cursor = 0;  // the next fragment to copy
};

// The fragments of the pieces that overlap the shard's rows, ordered by column, then row.
std::vector<Fragment> fragments_of(std::span<const ReblockSource> pieces, RowPartition shard) {
  std::vector<Fragment> fragments;
  const RowCover cover = cover_rows(pieces, shard, [](const ReblockSource& piece) {
    return RowPartition{piece.row_start, piece.rows};
  });
  for (const RowFragment& fragment : cover.fragments) {
    fragments.push_back(Fragment{fragment, &pieces[fragment.source]});
  }
  // Equal keys come only from overlapping pieces, which the coverage check rejects; stable keeps list order.
  std::ranges::stable_sort(fragments, {}, [](const Fragment& fragment) {
    return std::pair{fragment.piece->column_start, fragment.piece->row_start + fragment.source_row_start};
  });
  return fragments;
}

// Whether the fragments write every row of every panel of the shard exactly once. Each piece must
// consist of whole panels at a panel boundary inside the matrix; a piece that is not made of
// 16-column panels cannot be copied at all.
class CoverageCheck {
public:
  Result<void> check(const Group& group, std::uint16_t columns) {
    const std::uint32_t row_end = std::uint32_t{group.row_start} + group.destination_rows;
    const auto incomplete = [&] {
      return graph_error("C16 row shard {}..{} has incomplete source coverage", group.row_start, row_end);
    };
    const std::uint32_t panels = columns / A16_PANEL_COLUMNS;
    if (rows_by_panel_.size() < panels) {
      rows_by_panel_.resize(panels);
    }
    for (std::uint32_t panel = 0; panel < panels; ++panel) {
      rows_by_panel_[panel].clear();
    }
    std::uint64_t covered = 0;
    for (const Fragment& fragment : group.fragments) {
      const ReblockSource& piece = *fragment.piece;
      if (piece.columns == 0 || piece.columns % A16_PANEL_COLUMNS != 0) {
        return graph_error("C16 reblocking requires source blocks divisible into 16-column panels");
      }
      if (piece.column_start % A16_PANEL_COLUMNS != 0 || std::uint32_t{piece.column_start} + piece.columns > columns) {
        return incomplete();
      }
      covered += std::uint64_t{fragment.copy_rows} * piece.columns;
    }
    // Equal area first: then the per-panel lists below hold at most one entry per panel row of the shard.
    if (covered != std::uint64_t{group.destination_rows} * columns) {
      return incomplete();
    }
    for (const Fragment& fragment : group.fragments) {
      const std::uint32_t first_panel = fragment.piece->column_start / A16_PANEL_COLUMNS;
      const std::uint32_t end_panel = first_panel + fragment.piece->columns / A16_PANEL_COLUMNS;
      for (std::uint32_t panel = first_panel; panel < end_panel; ++panel) {
        rows_by_panel_[panel].push_back(fragment);
      }
    }
    for (std::uint32_t panel = 0; panel < panels; ++panel) {
      if (!covers_exactly(rows_by_panel_[panel], group.destination_rows)) {
        return incomplete();
      }
    }
    return {};
  }

private:
  // Per panel of the shard: the rows of every fragment that writes it.
  std::vector<std::vector<RowFragment>> rows_by_panel_;
};

Result<SharedKernelCommand> reblock_command(const ReblockCommandPlan& plan, TensorId output, TensorId input,
                                            SharedKeys& keys) {
  TRELM_TRY_ASSIGN(const std::uint32_t rows_word, pack_reblock_row_pair(plan.source_rows, plan.destination_rows));
  TRELM_TRY_ASSIGN(const std::uint32_t offset_word, pack_reblock_row_pair(0, plan.destination_row_start));
  const bool c16 = plan.layout == ReblockSourceLayout::C16;
  return make_shared_value<KernelCommand>(KernelCommand{
      plan.tile,
      output,
      {input, input},
      {rows_word, offset_word, std::uint32_t{plan.copy_rows} | (std::uint32_t{plan.panel_count} << 16)},
      keys.get(SpecializationKey{c16 ? "reblock_f16_c16_to_a16" : "reblock_f16_a16_to_a16",
                                 {plan.source_rows, plan.destination_rows, plan.copy_rows, plan.columns},
                                 TILE_WORKERS,
                                 c16 ? "C16 to A16 row reblocking" : "A16 row-shard transition",
                                 SHARD_ALIGNMENT,
                                 KernelAbi::generic()}),
      CommandMetadata{{"column_start", fmt::format_int(plan.column_start).c_str()},
                      {"columns", fmt::format_int(plan.columns).c_str()},
                      {"copy_rows", fmt::format_int(plan.copy_rows).c_str()},
                      {"fragments", fmt::format_int(plan.fragments).c_str()},
                      {"label", "reblock GEMM output rows"},
                      {"row_start", fmt::format_int(plan.row_start).c_str()}}});
}

// The bytes a fragment reads of its piece: the span from the first copied row of the first panel to
// the last copied row of the last panel; at most the piece's bytes, which fit 32 bits. The piece
// consists of whole panels (checked with the coverage).
std::uint32_t fragment_bytes(const Fragment& fragment) {
  const ReblockSource& piece = *fragment.piece;
  const std::uint32_t panel_count = piece.columns / A16_PANEL_COLUMNS;
  const std::uint32_t panel_stride = std::uint32_t{piece.rows} * A16_PANEL_ROW_BYTES;
  return (panel_count - 1) * panel_stride + std::uint32_t{fragment.copy_rows} * A16_PANEL_ROW_BYTES;
}

// The largest transfer of any pair: every remote fragment that travels.
std::uint32_t largest_remote_fragment(std::span<const Group> groups) {
  std::uint32_t largest = 0;
  for (const Group& group : groups) {
    for (const Fragment& fragment : group.fragments) {
      const std::uint32_t bytes = fragment_bytes(fragment);
      if (fragment.piece->tile != group.tile && bytes <= TRANSFER_LIMIT_BYTES) {
        largest = std::max(largest, bytes);
      }
    }
  }
  return largest;
}

// What one phase pair appends: its allocations in order, the exchange phase's transfers and the
// compute phase's commands.
struct PlannedPair {
  std::vector<Allocation> allocations;
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
};

// Plans the phase pairs one after the other from `first_phase` on: each an exchange phase and a
// compute phase that copy, for every group in grid order, the pending fragments that fit its tile's
// exchange window and that the exchange phase still encodes with.
class PhasePairBuilder {
public:
  // `homes[i]` are the allocations that may back views of piece i, looked up before the call added any;
  // no transfer carries more than `largest_transfer_bytes`.
  PhasePairBuilder(std::uint16_t tile_count, std::uint64_t first_phase, std::uint32_t largest_transfer_bytes,
                   FreshTensorIds& fresh, std::span<const TensorHomes> homes)
      : tile_count_(tile_count),
        next_phase_(first_phase),
        largest_transfer_bytes_(largest_transfer_bytes),
        fresh_(fresh),
        homes_(homes) {}

  Result<PlannedPair> plan_pair(std::vector<Group>& groups) {
    const std::uint64_t exchange_phase = next_phase_;
    const std::uint64_t compute_phase = exchange_phase + 1;
    next_phase_ += 2;
    PlannedPair pair;
    std::vector<ReblockCommandPlan> plans;
    // The groups have distinct destination tiles: one window per pair serves them all.
    StagingWindow staging;
    ExchangePhaseLoad load(tile_count_, largest_transfer_bytes_);
    for (Group& group : groups) {
      while (group.cursor < group.fragments.size()) {
        const Fragment& fragment = group.fragments[group.cursor];
        const ReblockSource& piece = *fragment.piece;
        const std::uint32_t source_bytes = fragment_bytes(fragment);
        const bool remote = piece.tile != group.tile;
        if (remote && source_bytes > TRANSFER_LIMIT_BYTES) {
          return memory_error("row-shard fragment requires {} exchange bytes", source_bytes);
        }
        if (remote && !staging.fits(group.tile, source_bytes)) {
          break;  // waits for the next pair, with the rest of its group
        }
        // The fragment's alias is the next identifier, taken only once the fragment goes in this pair.
        FreshTensorIds after = fresh_;
        TRELM_TRY_ASSIGN(const TensorId source_alias, after.take());
        const Transfer send{piece.tile, group.tile, source_alias, source_bytes, std::nullopt};
        if (remote && !load.admits(send)) {
          // An empty phase takes any transfer of one chunk: the first pending fragment of the pair
          // never waits, so every pair copies at least one.
          break;  // waits for the next pair, with the rest of its group
        }
        fresh_ = after;

        const std::uint32_t source_address =
            piece.address + std::uint32_t{fragment.source_row_start} * A16_PANEL_ROW_BYTES;
        TRELM_TRY(check_view_held(
            checked_at(homes_, fragment.source),
            CallerView{piece.tensor, piece.tile, source_address, source_bytes, exchange_phase, compute_phase + 1},
            "reblock source", "fragment"));
        pair.allocations.push_back(Allocation{source_alias, piece.tile, source_address, source_bytes, exchange_phase,
                                              compute_phase + 1, AllocationKind::home_alias(piece.tensor)});
        std::optional<std::uint32_t> staging_address;
        if (remote) {
          load.add(send);
          staging_address = staging.reserve_fitting(group.tile, source_bytes);
          pair.transfers.push_back(Transfer{piece.tile, group.tile, source_alias, source_bytes, *staging_address});
        }
        const ReblockCommandPlan plan{
            group.tile,
            group.tensor,
            group.address + std::uint32_t{piece.column_start} * group.destination_rows * 2,
            source_alias,
            staging_address,
            piece.rows,
            group.destination_rows,
            fragment.destination_row_start,
            fragment.copy_rows,
            static_cast<std::uint16_t>(piece.columns / A16_PANEL_COLUMNS),
            static_cast<std::uint16_t>(piece.row_start + fragment.source_row_start),
            piece.column_start,
            piece.columns,
            piece.layout,
            1};
        if (plans.empty() || !plans.back().try_append(plan)) {
          plans.push_back(plan);
        }
        group.cursor += 1;
      }
    }

    for (const ReblockCommandPlan& plan : plans) {
      TRELM_TRY_ASSIGN(const TensorId output_alias, fresh_.take());
      // Within the shard, whose bytes fit 32 bits.
      const std::uint32_t output_bytes = std::uint32_t{plan.destination_rows} * plan.columns * 2;
      pair.allocations.push_back(Allocation{output_alias, plan.tile, plan.output_address, output_bytes,
                                            compute_phase, compute_phase + 1,
                                            AllocationKind::home_alias(plan.destination_tensor)});
      TensorId input = plan.input;
      if (plan.fragments > 1) {
        // A merged command reads its back-to-back staged fragments as one buffer.
        TRELM_ASSERT(plan.staging_address.has_value(), "merged reblock plan without staging");
        TRELM_TRY_ASSIGN(input, fresh_.take());
        pair.allocations.push_back(Allocation{input, plan.tile, *plan.staging_address,
                                              std::uint32_t{plan.source_rows} * plan.columns * 2, exchange_phase,
                                              compute_phase + 1, AllocationKind::exchange_staging(exchange_phase)});
      }
      TRELM_TRY_ASSIGN(SharedKernelCommand command, reblock_command(plan, output_alias, input, keys_));
      pair.commands.push_back(std::move(command));
    }
    return pair;
  }

private:
  std::uint16_t tile_count_;
  std::uint64_t next_phase_;
  std::uint32_t largest_transfer_bytes_;
  FreshTensorIds& fresh_;
  std::span<const TensorHomes> homes_;
  SharedKeys keys_;
};

std::uint64_t pending_fragments(std::span<const Group> groups) {
  std::uint64_t pending = 0;
  for (const Group& group : groups) {
    pending += group.fragments.size() - group.cursor;
  }
  return pending;
}

}  // namespace

bool ReblockCommandPlan::try_append(const ReblockCommandPlan& next) {
  const auto whole_panels = [](const ReblockCommandPlan& plan) {
    return plan.source_rows == plan.destination_rows && plan.copy_rows == plan.source_rows &&
           plan.destination_row_start == 0;
  };
  if (!staging_address || !next.staging_address || tile != next.tile ||
      destination_tensor != next.destination_tensor || !whole_panels(*this) || !whole_panels(next) ||
      source_rows != next.source_rows || layout != next.layout) {
    return false;
  }
  const std::uint64_t bytes = std::uint64_t{source_rows} * columns * 2;
  const std::uint64_t output_bytes = std::uint64_t{destination_rows} * columns * 2;
  const std::uint32_t merged_panels = std::uint32_t{panel_count} + next.panel_count;
  const std::uint32_t merged_columns = std::uint32_t{columns} + next.columns;
  const std::uint32_t merged_fragments = std::uint32_t{fragments} + next.fragments;
  if (*next.staging_address != *staging_address + bytes || next.output_address != output_address + output_bytes ||
      next.column_start != std::uint32_t{column_start} + columns || merged_panels > UINT16_MAX ||
      merged_columns > UINT16_MAX || merged_fragments > UINT16_MAX) {
    return false;
  }
  panel_count = static_cast<std::uint16_t>(merged_panels);
  columns = static_cast<std::uint16_t>(merged_columns);
  fragments = static_cast<std::uint16_t>(merged_fragments);
  return true;
}

Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
    std::optional<std::span<const RowShardPlacement>> destination_layout) {
  // The front ends check all of this with their own words; the core repeats the checks that keep
  // its arithmetic sound and reports them in the words of the pieces' front end.
  const std::uint32_t rows = matrix_rows(source);
  if (source.empty() || arenas.empty() || rows == 0 || rows > MAXIMUM_MATRIX_ROWS || row_block_dimension == 0) {
    const bool c16 = !source.empty() && source.front().layout == ReblockSourceLayout::C16;
    return graph_error("{}", c16 ? C16_FRONT_END_MESSAGE : A16_FRONT_END_MESSAGE);
  }
  for (const ReblockSource& piece : source) {
    TRELM_TRY_ASSIGN(const std::uint32_t bytes, fp16_bytes(piece.rows, piece.columns, "row reblocking source"));
    TRELM_TRY(checked_size(std::uint64_t{piece.address} + bytes, "row reblocking source"));
  }
  const BalancedRows grid = BalancedRows::in_blocks_of(rows, row_block_dimension);
  if (destination_layout && destination_layout->size() != grid.parts) {
    return graph_error("requested A16 row-shard layout has the wrong shard count");
  }
  TRELM_TRY(check_caller_schedule(schedule));
  for (const ReblockSource& piece : source) {
    TRELM_TRY(check_tile(piece.tile, schedule.tile_count, "a reblock source"));
    // A fragment travels from its piece's address.
    TRELM_TRY(check_word_address("reblock source", piece.tensor, piece.tile, piece.address));
  }
  TRELM_TRY(check_arenas(arenas));
  const std::vector<TensorHomes> piece_homes = CallerHomes(schedule).of_each(source);

  const std::uint64_t phase = schedule.phases.size();
  const std::uint64_t first_compute_phase = phase + 1;
  const MemoryArena window = arena_span(arenas);
  OccupiedIntervalsByTile occupied = take_occupied_intervals(schedule, phase, LIVE_FOREVER, window.base, window.limit);
  std::vector<bool> destination_tiles(schedule.tile_count);
  TileChooser chooser;
  CoverageCheck coverage;
  TRELM_TRY_ASSIGN(FreshTensorIds fresh, FreshTensorIds::after(schedule, "reblock"));
  // Everything is planned and checked before the schedule changes.
  std::vector<RowShardPlacement> shards;
  std::vector<Allocation> shard_homes;
  std::vector<Group> groups;
  std::uint32_t row_start = 0;
  for (std::uint32_t shard = 0; shard < grid.parts; ++shard) {
    const std::uint16_t destination_rows = grid.rows(shard);
    TRELM_TRY_ASSIGN(const std::uint32_t bytes, fp16_bytes(destination_rows, columns, "A16 row shard"));
    std::optional<std::uint16_t> requested;
    if (destination_layout) {
      const RowShardPlacement& entry = (*destination_layout)[shard];
      if (entry.row_start != row_start || entry.rows != destination_rows || entry.columns != columns) {
        return graph_error("requested A16 row-shard layout does not match the reblocked rows");
      }
      requested = entry.tile;
    }
    const auto placed = chooser.place(occupied, bytes, arenas, SHARD_ALIGNMENT, [&](std::uint16_t tile) {
      return (!requested || tile == *requested) && !destination_tiles[tile];
    });
    const std::uint32_t row_end = row_start + destination_rows;
    if (!placed) {
      return memory_error("no requested tile can hold a {}-byte A16 row shard for rows {}..{}", bytes, row_start,
                          row_end);
    }
    destination_tiles[placed->tile] = true;
    TRELM_TRY_ASSIGN(const TensorId tensor, fresh.take());
    shard_homes.push_back(Allocation{tensor, placed->tile, placed->address, bytes, first_compute_phase, LIVE_FOREVER,
                                     AllocationKind::home()});
    const auto shard_row_start = static_cast<std::uint16_t>(row_start);
    shards.push_back(RowShardPlacement{placed->tile, shard_row_start, destination_rows, columns, tensor,
                                       placed->address});
    Group group{placed->tile, placed->address, shard_row_start, destination_rows, tensor,
                fragments_of(source, RowPartition{shard_row_start, destination_rows})};
    TRELM_TRY(coverage.check(group, columns));
    groups.push_back(std::move(group));
    row_start = row_end;
  }

  PhasePairBuilder builder(schedule.tile_count, phase, largest_remote_fragment(groups), fresh, piece_homes);
  std::vector<PlannedPair> pairs;
  while (const std::uint64_t pending = pending_fragments(groups)) {
    TRELM_TRY_ASSIGN(PlannedPair pair, builder.plan_pair(groups));
    pairs.push_back(std::move(pair));
    // Every pair copies the first pending fragment of the first group that has one: a local one never
    // waits, and a remote one of at most one transfer fits an empty window and an empty exchange phase.
    TRELM_ASSERT(pending_fragments(groups) < pending, "a reblock phase pair copied no fragment");
  }

  schedule.allocations.extend(std::move(shard_homes));
  for (PlannedPair& pair : pairs) {
    const std::uint64_t compute_phase = schedule.phases.size() + 1;
    schedule.allocations.extend(std::move(pair.allocations));
    schedule.phases.push_back(Phase::exchange_phase(std::move(pair.transfers)));
    schedule.phases.push_back(Phase::compute_phase(OpId{compute_phase}, std::move(pair.commands)));
  }
  return shards;
}

Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  const std::uint32_t rows = matrix_rows(source);
  if (source.empty() || columns == 0 || columns % 64 != 0 || row_block_dimension == 0 || !arenas_valid(arenas) ||
      rows == 0 || rows > MAXIMUM_MATRIX_ROWS) {
    return graph_error("{}", C16_FRONT_END_MESSAGE);
  }
  std::vector<ReblockSource> pieces;
  pieces.reserve(source.size());
  for (const BlockPlacement& block : source) {
    pieces.push_back(ReblockSource{block.tensor, block.tile, block.address, block.row_start, block.rows,
                                   block.column_start, block.columns, ReblockSourceLayout::C16});
  }
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, columns, row_block_dimension, arenas,
                                                      std::nullopt);
}

Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source, std::uint16_t row_block_dimension,
    std::span<const std::uint16_t> destination_tiles, std::span<const MemoryArena> arenas) {
  const std::uint16_t columns = source.empty() ? 0 : source.front().columns;
  const std::uint32_t rows = matrix_rows(source);
  const bool shards_valid = std::ranges::all_of(source, [columns](const RowShardPlacement& shard) {
    return shard.rows != 0 && shard.columns == columns;
  });
  if (source.empty() || columns == 0 || columns % A16_PANEL_COLUMNS != 0 || !shards_valid || row_block_dimension == 0 ||
      !arenas_valid(arenas) || rows > MAXIMUM_MATRIX_ROWS) {
    return graph_error("{}", A16_FRONT_END_MESSAGE);
  }
  const BalancedRows grid = BalancedRows::in_blocks_of(rows, row_block_dimension);
  if (!destination_tiles.empty() &&
      (destination_tiles.size() != grid.parts ||
       std::ranges::any_of(destination_tiles, [&](std::uint16_t tile) { return tile >= schedule.tile_count; }))) {
    return graph_error("A16 row reblocking destination tile grid is incompatible");
  }

  // Cut every shard into column pieces that travel in one transfer each.
  std::vector<ReblockSource> pieces;
  for (const RowShardPlacement& shard : source) {
    const std::uint32_t panel_bytes = std::uint32_t{shard.rows} * A16_PANEL_ROW_BYTES;
    const std::uint32_t panels_per_piece =
        std::min(std::max(TRANSFER_LIMIT_BYTES / panel_bytes, 1U), std::uint32_t{columns} / A16_PANEL_COLUMNS);
    const std::uint32_t columns_per_piece = A16_PANEL_COLUMNS * panels_per_piece;
    TRELM_TRY_ASSIGN(const std::uint32_t bytes, fp16_bytes(shard.rows, columns, "row reblocking source"));
    TRELM_TRY(checked_size(std::uint64_t{shard.address} + bytes, "row reblocking source"));
    for (std::uint32_t column_start = 0; column_start < columns; column_start += columns_per_piece) {
      pieces.push_back(ReblockSource{shard.tensor, shard.tile, shard.address + column_start * shard.rows * 2,
                                     shard.row_start, shard.rows, static_cast<std::uint16_t>(column_start),
                                     static_cast<std::uint16_t>(std::min(columns_per_piece, columns - column_start)),
                                     ReblockSourceLayout::A16});
    }
  }

  if (destination_tiles.empty()) {
    return append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, columns, row_block_dimension, arenas,
                                                        std::nullopt);
  }
  std::vector<RowShardPlacement> layout;
  std::uint32_t row_start = 0;
  for (std::uint32_t shard = 0; shard < grid.parts; ++shard) {
    const std::uint16_t shard_rows = grid.rows(shard);
    layout.push_back(RowShardPlacement{destination_tiles[shard], static_cast<std::uint16_t>(row_start), shard_rows,
                                       columns, TensorId{0}, 0});
    row_start += shard_rows;
  }
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, columns, row_block_dimension, arenas,
                                                      std::span<const RowShardPlacement>(layout));
}

Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas) {
  return append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(schedule, source, row_block_dimension, {},
                                                                   arenas);
}

}  // namespace trelm::rowwise

fmt::format_context::iterator fmt::formatter<trelm::rowwise::ReblockSourceLayout>::format(
    trelm::rowwise::ReblockSourceLayout layout, fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", layout == trelm::rowwise::ReblockSourceLayout::C16 ? "C16" : "A16");
}

fmt::format_context::iterator fmt::formatter<trelm::rowwise::ReblockSource>::format(
    const trelm::rowwise::ReblockSource& source, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "ReblockSource")
      .field("tensor", source.tensor)
      .field("tile", source.tile)
      .field("address", source.address)
      .field("row_start", source.row_start)
      .field("rows", source.rows)
      .field("column_start", source.column_start)
      .field("columns", source.columns)
      .field("layout", source.layout)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::rowwise::ReblockCommandPlan>::format(
    const trelm::rowwise::ReblockCommandPlan& plan, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "ReblockCommandPlan")
      .field("tile", plan.tile)
      .field("destination_tensor", plan.destination_tensor)
      .field("output_address", plan.output_address)
      .field("input", plan.input)
      .field("staging_address", plan.staging_address)
      .field("source_rows", plan.source_rows)
      .field("destination_rows", plan.destination_rows)
      .field("destination_row_start", plan.destination_row_start)
      .field("copy_rows", plan.copy_rows)
      .field("panel_count", plan.panel_count)
      .field("row_start", plan.row_start)
      .field("column_start", plan.column_start)
      .field("columns", plan.columns)
      .field("layout", plan.layout)
      .field("fragments", plan.fragments)
      .finish();
}
