#include "compiler/rowwise/residual_add.h"

#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/memory/staging_window.h"
#include "compiler/rowwise/rowwise_support.h"

namespace trelm::rowwise {

namespace {

SpecializationKey add_key(const RowShardPlacement& shard) {
  return SpecializationKey{"add_f16", {shard.rows, shard.columns}, TILE_WORKERS, "row-sharded-residual", 4,
                           KernelAbi::generic()};
}

// The bytes one add touches of the caller's shards: the destination, which the sum overwrites, and
// the source it reads.
struct ShardViews {
  CallerView destination;
  CallerView source;
};

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(Schedule& schedule,
                                                                          std::span<const RowShardPlacement> destination,
                                                                          std::span<const RowShardPlacement> source) {
  if (destination.empty() || destination.size() != source.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;

  // The first source shard of every (row_start, rows).
  std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*> sources;
  for (const RowShardPlacement& shard : source) {
    sources.try_emplace({shard.row_start, shard.rows}, &shard);
  }

  std::vector<ShardViews> views;
  // Two shards on one destination tile stage side by side.
  StagingWindow staging;
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
  SharedKeys keys;
  for (const RowShardPlacement& shard : destination) {
    const auto found = sources.find({shard.row_start, shard.rows});
    if (found == sources.end()) {
      return graph_error("row-sharded add source is missing");
    }
    const RowShardPlacement& addend = *found->second;
    if (addend.columns != shard.columns || shard.columns % 2 != 0) {
      return graph_error("row-sharded add inputs have incompatible columns");
    }
    // An empty shard would send and add nothing: a 0-byte transfer is not a transfer.
    if (shard.rows == 0 || shard.columns == 0) {
      return graph_error("row-sharded add requires non-empty shards");
    }
    // A16 storage holds whole 16-column panels, so a narrower last panel is added with its tail.
    const std::uint32_t panel_columns = align_u32(shard.columns, 16);
    TRELM_TRY_ASSIGN(const std::uint32_t bytes, fp16_bytes(shard.rows, panel_columns, "row-sharded add"));

    // A remote source is read by its transfer in the exchange phase, a colocated one by the kernel.
    const std::uint64_t read_phase = addend.tile != shard.tile ? exchange_phase : compute_phase;
    views.push_back(
        ShardViews{CallerView{shard.tensor, shard.tile, shard.address, bytes, compute_phase, compute_phase + 1},
                   CallerView{addend.tensor, addend.tile, addend.address, bytes, read_phase, read_phase + 1}});

    if (addend.tile != shard.tile) {
      // A Graph error, unlike the other stagings: the caller's shard is too large for the window.
      const auto staging_address = staging.reserve(shard.tile, bytes);
      if (!staging_address) {
        return graph_error("row-sharded add source exceeds the exchange window");
      }
      transfers.push_back(Transfer{addend.tile, shard.tile, addend.tensor, bytes, *staging_address});
    }

    const auto words = worker_split(bytes / 4);
    commands.push_back(make_shared_value<KernelCommand>(KernelCommand{
        shard.tile,
        shard.tensor,
        {shard.tensor, addend.tensor},
        {words[0], words[1], words[2]},
        keys.get(add_key(shard)),
        CommandMetadata{{"columns", fmt::format_int(shard.columns).c_str()},
                        {"label", "row-sharded residual add"},
                        {"row_start", fmt::format_int(shard.row_start).c_str()},
                        {"rows", fmt::format_int(shard.rows).c_str()}}}));
  }

  // Behind the operation's own checks, whose messages come first; nothing is changed yet.
  TRELM_TRY(check_caller_schedule(schedule));
  for (const RowShardPlacement& shard : destination) {
    TRELM_TRY(check_tile(shard.tile, schedule.tile_count, "a row-sharded add destination"));
  }
  for (const RowShardPlacement& shard : source) {
    TRELM_TRY(check_tile(shard.tile, schedule.tile_count, "a row-sharded add source"));
  }
  CallerHomes homes(schedule);
  for (const ShardViews& pair : views) {
    TRELM_TRY(check_view_addressed(homes.on_tile(pair.destination.tensor, pair.destination.tile), pair.destination,
                                   "row-sharded add destination", "shard"));
    TRELM_TRY(check_view_addressed(homes.on_tile(pair.source.tensor, pair.source.tile), pair.source,
                                   "row-sharded add source", "shard"));
  }
  schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  schedule.phases.push_back(Phase::compute_phase(OpId{compute_phase}, std::move(commands)));
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace trelm::rowwise
