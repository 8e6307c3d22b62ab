/*
 * Validates a blocked multiply's configuration and derives from it every size, address and count
 * the planner and its phases need. The shape checks come first, then the block grid and balanced
 * row shards, then the byte sizes of left, right and output blocks. From these it lays out the
 * exchange slots, the accumulator and expanded-weight scratch in the interleaved region, and the
 * numbering of every tensor family the plan uses. Each failure returns a graph or memory error,
 * and arithmetic that could wrap goes through checked helpers.
 */
#include "compiler/gemm/blocked_gemm_sizing.h"

#include <algorithm>
#include <optional>

#include "compiler/core/checked_size.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

// The inner extent one kernel step consumes: one 32-byte panel row of the left operand.
std::uint32_t inner_micro_dimension(const GemmDataType& data_type) {
  // Each data type's inner blocks must be a multiple of this granule, and the sizing error message
  // reports it.
  if (std::holds_alternative<GemmDataType::F8F143>(data_type.value)) {
    return 32;
  }
  if (std::holds_alternative<GemmDataType::F32>(data_type.value)) {
    return 8;
  }
  return 16;
}

bool supported_block_dimension(const GemmDataType& data_type, std::uint16_t block_dimension) {
  // F32 accepts only 64-column blocks; every other data type accepts 32, 64 or 128.
  if (std::holds_alternative<GemmDataType::F32>(data_type.value)) {
    return block_dimension == 64;
  }
  return block_dimension == 32 || block_dimension == 64 || block_dimension == 128;
}

bool accepted_shape(const BlockedGemmConfig& config, std::uint32_t micro) {
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0) {
    return false;
  }
  if (!supported_block_dimension(config.data_type, config.block_dimension)) {
    return false;
  }
  // An inner block of 0 is a multiple of the granule but divides nothing.
  if (config.inner_block_dimension % micro != 0 || config.inner_block_dimension == 0) {
    // Past this point, division by the inner block and by the block dimension cannot be by zero.
    return false;
  }
  // The columns and the inner dimension must split into whole blocks, and the data window must
  // have at least one byte.
  return config.columns % config.block_dimension == 0 &&
         config.inner_dimension % config.inner_block_dimension == 0 && config.data_base < config.data_limit;
}

}  // namespace

// Rebuilt from the three stored fields on each call, so shard_rows and shard_row_start agree with
// the sizing's own grid.
BalancedRows BlockedGemmSizing::row_shards() const {
  return BalancedRows{row_grid, base_rows, larger_row_shards};
}

std::uint16_t BlockedGemmSizing::shard_rows(std::uint16_t row) const {
  return row_shards().rows(row);
}

std::uint16_t BlockedGemmSizing::shard_row_start(std::uint16_t row) const {
  return row_shards().start(row);
}

// Each check returns before the values it guards are used, for example tile_count before the wave
// count divides by it.
Result<BlockedGemmSizing> size_blocked_gemm(const BlockedGemmConfig& config) {
  BlockedGemmSizing sizing;
  const GemmDataType& data_type = config.data_type;

  sizing.inner_micro_dimension = inner_micro_dimension(data_type);
  if (!accepted_shape(config, sizing.inner_micro_dimension)) {
    return graph_error("blocked GEMM requires a supported column block and inner blocks divisible by {}",
                       sizing.inner_micro_dimension);
  }
  // One tile would evacuate its accumulators to itself; no row block divides by zero.
  if (config.tile_count < 2) {
    return graph_error("blocked GEMM requires at least 2 tiles, not {}", config.tile_count);
  }
  if (config.row_block_dimension == 0) {
    return graph_error("blocked GEMM requires a row block of at least one row");
  }
  // Only data types with a product scale are checked; others yield no scale and pass.
  if (const std::optional<std::int16_t> product_scale = data_type.product_scale();
      product_scale && (*product_scale < -32 || *product_scale > 31)) {
    return graph_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }

  // These divisions are exact because accepted_shape required divisibility.
  sizing.column_grid = static_cast<std::uint16_t>(config.columns / config.block_dimension);
  sizing.inner_grid = static_cast<std::uint16_t>(config.inner_dimension / config.inner_block_dimension);
  // Splits the rows into shards of near row_block_dimension rows whose sizes differ by at most
  // one, with the larger shards counted separately.
  const BalancedRows row_shards = BalancedRows::in_blocks_of(config.rows, config.row_block_dimension);
  sizing.row_grid = row_shards.parts;
  sizing.base_rows = row_shards.base_rows;
  sizing.larger_row_shards = row_shards.larger_parts;
  // Checks the smallest shard, since the larger ones hold one row more.
  if (sizing.base_rows < GEMM_MINIMUM_SHARD_ROWS) {
    return graph_error("blocked GEMM requires at least {} rows in every balanced row shard", GEMM_MINIMUM_SHARD_ROWS);
  }
  sizing.maximum_rows = row_shards.maximum_rows();

  sizing.output_block_count = std::uint64_t{sizing.row_grid} * sizing.column_grid;
  sizing.input_element_bytes = data_type.input_element_bytes();
  sizing.weight_element_bytes = data_type.weight_element_bytes();
  sizing.output_element_bytes = data_type.output_element_bytes();

  const std::uint32_t inner_block = config.inner_block_dimension;
  const std::uint32_t block = config.block_dimension;
  TRELM_TRY_ASSIGN(sizing.right_block_bytes,
                   checked_bytes({inner_block, block, sizing.weight_element_bytes}, "GEMM block"));
  TRELM_TRY_ASSIGN(sizing.expanded_right_block_bytes,
                   checked_bytes({inner_block, block, sizing.output_element_bytes}, "expanded GEMM block"));
  // Each right block must cross the exchange in a single transfer.
  if (sizing.right_block_bytes > MAX_TRANSFER_BYTES) {
    return graph_error("{}-byte GEMM blocks exceed one exchange transfer", sizing.right_block_bytes);
  }

  TRELM_TRY_ASSIGN(sizing.max_left_bytes,
                   checked_bytes({sizing.maximum_rows, inner_block, sizing.input_element_bytes}, "GEMM left block"));
  TRELM_TRY_ASSIGN(sizing.max_output_bytes,
                   checked_bytes({sizing.maximum_rows, block, sizing.output_element_bytes}, "GEMM output block"));
  // One exchange slot holds the largest left block and a right block, rounded up to 32 bytes: 1000
  // and 4096 bytes give 5096, aligned to 5120.
  const std::optional<std::uint32_t> operand_pair_bytes = checked_add(sizing.max_left_bytes, sizing.right_block_bytes);
  const std::optional<std::uint32_t> exchange_slot_bytes =
      operand_pair_bytes ? checked_align_up<std::uint32_t>(*operand_pair_bytes, 32) : std::nullopt;
  if (!exchange_slot_bytes) {
    return memory_error("GEMM exchange slot overflow");
  }
  sizing.exchange_slot_bytes = *exchange_slot_bytes;
  // As many slots as fit the exchange window, but never more than there are inner blocks.
  const std::uint32_t inner_batch_size =
      std::min<std::uint32_t>(EXCHANGE_WINDOW_BYTES / sizing.exchange_slot_bytes, sizing.inner_grid);
  if (inner_batch_size > UINT16_MAX) {
    return graph_error("GEMM inner batch size overflow");
  }
  sizing.inner_batch_size = static_cast<std::uint16_t>(inner_batch_size);
  // The dereference is sound because a missing sum already returned above; the per-tile check uses
  // the unaligned pair size.
  const std::optional<std::uint32_t> tile_data_end = checked_add(config.data_base, *operand_pair_bytes);
  if (!tile_data_end) {
    return memory_error("GEMM per-tile data address overflow");
  }
  sizing.tile_data_end = *tile_data_end;
  // Accumulators for the largest output block start at the base of the interleaved region.
  sizing.output_address = TRELM21_INTERLEAVED_MEMORY_BASE;
  const std::optional<std::uint32_t> output_end = checked_add(sizing.output_address, sizing.max_output_bytes);
  if (!output_end) {
    return memory_error("GEMM output address overflow");
  }
  sizing.output_end = *output_end;
  // The expanded weight block, when there is one, follows the accumulators at the next 32-byte
  // boundary.
  const std::optional<std::uint32_t> expanded_right_address = checked_align_up<std::uint32_t>(sizing.output_end, 32);
  if (!expanded_right_address) {
    return memory_error("GEMM output address overflow");
  }
  sizing.expanded_right_address = *expanded_right_address;

  // A zero batch means one slot exceeds the exchange window; inner_batches below divides by this
  // value.
  if (sizing.inner_batch_size == 0) {
    return memory_error("one GEMM operand pair and its scratch do not fit on a tile");
  }

  // Without weight expansion the scratch ends with the accumulators.
  sizing.interleaved_scratch_end = sizing.output_end;
  if (data_type.expands_weights()) {
    const std::optional<std::uint32_t> scratch_end =
        checked_add(sizing.expanded_right_address, sizing.expanded_right_block_bytes);
    if (!scratch_end) {
      return memory_error("expanded GEMM scratch overflow");
    }
    sizing.interleaved_scratch_end = *scratch_end;
  }

  // The data window may lie below or above the interleaved region, never on its scratch (the
  // expanded weight block included).
  if (config.data_base % 32 != 0 || sizing.tile_data_end > config.data_limit ||
      sizing.interleaved_scratch_end > TRELM21_INTERLEAVED_MEMORY_LIMIT ||
      byte_ranges_meet(config.data_base, sizing.tile_data_end, TRELM21_INTERLEAVED_MEMORY_BASE,
                  sizing.interleaved_scratch_end)) {
    return memory_error("GEMM operands do not fit their required TRELM21 memory elements");
  }

  // Within a slot the left block comes first and the right block follows it.
  sizing.left_exchange_address = EXCHANGE_WINDOW_BASE;
  sizing.right_exchange_address = EXCHANGE_WINDOW_BASE + sizing.max_left_bytes;  // within the window: batch > 0

  // Ceiling divisions: 10 output blocks on 4 tiles give 3 waves, and 7 inner blocks in batches of
  // 3 give 3 batches.
  sizing.output_waves = (sizing.output_block_count + config.tile_count - 1) / config.tile_count;
  sizing.inner_batches = (std::uint64_t{sizing.inner_grid} + sizing.inner_batch_size - 1) / sizing.inner_batch_size;

  const std::uint64_t left_blocks = std::uint64_t{sizing.row_grid} * sizing.inner_grid;
  const std::uint64_t right_blocks = std::uint64_t{sizing.inner_grid} * sizing.column_grid;
  // Tensor numbers run in consecutive families: left, right, output, scratch, expanded right, then
  // evacuation. With 2 row shards, 3 inner blocks and 4 columns, left is 0 to 5, right 6 to 17,
  // output 18 to 25, scratch 26 to 33, expanded 34 to 41, and evacuation starts at 42.
  sizing.right_tensor_base = left_blocks;
  sizing.output_tensor_base = left_blocks + right_blocks;
  sizing.scratch_tensor_base = sizing.output_tensor_base + sizing.output_block_count;
  sizing.expanded_right_tensor_base = sizing.scratch_tensor_base + sizing.output_block_count;
  sizing.evacuation_tensor_base = sizing.expanded_right_tensor_base + sizing.output_block_count;
  return sizing;
}

}  // namespace trelm
