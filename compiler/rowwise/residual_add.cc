#include "compiler/rowwise/residual_add.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/memory/exchange_phase_load.h"
#include "compiler/memory/staging_window.h"
#include "compiler/rowwise/rowwise_support.h"
#include "support/defect.h"

namespace trelm::rowwise {

namespace {

SpecializationKey add_key(const RowShardPlacement& shard) {
  return SpecializationKey{"add_f16", {shard.rows, shard.columns}, TILE_WORKERS, "row-sharded-residual", 4,
                           KernelAbi::generic()};
}

// One destination shard, the source shard added into it, and the pass that adds them.
struct PlannedAdd {
  const RowShardPlacement* destination = nullptr;
  const RowShardPlacement* source = nullptr;
  std::uint32_t bytes = 0;  // of each shard, in whole 16-column panels
  std::size_t pass = 0;
  std::optional<std::uint32_t> staging_address;  // where a remote source lands

  bool remote() const { return source->tile != destination->tile; }
};

// The exchange phase of one pass as it fills: the destinations' windows and what keeps it encodable.
struct AddPass {
  StagingWindow staging;
  ExchangePhaseLoad load;
};

const char* const WINDOW_EXCEEDED = "row-sharded add source exceeds the exchange window";

// Sends every remote source in the first pass whose exchange phase still encodes with it, staged
// behind what that pass stages on its tile before; colocated sources stay in pass 0. Returns the
// number of passes.
Result<std::size_t> assign_passes(std::span<PlannedAdd> adds, std::uint16_t tile_count) {
  std::uint32_t largest = 0;
  for (const PlannedAdd& add : adds) {
    largest = add.remote() ? std::max(largest, add.bytes) : largest;
  }
  std::vector<AddPass> passes;
  passes.push_back(AddPass{{}, ExchangePhaseLoad(tile_count, largest)});
  for (PlannedAdd& add : adds) {
    if (!add.remote()) {
      continue;
    }
    const Transfer send{add.source->tile, add.destination->tile, add.source->tensor, add.bytes, std::nullopt};
    const auto admitting =
        std::ranges::find_if(passes, [&send](const AddPass& pass) { return pass.load.admits(send); });
    add.pass = static_cast<std::size_t>(admitting - passes.begin());
    if (admitting == passes.end()) {
      passes.push_back(AddPass{{}, ExchangePhaseLoad(tile_count, largest)});
      // A source fits the window, so it is at most two chunks, which an empty phase takes.
      TRELM_ASSERT(passes.back().load.admits(send), "an empty exchange phase refuses a {}-byte source", add.bytes);
    }
    AddPass& pass = checked_at(passes, add.pass);
    // A Graph error, unlike the other stagings: the caller's shards are too large for the window.
    const auto staging_address = pass.staging.reserve(add.destination->tile, add.bytes);
    if (!staging_address) {
      return graph_error("{}", WINDOW_EXCEEDED);
    }
    pass.load.add(send);
    add.staging_address = *staging_address;
  }
  return passes.size();
}

// Lowering lets one exchange phase send a tensor to a tile once, and a compute phase on that tile then
// reads every input of that tensor at its staging address: a second send, or an add that reads the
// same tensor in place beside the staged one, would touch other bytes than the caller's.
Result<void> check_staged_tensors(std::span<const PlannedAdd> adds) {
  std::set<std::tuple<std::size_t, std::uint16_t, TensorId>> staged;  // pass, destination tile, tensor
  for (const PlannedAdd& add : adds) {
    if (add.remote() && !staged.emplace(add.pass, add.destination->tile, add.source->tensor).second) {
      return graph_error("row-sharded add sends source tensor {} to tile {} twice in one exchange phase",
                         add.source->tensor, add.destination->tile);
    }
  }
  for (const PlannedAdd& add : adds) {
    const std::uint16_t tile = add.destination->tile;
    std::vector<TensorId> in_place{add.destination->tensor};
    if (!add.remote()) {
      in_place.push_back(add.source->tensor);
    }
    for (const TensorId tensor : in_place) {
      if (staged.contains({add.pass, tile, tensor})) {
        return graph_error("row-sharded add stages tensor {} on tile {} where an add also reads it in place", tensor,
                           tile);
      }
    }
  }
  return {};
}

// The kernel writes the destination and reads a colocated source in its pass's compute phase; a
// remote source is read by its transfer in the pass's exchange phase. All are named through their
// tensors, so each must start at its tensor's one live home on its tile, and two destination shards of
// one tensor on one tile would both be added into that home's first rows.
Result<void> check_views(const Schedule& schedule, std::span<const PlannedAdd> adds, std::uint64_t first_phase) {
  CallerHomes homes(schedule);
  std::set<std::pair<TensorId, std::uint16_t>> destinations;
  for (const PlannedAdd& add : adds) {
    const RowShardPlacement& shard = *add.destination;
    const RowShardPlacement& addend = *add.source;
    const std::uint64_t exchange_phase = first_phase + 2 * std::uint64_t{add.pass};
    const std::uint64_t compute_phase = exchange_phase + 1;
    const std::uint64_t read_phase = add.remote() ? exchange_phase : compute_phase;
    TRELM_TRY(check_view_read_by_kernel(
        homes, homes.on_tile(shard.tensor, shard.tile),
        CallerView{shard.tensor, shard.tile, shard.address, add.bytes, compute_phase, compute_phase + 1},
        "row-sharded add destination", "shard"));
    if (!destinations.emplace(shard.tensor, shard.tile).second) {
      return graph_error("row-sharded add destination tensor {} has two shards on tile {}", shard.tensor, shard.tile);
    }
    const CallerView source_view{addend.tensor, addend.tile, addend.address, add.bytes, read_phase, read_phase + 1};
    const TensorHomes source_homes = homes.on_tile(addend.tensor, addend.tile);
    TRELM_TRY(add.remote() ? check_view_addressed(source_homes, source_view, "row-sharded add source", "shard")
                           : check_view_read_by_kernel(homes, source_homes, source_view, "row-sharded add source",
                                                       "shard"));
  }
  return {};
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(Schedule& schedule,
                                                                          std::span<const RowShardPlacement> destination,
                                                                          std::span<const RowShardPlacement> source) {
  if (destination.empty() || destination.size() != source.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  const std::uint64_t first_phase = schedule.phases.size();

  // The first source shard of every (row_start, rows).
  std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*> sources;
  for (const RowShardPlacement& shard : source) {
    sources.try_emplace({shard.row_start, shard.rows}, &shard);
  }

  std::vector<PlannedAdd> adds;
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
    // The whole shard travels in one transfer into the window.
    if (addend.tile != shard.tile && !StagingWindow::holds(bytes)) {
      return graph_error("{}", WINDOW_EXCEEDED);
    }
    adds.push_back(PlannedAdd{&shard, &addend, bytes, 0, std::nullopt});
  }

  // Behind the operation's own checks, whose messages come first; nothing is changed yet.
  TRELM_TRY(check_caller_schedule(schedule));
  for (const RowShardPlacement& shard : destination) {
    TRELM_TRY(check_tile(shard.tile, schedule.tile_count, "a row-sharded add destination"));
  }
  for (const RowShardPlacement& shard : source) {
    TRELM_TRY(check_tile(shard.tile, schedule.tile_count, "a row-sharded add source"));
  }
  TRELM_TRY_ASSIGN(const std::size_t pass_count, assign_passes(adds, schedule.tile_count));
  TRELM_TRY(check_staged_tensors(adds));
  for (const PlannedAdd& add : adds) {
    if (add.remote()) {
      TRELM_TRY(check_word_address("row-sharded add source", add.source->tensor, add.source->tile,
                                   add.source->address));
    }
  }
  TRELM_TRY(check_views(schedule, adds, first_phase));

  std::vector<std::vector<Transfer>> transfers(pass_count);
  std::vector<std::vector<SharedKernelCommand>> commands(pass_count);
  SharedKeys keys;
  for (const PlannedAdd& add : adds) {
    const RowShardPlacement& shard = *add.destination;
    const RowShardPlacement& addend = *add.source;
    if (add.remote()) {
      checked_at(transfers, add.pass)
          .push_back(Transfer{addend.tile, shard.tile, addend.tensor, add.bytes, add.staging_address});
    }
    const auto words = worker_split(add.bytes / 4);
    checked_at(commands, add.pass)
        .push_back(make_shared_value<KernelCommand>(KernelCommand{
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
  for (std::size_t pass = 0; pass < pass_count; ++pass) {
    schedule.phases.push_back(Phase::exchange_phase(std::move(transfers[pass])));
    schedule.phases.push_back(Phase::compute_phase(OpId{first_phase + 2 * pass + 1}, std::move(commands[pass])));
  }
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace trelm::rowwise
