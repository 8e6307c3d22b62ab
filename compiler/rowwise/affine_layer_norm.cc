/*
 * Appends an FP16 affine LayerNorm, optionally fused with a residual add, to a caller's schedule
 * as one exchange phase followed by one compute phase. The request and the kernel's reads of every
 * input shard are checked first. Next, a single owner tile for the gamma and beta rows is chosen
 * in resident memory, and every output is placed in transient memory before any allocation is
 * pushed. The exchange stages the parameter rows to each other tile holding a shard, and the
 * compute phase runs one kernel command per shard. The wrappers build a memory policy from given
 * arenas or from the data window. plan_affine_layer_norm_f16 builds a standalone schedule with one
 * row shard per tile and appends to it.
 */
#include "compiler/rowwise/affine_layer_norm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/memory/free_region.h"
#include "compiler/memory/resident_placement.h"
#include "compiler/memory/staging_window.h"
#include "compiler/memory/tile_choice.h"
#include "compiler/rowwise/rowwise_support.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm::rowwise {

namespace {

// 2^30: the epsilon code counts units of 2^-30.
constexpr float EPSILON_SCALE = 1073741824.0F;
// Codes at or above 2^20 (epsilon 2^-10 and more) are rejected.
constexpr std::uint32_t EPSILON_CODE_LIMIT = 0x100000;
// Alignment for the parameters, the outputs, and the kernel specialization.
constexpr std::uint32_t LAYER_NORM_ALIGNMENT = 8;

constexpr const char* INVALID_APPEND =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

// The input, window and epsilon checks made before anything else: every shard has rows, the first
// shard's column count (a non-zero multiple of 16), an 8-byte-aligned address and a tile of the
// schedule; the window is aligned and non-empty; epsilon is finite with a code in (0, 2^20). A shard
// of no rows would have no output to place and be refused only after the parameters were placed.
bool valid_request(const Schedule& schedule, std::span<const RowShardPlacement> input,
                   const AppendAffineLayerNormConfig& config) {
  // An empty input is refused.
  if (input.empty()) {
    return false;
  }
  const std::uint16_t columns = input.front().columns;
  const bool shards_valid = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.rows != 0 && shard.columns == columns && shard.tile < schedule.tile_count &&
           shard.address % 8 == 0;
  });
  // A code of 0 rejects zero, negative and NaN epsilons. Example: epsilon 1e-5 scales to 10737.4
  // and rounds to code 10737, which is accepted.
  const std::uint32_t code = epsilon_q30(config.epsilon_bits);
  return shards_valid && columns != 0 && columns % 16 == 0 && config.data_base % 8 == 0 &&
         config.data_base < config.data_limit && std::isfinite(std::bit_cast<float>(config.epsilon_bits)) &&
         code != 0 && code < EPSILON_CODE_LIMIT;
}

// The right shard that shares the input shard's tile, row_start, rows and columns.
const RowShardPlacement* colocated_right(std::span<const RowShardPlacement> right, const RowShardPlacement& shard) {
  // The first match wins. Tensor and address are not compared.
  const auto found = std::ranges::find_if(right, [&shard](const RowShardPlacement& candidate) {
    return candidate.tile == shard.tile && candidate.row_start == shard.row_start && candidate.rows == shard.rows &&
           candidate.columns == shard.columns;
  });
  return found == right.end() ? nullptr : &*found;
}

bool inside_any(std::span<const MemoryArena> arenas, std::uint32_t address) {
  // Arenas are half-open: base is inside, limit is not.
  return std::ranges::any_of(arenas, [address](const MemoryArena& arena) {
    return arena.base <= address && address < arena.limit;
  });
}

// Per tile, the bytes of the allocations live before the compute phase whose address lies in a
// resident arena: how much resident memory the tile already carries.
std::vector<std::uint64_t> resident_pressure(const Schedule& schedule, std::uint64_t compute_phase,
                                             std::span<const MemoryArena> resident) {
  std::vector<std::uint64_t> pressure(schedule.tile_count);
  for (const Allocation& allocation : schedule.allocations) {
    // Counts allocations live at any phase from 0 up to the compute phase, judged by their start
    // address alone.
    if (lifetimes_overlap(allocation.live_from, allocation.live_until, 0, compute_phase) &&
        inside_any(resident, allocation.address)) {
      checked_at(pressure, allocation.tile) += allocation.size;
    }
  }
  return pressure;
}

// Per tile, where the parameters would go in its resident memory; none where they do not fit.
std::vector<std::optional<std::uint32_t>> parameter_candidates(const Schedule& schedule, std::uint32_t affine_bytes,
                                                               std::span<const MemoryArena> resident) {
  const MemoryArena window = arena_span(resident);
  // The parameters are live from phase 0, so storage of any lifetime is in their way.
  const OccupiedIntervalsByTile occupied = take_occupied_intervals(schedule, 0, LIVE_FOREVER, window.base, window.limit);
  std::vector<std::optional<std::uint32_t>> candidates(schedule.tile_count);
  OccupiedIntervals scratch;
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    // A per-tile copy in one reused buffer is handed to the allocator, so `occupied` itself stays
    // as it was.
    scratch.assign(occupied[tile].begin(), occupied[tile].end());
    // A tile where the parameters do not fit keeps an empty candidate.
    if (const Result<std::uint32_t> address =
            allocate_from_occupied_arenas(scratch, affine_bytes, resident, LAYER_NORM_ALIGNMENT)) {
      candidates[tile] = *address;
    }
  }
  return candidates;
}

// The candidate with the least resident pressure, then one that already holds an input shard, then
// the lowest tile.
std::optional<std::uint16_t> default_owner(std::span<const std::optional<std::uint32_t>> candidates,
                                           std::span<const std::uint64_t> pressure,
                                           std::span<const RowShardPlacement> input) {
  // checked_at guards the shard tiles, which valid_request already held below the tile count.
  std::vector<bool> holds_input(candidates.size());
  for (const RowShardPlacement& shard : input) {
    checked_at(holds_input, shard.tile) = true;
  }
  std::optional<std::uint16_t> owner;
  // Tuples compare field by field. Example: tiles 2 and 5 both at pressure 0, with only 5 holding
  // input, give keys (0,1,2) and (0,0,5), so tile 5 wins.
  std::tuple<std::uint64_t, int, std::size_t> owner_key{};
  for (std::size_t tile = 0; tile < candidates.size(); ++tile) {
    if (!candidates[tile]) {
      continue;
    }
    const std::tuple<std::uint64_t, int, std::size_t> key{pressure[tile], holds_input[tile] ? 0 : 1, tile};
    if (!owner || key < owner_key) {
      owner = static_cast<std::uint16_t>(tile);
      owner_key = key;
    }
  }
  return owner;
}

std::uint64_t total_bytes(std::span<const OccupiedInterval> occupied) {
  std::uint64_t total = 0;
  // Each interval is half-open, so its length is end minus start.
  for (const auto& [start, end] : occupied) {
    total += end - start;
  }
  return total;
}

SpecializationKey layer_norm_key(bool fused, const RowShardPlacement& shard) {
  // The fused flag selects the add-and-normalize kernel. The shape is the shard's rows by columns.
  return SpecializationKey{fused ? "add_layer_norm_affine_f16" : "layer_norm_affine_f16",
                           {shard.rows, shard.columns},
                           TILE_WORKERS,
                           fused ? "add-and-normalize" : "normalize",
                           LAYER_NORM_ALIGNMENT,
                           KernelAbi::generic()};
}

}  // namespace

std::uint32_t epsilon_q30(std::uint32_t epsilon_bits) {
  // Epsilon is scaled by 2^30 and rounded to the nearest code.
  const float scaled = std::round(std::bit_cast<float>(epsilon_bits) * EPSILON_SCALE);
  // Every comparison with NaN is false, so NaN falls through to the first return.
  if (!(scaled > 0.0F)) {
    return 0;
  }
  // At 2^32 and above the result saturates, because converting an out-of-range float to an integer
  // is undefined behaviour.
  if (scaled >= 4294967296.0F) {
    return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(scaled);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  // The memory policy is validated before anything else is read.
  TRELM_TRY(memory.validate());
  if (!valid_request(schedule, input, config)) {
    return graph_error("{}", INVALID_APPEND);
  }
  const std::uint32_t code = epsilon_q30(config.epsilon_bits);
  const std::uint16_t columns = input.front().columns;
  std::vector<const RowShardPlacement*> rights;
  std::vector<std::uint32_t> activation_bytes;
  for (const RowShardPlacement& shard : input) {
    // In the fused case, rights is index-aligned with input, and every input shard must have its
    // colocated right shard.
    if (right) {
      rights.push_back(colocated_right(*right, shard));
      if (rights.back() == nullptr) {
        return graph_error("fused residual LayerNorm requires matching colocated row shards");
      }
    }
    TRELM_TRY_ASSIGN(const std::uint32_t bytes, fp16_bytes(shard.rows, columns, "LayerNorm output"));
    activation_bytes.push_back(bytes);
  }
  TRELM_TRY(check_caller_schedule(schedule));
  if (right) {
    for (const RowShardPlacement& shard : *right) {
      TRELM_TRY(check_tile(shard.tile, schedule.tile_count, "a LayerNorm right shard"));
    }
  }
  TRELM_TRY(check_data_range(config.data_base, config.data_limit));
  // One FP16 row of the parameters. Example: 1024 columns give 2048 bytes per row and 4096 for
  // gamma and beta together.
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = 2 * affine_row_bytes;

  // Gamma, beta and one output per shard, all taken before anything is placed.
  TRELM_TRY_ASSIGN(FreshTensorIds fresh, FreshTensorIds::after(schedule, "LayerNorm"));
  // Identifiers taken in one go: gamma, beta, then one output per shard. Example: 3 shards take 5
  // consecutive identifiers.
  TRELM_TRY_ASSIGN(const std::uint64_t first_tensor, fresh.take(2 + std::uint64_t{input.size()}));
  TensorId next_tensor{first_tensor};
  // The exchange goes at the current end of the schedule, and the compute phase follows it.
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;

  // The kernel reads every input shard and, fused, its right shard in the compute phase; both must be
  // storage of their tensors then, not bytes a neighbour owns. Checked before the owner is chosen, so
  // that a refused call leaves a resident-placement session's cursor where it was.
  CallerHomes homes(schedule);
  for (std::size_t index = 0; index < input.size(); ++index) {
    const RowShardPlacement& shard = input[index];
    // Each view must be readable for the single phase from compute_phase to compute_phase + 1.
    TRELM_TRY(check_view_read_by_kernel(
        homes, homes.on_tile(shard.tensor, shard.tile),
        CallerView{shard.tensor, shard.tile, shard.address, activation_bytes[index], compute_phase, compute_phase + 1},
        "LayerNorm input", "shard"));
    if (right) {
      const RowShardPlacement& paired = *rights[index];
      TRELM_TRY(check_view_read_by_kernel(homes, homes.on_tile(paired.tensor, paired.tile),
                                          CallerView{paired.tensor, paired.tile, paired.address,
                                                     activation_bytes[index], compute_phase, compute_phase + 1},
                                          "LayerNorm right", "shard"));
    }
  }

  const std::vector<std::uint64_t> pressure = resident_pressure(schedule, compute_phase, memory.resident);
  const std::vector<std::optional<std::uint32_t>> candidates =
      parameter_candidates(schedule, affine_bytes, memory.resident);
  const std::optional<std::uint16_t> preferred = default_owner(candidates, pressure, input);
  if (!preferred) {
    return memory_error("no tile can hold the {}-byte affine LayerNorm parameters", affine_bytes);
  }
  // The policy may replay an earlier owner in place of the preferred tile, which is why the
  // owner's candidate address is checked again.
  TRELM_TRY_ASSIGN(const std::uint16_t owner_tile,
                   memory.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(affine_bytes),
                                                         schedule.tile_count, *preferred));
  const std::optional<std::uint32_t> parameter_address = checked_at(candidates, owner_tile);
  if (!parameter_address) {
    return memory_error("replayed affine LayerNorm owner tile {} cannot hold {} bytes", owner_tile, affine_bytes);
  }
  // Both parameter rows are staged side by side in the exchange window of every other tile.
  const bool staged = std::ranges::any_of(input, [owner_tile](const RowShardPlacement& shard) {
    return shard.tile != owner_tile;
  });
  if (staged && !StagingWindow::holds(affine_bytes)) {
    return graph_error("{}", INVALID_APPEND);
  }

  const TensorId gamma = next_tensor;
  const TensorId beta{gamma.value + 1};
  next_tensor.value += 2;
  // Gamma's allocation covers both rows. Beta is an alias of its second half, and both are live
  // from phase 0 forever.
  schedule.allocations.push(
      Allocation{gamma, owner_tile, *parameter_address, affine_bytes, 0, LIVE_FOREVER, AllocationKind::home()});
  schedule.allocations.push(Allocation{beta, owner_tile, *parameter_address + affine_row_bytes, affine_row_bytes, 0,
                                       LIVE_FOREVER, AllocationKind::home_alias(gamma)});

  // Every output is placed before any is pushed: a shard that does not fit leaves only the
  // parameters, not the homes of the outputs placed before it, which no phase would ever write.
  const MemoryArena window = arena_span(memory.transient);
  // Outputs are live from the compute phase forever, so only storage overlapping that range blocks
  // them.
  OccupiedIntervalsByTile output_occupied =
      take_occupied_intervals(schedule, compute_phase, LIVE_FOREVER, window.base, window.limit);
  std::vector<std::uint32_t> output_addresses;
  output_addresses.reserve(input.size());
  for (std::size_t index = 0; index < input.size(); ++index) {
    const RowShardPlacement& shard = input[index];
    const std::uint32_t bytes = activation_bytes[index];
    // Each tile has one interval list, shared by every shard on that tile.
    OccupiedIntervals& occupied = output_occupied[shard.tile];
    const Result<std::uint32_t> address =
        allocate_from_occupied_arenas(occupied, bytes, memory.transient, LAYER_NORM_ALIGNMENT);
    if (!address) {
      return memory_error(
          "cannot place {}-byte LayerNorm output on tile {} for rows {}..{} at phase {} ({} occupied bytes "
          "across {} ranges): {}",
          bytes, shard.tile, shard.row_start, std::uint32_t{shard.row_start} + shard.rows, compute_phase,
          total_bytes(occupied), occupied.size(), address.error().display());
    }
    output_addresses.push_back(*address);
  }

  AppendedAffineLayerNorm result;
  // Gamma is recorded as row 0 and beta as row 1, one row each, on the owner tile.
  result.affine = {
      RowShardPlacement{owner_tile, 0, 1, columns, gamma, *parameter_address},
      RowShardPlacement{owner_tile, 1, 1, columns, beta, *parameter_address + affine_row_bytes},
  };
  // The owner tile already holds the parameters and is never staged to.
  std::vector<bool> has_parameters(schedule.tile_count);
  checked_at(has_parameters, owner_tile) = true;
  StagingWindow staging;
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
  SharedKeys keys;
  for (std::size_t index = 0; index < input.size(); ++index) {
    const RowShardPlacement& shard = input[index];
    const std::uint32_t bytes = activation_bytes[index];
    const std::uint32_t address = output_addresses[index];
    const TensorId output = next_tensor;
    next_tensor.value += 1;
    // One staged copy of the parameters per tile serves every shard on it.
    if (!has_parameters[shard.tile]) {
      has_parameters[shard.tile] = true;
      // Beta is staged right behind gamma, where the kernel finds it; the window holds both (checked).
      const std::uint32_t staging_address = staging.reserve_fitting(shard.tile, affine_bytes);
      transfers.push_back(Transfer{owner_tile, shard.tile, gamma, affine_row_bytes, staging_address});
      transfers.push_back(
          Transfer{owner_tile, shard.tile, beta, affine_row_bytes, staging_address + affine_row_bytes});
    }
    result.output.push_back(RowShardPlacement{shard.tile, shard.row_start, shard.rows, columns, output, address});
    schedule.allocations.push(
        Allocation{output, shard.tile, address, bytes, compute_phase, LIVE_FOREVER, AllocationKind::home()});

    // The inputs are the shard, then the right shard when fused, then gamma. Beta is not listed;
    // the kernel reads it right behind gamma.
    std::vector<TensorId> inputs{shard.tensor};
    if (right) {
      inputs.push_back(rights[index]->tensor);
    }
    inputs.push_back(gamma);
    commands.push_back(make_shared_value<KernelCommand>(KernelCommand{
        shard.tile,
        output,
        std::move(inputs),
        {shard.rows, columns, code},
        keys.get(layer_norm_key(right.has_value(), shard)),
        CommandMetadata{{"columns", fmt::format_int(columns).c_str()},
                        {"label", right ? "fused residual add and LayerNorm" : "affine LayerNorm"},
                        {"row_start", fmt::format_int(shard.row_start).c_str()},
                        {"rows", fmt::format_int(shard.rows).c_str()}}}));
  }

  // The two phases land at exchange_phase and compute_phase, and the compute phase's OpId equals
  // its phase index.
  schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  schedule.phases.push_back(Phase::compute_phase(OpId{compute_phase}, std::move(commands)));
  return result;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  return append_affine_layer_norm_f16_impl(schedule, input, std::nullopt, config, memory);
}

Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  // The residual shards are paired with right shards before the memory policy is validated: the
  // input must be non-empty, the counts equal, and every residual shard needs a colocated right
  // shard.
  const bool paired = !residual.empty() && residual.size() == right.size() &&
                      std::ranges::all_of(residual, [right](const RowShardPlacement& shard) {
                        return colocated_right(right, shard) != nullptr;
                      });
  if (!paired) {
    return graph_error("fused residual LayerNorm requires matching colocated row shards");
  }
  return append_affine_layer_norm_f16_impl(schedule, residual, right, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       std::span<const RowShardPlacement> input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       std::span<const MemoryArena> affine_arenas) {
  // Parameters go in the given arenas, and outputs go in the low data window.
  MemoryPolicy memory;
  memory.resident.assign(affine_arenas.begin(), affine_arenas.end());
  memory.transient = {MemoryArena::low(config.data_base, config.data_limit)};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config) {
  // The one data window serves as both the resident and the transient arena.
  const MemoryArena window = MemoryArena::low(config.data_base, config.data_limit);
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span<const MemoryArena>(&window, 1));
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  if (config.rows == 0 || config.columns == 0 || config.row_block_dimension == 0 || config.tile_count == 0 ||
      config.columns % 16 != 0 || config.data_base >= config.data_limit || config.data_base % 8 != 0) {
    return graph_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM");
  }
  // Ceiling division. Example: 1000 rows with a row block of 128 give 8 shards, and the last shard
  // has 104 rows.
  const std::uint32_t shard_count = (std::uint32_t{config.rows} + config.row_block_dimension - 1) /
                                    config.row_block_dimension;
  // Each shard needs its own tile.
  if (shard_count > config.tile_count) {
    return graph_error("FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
                       shard_count, config.tile_count);
  }

  AffineLayerNormPlan plan;
  std::vector<Allocation> allocations;
  for (std::uint32_t shard = 0; shard < shard_count; ++shard) {
    const std::uint32_t row_start = shard * config.row_block_dimension;
    const auto rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(config.row_block_dimension,
                                                                         config.rows - row_start));
    // In 64 bits, so that a shard too large for 32 bits is reported as exceeding the window.
    const std::uint64_t bytes = std::uint64_t{rows} * config.columns * 2;
    // Every shard sits at data_base on its own tile and must fit below the limit.
    if (config.data_base + bytes > config.data_limit) {
      return memory_error("FP16 affine layer norm shard {} exceeds 0x{:x}", shard, config.data_limit);
    }
    const auto tile = static_cast<std::uint16_t>(shard);
    plan.input.push_back(RowShardPlacement{tile, static_cast<std::uint16_t>(row_start), rows, config.columns,
                                           TensorId{shard}, config.data_base});
    allocations.push_back(Allocation{TensorId{shard}, tile, config.data_base, static_cast<std::uint32_t>(bytes), 0,
                                     LIVE_FOREVER, AllocationKind::home()});
  }
  TRELM_TRY(check_data_range(config.data_base, config.data_limit));
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  plan.schedule.tile_count = config.tile_count;

  // The input shards already occupy the window forever, so the parameters and outputs are placed
  // around them.
  TRELM_TRY_ASSIGN(AppendedAffineLayerNorm appended,
                   append_affine_layer_norm_f16(plan.schedule, plan.input,
                                                {config.data_base, config.data_limit, config.epsilon_bits}));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

}  // namespace trelm::rowwise

fmt::format_context::iterator fmt::formatter<trelm::rowwise::AffineLayerNormConfig>::format(
    const trelm::rowwise::AffineLayerNormConfig& config, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "AffineLayerNormConfig")
      .field("rows", config.rows)
      .field("columns", config.columns)
      .field("row_block_dimension", config.row_block_dimension)
      .field("tile_count", config.tile_count)
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .field("epsilon_bits", config.epsilon_bits)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::rowwise::AppendAffineLayerNormConfig>::format(
    const trelm::rowwise::AppendAffineLayerNormConfig& config, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "AppendAffineLayerNormConfig")
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .field("epsilon_bits", config.epsilon_bits)
      .finish();
}
