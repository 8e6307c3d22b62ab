#include "compiler/gemm/blocked_gemm.h"

#include <optional>
#include <utility>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/schedule_rewrite.h"
#include "compiler/gemm/blocked_gemm_sizing.h"
#include "compiler/gemm/gemm_phases.h"
#include "compiler/memory/bump_placer.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Places blocks at the data cursor of their home tiles, recording a resident home for each.
class BlockPlacer {
public:
  BlockPlacer(const BlockedGemmConfig& config, std::vector<Allocation>& allocations)
      : tile_count_(config.tile_count), data_(config.tile_count, config.data_base), allocations_(allocations) {}

  // The operand tile: among the consumers, the least used data cursor first, then the first
  // consumer counting upward from the preferred tile (the tensor's number modulo the tile count)
  // with wrap-around. `consumer(n)` gives the n-th consumer tile.
  template <class Consumer>
  Result<std::uint16_t> choose_operand_tile(TensorId tensor, std::uint64_t consumers, Consumer&& consumer) const {
    const std::uint64_t preferred = tensor.value % tile_count_;
    std::optional<std::uint16_t> chosen;
    std::uint32_t chosen_cursor = 0;
    std::uint64_t chosen_distance = 0;
    for (std::uint64_t n = 0; n < consumers; ++n) {
      const std::uint16_t tile = consumer(n);
      const std::uint32_t cursor = data_.cursor(tile);
      const std::uint64_t distance = (tile + tile_count_ - preferred) % tile_count_;
      if (!chosen || cursor < chosen_cursor || (cursor == chosen_cursor && distance < chosen_distance)) {
        chosen = tile;
        chosen_cursor = cursor;
        chosen_distance = distance;
      }
    }
    if (!chosen) {
      // Without consumers: the lowest-numbered tile with the least used data.
      for (std::uint16_t tile = 0; tile < tile_count_; ++tile) {
        if (!chosen || data_.cursor(tile) < chosen_cursor) {
          chosen = tile;
          chosen_cursor = data_.cursor(tile);
        }
      }
    }
    if (!chosen) {
      return graph_error("GEMM has no operand storage tile");
    }
    return *chosen;
  }

  // The block's address on the tile; its resident home is recorded.
  Result<std::uint32_t> place(TensorId tensor, std::uint16_t tile, std::uint32_t bytes) {
    const std::optional<std::uint32_t> address = data_.place(tile, bytes);
    if (!address) {
      return memory_error("GEMM data address overflow");
    }
    allocations_.push_back(Allocation{tensor, tile, *address, bytes, 0, LIVE_FOREVER, AllocationKind::home()});
    return *address;
  }

  const BumpPlacer& data() const { return data_; }

private:
  std::uint64_t tile_count_;
  BumpPlacer data_;  // every tile's data window, filled upward
  std::vector<Allocation>& allocations_;
};

Result<void> place_left_blocks(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing, BlockPlacer& placer,
                               std::vector<BlockPlacement>& placements) {
  const std::uint64_t tiles = config.tile_count;
  for (std::uint16_t row = 0; row < sizing.row_grid; ++row) {
    const std::uint16_t rows = sizing.shard_rows(row);
    const std::uint16_t row_start = sizing.shard_row_start(row);
    // Within max_left_bytes, which was checked.
    const std::uint32_t bytes = std::uint32_t{rows} * config.inner_block_dimension * sizing.input_element_bytes;
    // Consumers: the compute tiles of the shard's output blocks, one per column block.
    const std::uint64_t first_consumer = std::uint64_t{row} * sizing.column_grid;
    const auto consumer = [&](std::uint64_t column) {
      return static_cast<std::uint16_t>((first_consumer + column) % tiles);
    };
    for (std::uint16_t inner = 0; inner < sizing.inner_grid; ++inner) {
      const TensorId tensor{std::uint64_t{row} * sizing.inner_grid + inner};
      TRELM_TRY_ASSIGN(const std::uint16_t tile, placer.choose_operand_tile(tensor, sizing.column_grid, consumer));
      TRELM_TRY_ASSIGN(const std::uint32_t address, placer.place(tensor, tile, bytes));
      const auto column_start = static_cast<std::uint16_t>(std::uint32_t{inner} * config.inner_block_dimension);
      placements.push_back(BlockPlacement{tensor, tile, address, row, inner, row_start, rows, column_start,
                                          config.inner_block_dimension});
    }
  }
  return {};
}

Result<void> place_right_blocks(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing, BlockPlacer& placer,
                                std::vector<BlockPlacement>& placements) {
  const std::uint64_t tiles = config.tile_count;
  for (std::uint16_t inner = 0; inner < sizing.inner_grid; ++inner) {
    const auto row_start = static_cast<std::uint16_t>(std::uint32_t{inner} * config.inner_block_dimension);
    for (std::uint16_t column = 0; column < sizing.column_grid; ++column) {
      const TensorId tensor{sizing.right_tensor_base + std::uint64_t{inner} * sizing.column_grid + column};
      // Consumers: the compute tiles of the column's output blocks, one per row shard.
      const auto consumer = [&](std::uint64_t row) {
        return static_cast<std::uint16_t>((row * sizing.column_grid + column) % tiles);
      };
      TRELM_TRY_ASSIGN(const std::uint16_t tile, placer.choose_operand_tile(tensor, sizing.row_grid, consumer));
      TRELM_TRY_ASSIGN(const std::uint32_t address, placer.place(tensor, tile, sizing.right_block_bytes));
      const auto column_start = static_cast<std::uint16_t>(std::uint32_t{column} * config.block_dimension);
      placements.push_back(BlockPlacement{tensor, tile, address, inner, column, row_start,
                                          config.inner_block_dimension, column_start, config.block_dimension});
    }
  }
  return {};
}

Result<void> place_output_blocks(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing,
                                 BlockPlacer& placer, std::vector<BlockPlacement>& placements) {
  for (std::uint16_t row = 0; row < sizing.row_grid; ++row) {
    const std::uint16_t rows = sizing.shard_rows(row);
    const std::uint16_t row_start = sizing.shard_row_start(row);
    // Within max_output_bytes, which was checked.
    const std::uint32_t bytes = std::uint32_t{rows} * config.block_dimension * sizing.output_element_bytes;
    for (std::uint16_t column = 0; column < sizing.column_grid; ++column) {
      const std::uint64_t index = std::uint64_t{row} * sizing.column_grid + column;
      // The home follows the compute tile, so that every accumulator travels once.
      const std::uint64_t home = (index + 1) % config.tile_count;
      if (home > UINT16_MAX) {
        return graph_error("GEMM tile index overflow");
      }
      const auto tile = static_cast<std::uint16_t>(home);
      const TensorId tensor{sizing.output_tensor_base + index};
      TRELM_TRY_ASSIGN(const std::uint32_t address, placer.place(tensor, tile, bytes));
      const auto column_start = static_cast<std::uint16_t>(std::uint32_t{column} * config.block_dimension);
      placements.push_back(
          BlockPlacement{tensor, tile, address, row, column, row_start, rows, column_start, config.block_dimension});
    }
  }
  return {};
}

// Every tile's placed data must end inside the window and stay clear of the interleaved scratch
// and of the exchange window, which the phases use on every tile.
Result<void> check_placed_data(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing,
                               const BumpPlacer& data) {
  TRELM_TRY(data.check_limit(config.data_limit, "GEMM resident data"));
  for (const std::uint32_t cursor : data.cursors()) {
    if (byte_ranges_meet(config.data_base, cursor, TRELM21_INTERLEAVED_MEMORY_BASE, sizing.interleaved_scratch_end) ||
        byte_ranges_meet(config.data_base, cursor, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_END)) {
      return memory_error("GEMM operands do not fit their required TRELM21 memory elements");
    }
  }
  return {};
}

Result<BlockedGemmPlan> plan_gemm(const BlockedGemmConfig& config, const GemmPlanAnnotation* annotation) {
  TRELM_TRY_ASSIGN(const BlockedGemmSizing sizing, size_blocked_gemm(config));
  if (annotation != nullptr) {
    // The evacuation chunks, two per output block at most, are the highest numbers of the plan.
    const std::uint64_t tensor_end = sizing.evacuation_tensor_base + 2 * sizing.output_block_count;
    if (!checked_add(annotation->tensor_base, tensor_end)) {
      return graph_error("GEMM tensor ID overflow");
    }
  }

  const std::uint64_t left_blocks = sizing.right_tensor_base;
  const std::uint64_t right_blocks = sizing.output_tensor_base - sizing.right_tensor_base;
  // The homes of every block, then what the phases add.
  std::vector<Allocation> allocations;
  allocations.reserve(left_blocks + right_blocks + sizing.output_block_count +
                      blocked_gemm_phase_allocation_count(config, sizing));

  BlockedGemmPlan plan;
  plan.left.reserve(left_blocks);
  plan.right.reserve(right_blocks);
  plan.output.reserve(sizing.output_block_count);
  BlockPlacer placer(config, allocations);
  TRELM_TRY(place_left_blocks(config, sizing, placer, plan.left));
  TRELM_TRY(place_right_blocks(config, sizing, placer, plan.right));
  TRELM_TRY(place_output_blocks(config, sizing, placer, plan.output));
  TRELM_TRY(check_placed_data(config, sizing, placer.data()));
  // After the window checks of the sizing and placement, whose messages come first: the whole
  // window, not only the placed data, must lie in data memory clear of the exchange window.
  TRELM_TRY(check_data_range(config.data_base, config.data_limit));

  plan.schedule.phases.reserve(sizing.output_waves * (2 * sizing.inner_batches + 2));
  TRELM_TRY(append_blocked_gemm_phases(config, sizing, BlockedGemmBlocks{plan.left, plan.right, plan.output},
                                       plan.schedule.phases, allocations, annotation));
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  plan.schedule.tile_count = config.tile_count;
  if (annotation != nullptr && annotation->tensor_base != 0) {
    shift_gemm_data_tensors(plan, annotation->tensor_base);
  }
  return plan;
}

}  // namespace

void shift_gemm_data_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  // The commands were written with their final numbers, and the caller checked the range it moves.
  const Result<void> shifted = shift_tensors(
      plan.schedule, base, "GEMM",
      [&plan](auto&& visit) {
        for (std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
          for (BlockPlacement& block : *blocks) {
            visit(block.tensor);
          }
        }
      },
      TensorReferences::Data);
  TRELM_ASSERT(shifted.has_value(), "GEMM tensors cannot move {} identifiers up", base);
}

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) { return plan_gemm(config, nullptr); }

Result<BlockedGemmPlan> plan_blocked_gemm_annotated(const BlockedGemmConfig& config,
                                                    const GemmPlanAnnotation& annotation) {
  return plan_gemm(config, &annotation);
}

}  // namespace trelm
