#include "compiler/mlp/blocked_mlp.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/blocked_gemm_sizing.h"
#include "compiler/memory/bump_placer.h"
#include "compiler/mlp/activation_transition.h"
#include "compiler/mlp/mlp_layer.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm::mlp {
namespace {

BlockedGemmConfig layer_config(const BlockedMlpConfig& config, std::uint32_t data_base) {
  return BlockedGemmConfig{config.batch,
                           config.width,
                           config.width,
                           config.block_dimension,
                           config.inner_block_dimension,
                           config.row_block_dimension,
                           config.tile_count,
                           data_base,
                           config.data_limit,
                           config.data_type,
                           true};
}

std::uint64_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  return std::uint64_t{block.rows} * block.columns * element_bytes;
}

// Every layer planned in its own part of the window, its tensors numbered after the previous
// layer's; `data_base` and `tensor_base` end where the last layer ends.
struct PlannedLayers {
  std::vector<BlockedGemmPlan> plans;
  std::uint32_t data_base = 0;
  std::uint64_t tensor_base = 0;
};

Result<PlannedLayers> plan_layers(const BlockedMlpConfig& config, std::uint32_t element_bytes) {
  PlannedLayers layers{{}, config.data_base, 0};
  layers.plans.reserve(config.layers);
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    // Renumbered and annotated as it is planned, so that no command is written twice.
    TRELM_TRY_ASSIGN(BlockedGemmPlan plan, plan_blocked_gemm_annotated(layer_config(config, layers.data_base),
                                                                        layer_annotation(layers.tensor_base, layer)));
    TRELM_TRY_ASSIGN(const std::uint32_t end, resident_end(plan, element_bytes));
    const std::optional<std::uint32_t> padded = checked_add(end, std::uint32_t{31});
    if (!padded) {
      return memory_error("MLP data arena alignment overflow");
    }
    layers.data_base = *padded & ~std::uint32_t{31};
    const std::optional<std::uint64_t> next = checked_add(maximum_tensor(plan).value, std::uint64_t{1});
    if (!next) {
      return graph_error("MLP tensor ID overflow");
    }
    layers.tensor_base = *next;
    layers.plans.push_back(std::move(plan));
  }
  return layers;
}

// The MLP's output blocks: new tensors of the last layer's output geometry, block i on tile
// i mod tile_count, one after the other from `data_base` on every tile. Like the layers' own
// data they end inside the window and stay clear of the layers' interleaved scratch (the
// accumulators); the window itself is clear of the exchange window.
Result<std::vector<BlockPlacement>> place_output_blocks(const BlockedMlpConfig& config,
                                                        const std::vector<BlockPlacement>& last_output,
                                                        std::uint32_t data_base, std::uint64_t tensor_base,
                                                        std::uint32_t element_bytes) {
  // The layers' multiplies have accepted the tile count, which is therefore at least 2.
  TRELM_ASSERT(config.tile_count > 0, "MLP output blocks placed on no tiles");
  std::uint64_t first_tensor = tensor_base;
  if (!last_output.empty()) {
    FreshTensorIds fresh(tensor_base, "MLP");
    TRELM_TRY_ASSIGN(first_tensor, fresh.take(last_output.size()));
  }
  BumpPlacer data(config.tile_count, data_base);
  std::vector<BlockPlacement> output;
  output.reserve(last_output.size());
  for (std::size_t index = 0; index < last_output.size(); ++index) {
    const BlockPlacement& block = last_output[index];
    const auto tile = static_cast<std::uint16_t>(index % config.tile_count);
    const std::uint64_t bytes = block_bytes(block, element_bytes);
    const std::optional<std::uint32_t> address =
        bytes <= UINT32_MAX ? data.place(tile, static_cast<std::uint32_t>(bytes)) : std::nullopt;
    if (!address) {
      return memory_error("MLP output address overflow");
    }
    output.push_back(BlockPlacement{TensorId{first_tensor + index}, tile, *address, block.block_row,
                                    block.block_column, block.row_start, block.rows, block.column_start,
                                    block.columns});
  }
  TRELM_TRY(data.check_limit(config.data_limit, "MLP resident data"));
  // Every layer has the same interleaved scratch: only its data base differs, and the scratch does
  // not depend on it.
  TRELM_TRY_ASSIGN(const BlockedGemmSizing sizing, size_blocked_gemm(layer_config(config, config.data_base)));
  for (std::uint16_t tile = 0; tile < config.tile_count; ++tile) {
    if (byte_ranges_meet(data_base, data.cursor(tile), TRELM21_INTERLEAVED_MEMORY_BASE,
                         sizing.interleaved_scratch_end)) {
      return memory_error("MLP output blocks on tile {} at 0x{:x}..0x{:x} meet the layers' interleaved scratch", tile,
                          data_base, data.cursor(tile));
    }
  }
  return output;
}

}  // namespace

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) {
    return graph_error("blocked MLP requires at least one layer");
  }
  // A transition writes FP16 activations, two bytes per element, where a native FP8 layer keeps
  // its one-byte left blocks.
  if (std::holds_alternative<GemmDataType::F8F143>(config.data_type.value) && config.layers > 1) {
    return graph_error("native FP8 MLP supports a single layer, not {}: its GeLU transitions write FP16 activations",
                       config.layers);
  }
  // The layers share one window, so it is checked once for them all.
  TRELM_TRY(check_data_range(config.data_base, config.data_limit));
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  TRELM_TRY_ASSIGN(PlannedLayers layers, plan_layers(config, element_bytes));
  TRELM_TRY_ASSIGN(std::vector<BlockPlacement> output,
                   place_output_blocks(config, layers.plans.back().output, layers.data_base, layers.tensor_base,
                                       element_bytes));

  BlockedMlpPlan plan;
  plan.input = layers.plans.front().left;
  plan.weights.reserve(layers.plans.size());
  std::size_t phase_count = 2;
  std::size_t allocation_count = output.size();
  for (const BlockedGemmPlan& layer : layers.plans) {
    plan.weights.push_back(layer.right);
    phase_count += layer.schedule.phases.size();
    allocation_count += layer.schedule.allocations.size();
  }

  std::vector<Phase> phases;
  phases.reserve(phase_count);
  // At most the layers' allocations before their deferrals drop some, and the output homes.
  std::vector<Allocation> allocations;
  allocations.reserve(allocation_count);
  std::vector<BlockPlacement> previous_output;
  for (std::size_t layer = 0; layer < layers.plans.size(); ++layer) {
    BlockedGemmPlan& layer_plan = layers.plans[layer];
    std::optional<std::vector<BlockPlacement>> deferred;
    if (layer + 1 < layers.plans.size()) {
      TRELM_TRY_ASSIGN(deferred, defer_single_wave_output(layer_plan));
    }
    if (layer > 0) {
      TRELM_TRY(append_activation_transition(phases, previous_output, layer_plan.left, layer - 1, config.data_type));
    }
    TRELM_TRY(append_schedule(phases, allocations, layer_plan.schedule));
    previous_output = deferred ? std::move(*deferred) : std::move(layer_plan.output);
  }
  for (const BlockPlacement& block : output) {
    allocations.push_back(Allocation{block.tensor, block.tile, block.address,
                                     static_cast<std::uint32_t>(block_bytes(block, element_bytes)), 0, LIVE_FOREVER,
                                     AllocationKind::home()});
  }
  TRELM_TRY(append_activation_transition(phases, previous_output, output, config.layers - 1u, config.data_type));

  plan.schedule.phases = std::move(phases);
  // The plan keeps its allocations for as long as it lives: one copy here gives back the room the
  // deferrals left unused.
  allocations.shrink_to_fit();
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  plan.schedule.tile_count = config.tile_count;
  plan.output = std::move(output);
  return plan;
}

}  // namespace trelm::mlp

fmt::format_context::iterator fmt::formatter<trelm::mlp::BlockedMlpConfig>::format(
    const trelm::mlp::BlockedMlpConfig& config, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "BlockedMlpConfig")
      .field("batch", config.batch)
      .field("width", config.width)
      .field("layers", config.layers)
      .field("block_dimension", config.block_dimension)
      .field("inner_block_dimension", config.inner_block_dimension)
      .field("row_block_dimension", config.row_block_dimension)
      .field("tile_count", config.tile_count)
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .field("data_type", config.data_type)
      .finish();
}
