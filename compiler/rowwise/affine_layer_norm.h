// Affine layer normalisation of FP16 row shards: normalises every row of the
// input shards and applies a per-column scale row (gamma) and shift row (beta).
//
// The two parameter rows are stored once, resident, on one owner tile chosen
// for free resident memory (or replayed from a resident-placement session), and
// are staged once into every other tile that holds an input shard, in the same
// exchange phase. A fused variant adds a colocated residual shard to each input
// shard in the same kernel. Each operation appends one exchange phase and one
// compute phase; the standalone planner builds a schedule holding input shards
// and appends the normalisation to it. The kernels read the caller's input and
// right shards in place: each must lie inside a home of its tensor on its tile
// that is live in the compute phase (a Graph error otherwise).
//
// A failed call leaves the caller's schedule unchanged, except that a failure to
// place an output shard leaves the two parameter allocations behind (no phase).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/memory_policy.h"
#include "support/debug_format_spec.h"

namespace trelm::rowwise {

// The standalone planner's request: a rows x columns FP16 matrix in shards of row_block_dimension
// rows, one per tile from tile 0, in the data window [data_base, data_limit).
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;  // a multiple of 16
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // a multiple of 8
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;  // bit pattern of the single-precision epsilon

  bool operator==(const AffineLayerNormConfig&) const = default;
};

// The appended normalisation's data window (validated only; placement follows the memory policy)
// and epsilon.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;

  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  std::vector<RowShardPlacement> affine;  // gamma, then beta
  std::vector<RowShardPlacement> output;

  bool operator==(const AffineLayerNormPlan&) const = default;
};

struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;  // gamma, then beta: one row each on the owner tile
  std::vector<RowShardPlacement> output;  // one shard per input shard, in input order

  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// The epsilon in units of 2^-30 as the kernels receive it: the float product with 2^30 rounded half
// away from zero and saturated to 32 bits (NaN and negative values give 0).
std::uint32_t epsilon_q30(std::uint32_t epsilon_bits);

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// Parameters and outputs in one Low arena [data_base, data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule, std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config);

// Parameters in `affine_arenas`, outputs in one Low arena [data_base, data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       std::span<const RowShardPlacement> input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       std::span<const MemoryArena> affine_arenas);

// Parameters in the policy's resident arenas, outputs in its transient arenas.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

// Normalises residual + right; every residual shard needs a right shard with its tile, rows and columns.
Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

// The operation behind every variant; `right` is present for the fused add.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

}  // namespace trelm::rowwise

template <>
struct fmt::formatter<trelm::rowwise::AffineLayerNormConfig> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::rowwise::AffineLayerNormConfig& config,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::rowwise::AppendAffineLayerNormConfig> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::rowwise::AppendAffineLayerNormConfig& config,
                                       fmt::format_context& context) const;
};
