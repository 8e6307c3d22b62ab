/*
 * Turns a validated attention configuration into a standalone schedule in three steps.
 * size_attention first resolves the query length, head dimension and block rows into an
 * AttentionSizing; query blocks are sized before key blocks because the automatic key choice reads
 * the query block count. A Placement then bump-allocates per tile: each task's tensors on a tile
 * whose index equals the task's index, then each key/value block on an owner tile chosen with the
 * help of those task tiles. The plan's allocations, key-batch phases and per-tile peak data usage
 * follow, and plan_flash_attention adds a check that each tile's data stays clear of its score
 * buffer.
 */
#include "compiler/attention/flash_attention.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compiler/attention/attention_commands.h"
#include "compiler/attention/attention_sizing.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/memory/bump_placer.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm::attention {
namespace {

// Every data-window placement is aligned to 8 bytes, which is why validate requires an 8-aligned
// data_base.
constexpr std::uint32_t DATA_ALIGNMENT = 8;
// A query sequence needs at least one row per worker; 0 stands for the key sequence length.
constexpr std::uint16_t MINIMUM_QUERY_SEQUENCE_LENGTH = 6;

// The sizing decisions, before anything is placed.
struct AttentionSizing {
  // The resolved query length: the configured one, or the key sequence length when the
  // configuration gives 0.
  std::uint16_t query_sequence_length = 0;
  std::uint16_t head_dimension = 0;
  // head_dimension rounded up to 16; set by size_key_blocks, so it stays 0 until key sizing
  // succeeds.
  std::uint16_t padded_head_dimension = 0;
  // Configured or automatic rows, capped at the query length; the blocks hold the balanced share
  // of the length, e.g. length 10 at 4 rows gives 3 blocks.
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;  // per (batch, head) pair
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;  // per (batch, head) pair
  // key_block_rows rounded up to 16, the row count every key/value block is stored with, e.g. 40
  // rows give 48 columns.
  std::uint16_t key_block_columns = 0;
};

// Resolves query_block_rows and query_blocks, choosing automatically when the configured rows are
// 0; fails unless every task of every (batch, head) pair gets a tile of its own.
Result<void> size_query_blocks(const FlashAttentionConfig& config, AttentionSizing& sizing) {
  // Computed in 64 bits so the product of batch and heads cannot wrap.
  const std::uint64_t head_count = std::uint64_t{config.batch_size} * config.attention_heads;
  std::uint16_t rows = config.query_block_rows;
  if (rows == 0) {
    const auto selected =
        select_query_block_rows(sizing.query_sequence_length, head_count, config.tile_count, TILE_WORKERS);
    if (!selected) {
      return graph_error("attention needs at least {} tiles, one for each batch/head", head_count);
    }
    rows = *selected;
  }
  // Rows beyond the query length are capped: length 10 with 16 configured rows gives one block of
  // 10.
  sizing.query_block_rows = std::min(rows, sizing.query_sequence_length);
  // At most the query length, so it fits 16 bits.
  sizing.query_blocks = static_cast<std::uint16_t>(ceil_div(sizing.query_sequence_length, sizing.query_block_rows));
  // One task per query block per pair, each on its own tile: batch 2, 4 heads and 4 blocks make 32
  // tasks, which 16 tiles cannot hold.
  const std::uint64_t task_count = head_count * sizing.query_blocks;
  if (task_count > config.tile_count) {
    return graph_error("attention needs {} query tasks but only {} tiles are available; increase query_block_rows",
                       task_count, config.tile_count);
  }
  return {};
}

// Resolves the padded head dimension and the key block rows, columns and count; must run after
// size_query_blocks, since the automatic choice reads query_blocks.
Result<void> size_key_blocks(const FlashAttentionConfig& config, AttentionSizing& sizing) {
  // Rounded in 32 bits: a head dimension above 65520 has no 16-bit padded form, and fails below anyway.
  const std::uint32_t padded = round_up_to_16(sizing.head_dimension);
  const std::uint16_t maximum_rows = maximum_key_block_rows(config.sequence_length, padded);
  // 0 means not even one key row fits a transfer at this dimension.
  if (maximum_rows == 0) {
    return graph_error("one attention key row exceeds the exchange limit");
  }
  // One 16-row block fits a transfer, so the padded dimension is at most 512.
  sizing.padded_head_dimension = static_cast<std::uint16_t>(padded);
  std::uint16_t rows = config.key_block_rows;
  if (rows == 0) {
    // The largest task's score block grows with the key columns; the automatic choice keeps it within the
    // interleaved region when any key block can. When none can, placement reports the score block.
    const std::uint16_t largest_task_rows =
        static_cast<std::uint16_t>(ceil_div(sizing.query_sequence_length, sizing.query_blocks));
    const std::uint16_t score_rows = maximum_score_key_rows(largest_task_rows, sizing.padded_head_dimension);
    // When no key block keeps the score block inside the interleaved region, the choice falls back
    // to the transfer limit alone and place_tasks reports the overflow.
    const std::uint16_t automatic_maximum = score_rows == 0 ? maximum_rows : std::min(maximum_rows, score_rows);
    rows = select_key_block_rows(config.sequence_length, automatic_maximum, sizing.padded_head_dimension);
  }
  // Configured rows above the key length are capped to it.
  rows = std::min(rows, config.sequence_length);
  // Catches configured rows beyond what one transfer allows for this dimension.
  if (rows == 0 || rows > maximum_rows) {
    return graph_error("attention key blocks may contain at most {} rows for head dimension {}", maximum_rows,
                       sizing.head_dimension);
  }
  sizing.key_block_rows = rows;
  // The key length in blocks of `rows`, e.g. 100 key rows at 40 give 3 blocks.
  sizing.key_blocks = static_cast<std::uint16_t>(ceil_div(config.sequence_length, rows));
  // At most maximum_rows rounded up, which a transfer bounds far below 2^16.
  sizing.key_block_columns = static_cast<std::uint16_t>(round_up_to_16(rows));
  return {};
}

// Resolves every size before anything is placed, so a failure here leaves no placement.
Result<AttentionSizing> size_attention(const FlashAttentionConfig& config) {
  AttentionSizing sizing;
  sizing.query_sequence_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  // validate has already ensured that the heads divide the hidden size exactly.
  sizing.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  // The FP16 finalization step accepts only even head dimensions, so an odd one is refused before
  // any sizing.
  if (sizing.head_dimension % 2 != 0) {
    return graph_error("FP16 attention finalization requires an even head dimension");
  }
  // Query sizing comes first because key sizing reads query_blocks.
  TRELM_TRY(size_query_blocks(config, sizing));
  TRELM_TRY(size_key_blocks(config, sizing));
  return sizing;
}

// The address of a placement; every step past 32 bits is the one attention allocation overflow.
Result<std::uint32_t> placed_address(std::optional<std::uint32_t> address) {
  if (!address) {
    return memory_error("attention allocation overflow");
  }
  return *address;
}

// Placement state: every tile's data window, filled upward, and the tensor identifiers, handed out from 0.
struct Placement {
  // One upward cursor per tile, starting at data_base; key/value blocks are placed after all
  // tasks, so on a task tile they sit above that task's tensors.
  BumpPlacer data;
  // Identifiers are taken in placement order: five per task, then two per key/value block.
  FreshTensorIds tensors{0, "attention"};

  Result<std::uint32_t> place(std::uint16_t tile, std::uint32_t bytes) {
    return placed_address(data.place(tile, bytes, DATA_ALIGNMENT));
  }
};

// Creates one task per query block of each (batch, head) pair, in batch, head, block order; each
// task's tile is its index, so task i is on tile i, and place_key_values relies on this order to
// find a pair's tasks.
Result<void> place_tasks(const FlashAttentionConfig& config, const AttentionSizing& sizing, Placement& placement,
                         std::vector<AttentionTaskPlacement>& tasks) {
  for (std::uint32_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint32_t head = 0; head < config.attention_heads; ++head) {
      for (std::uint32_t block = 0; block < sizing.query_blocks; ++block) {
        const RowPartition rows = balanced_partition(sizing.query_sequence_length, sizing.query_blocks,
                                                     static_cast<std::uint16_t>(block));
        // Checked before the cast: the 65537th task would need tile 65536, which 16 bits cannot
        // name.
        if (tasks.size() > UINT16_MAX) {
          return graph_error("attention tile index overflow");
        }
        const auto tile = static_cast<std::uint16_t>(tasks.size());
        // Sized from this block's own rows, so tasks of one pair can differ in size when the
        // partition is uneven.
        TRELM_TRY_ASSIGN(const AttentionTaskBytes bytes,
                         attention_task_bytes(rows.rows, sizing.head_dimension, sizing.padded_head_dimension,
                                              sizing.key_block_columns));
        AttentionTaskPlacement task;
        task.batch = static_cast<std::uint16_t>(batch);
        task.head = static_cast<std::uint16_t>(head);
        task.query_row_start = rows.start;
        task.query_rows = rows.rows;
        task.tile = tile;
        TRELM_TRY_ASSIGN(task.query_address, placement.place(tile, bytes.query));
        TRELM_TRY_ASSIGN(task.accumulator_address, placement.place(tile, bytes.accumulator));
        // Scores are not bump-allocated: every task's score block starts at the interleaved base
        // of its own tile, and only its size is checked.
        task.scores_address = TRELM21_INTERLEAVED_MEMORY_BASE;
        if (bytes.scores > TRELM21_INTERLEAVED_MEMORY_LIMIT - TRELM21_INTERLEAVED_MEMORY_BASE) {
          return memory_error("attention score block for tile {} exceeds interleaved SRAM", tile);
        }
        TRELM_TRY_ASSIGN(task.weights_address, placement.place(tile, bytes.weights));
        TRELM_TRY_ASSIGN(task.output_address, placement.place(tile, bytes.output));
        // Identifiers follow the order query, accumulator, scores, weights, output, so a task's
        // five are consecutive.
        TRELM_TRY_ASSIGN(task.query, placement.tensors.take());
        TRELM_TRY_ASSIGN(task.accumulator, placement.tensors.take());
        TRELM_TRY_ASSIGN(task.scores, placement.tensors.take());
        TRELM_TRY_ASSIGN(task.weights, placement.tensors.take());
        TRELM_TRY_ASSIGN(task.output, placement.tensors.take());
        tasks.push_back(task);
      }
    }
  }
  return {};
}

// Creates every pair's key/value blocks, each a key and a value matrix of matrix_size bytes on an
// owner tile; must run after place_tasks, whose tile order it reads.
Result<void> place_key_values(const FlashAttentionConfig& config, const AttentionSizing& sizing,
                              std::uint32_t matrix_size, std::span<const AttentionTaskPlacement> tasks,
                              Placement& placement, std::vector<AttentionKeyValuePlacement>& key_values) {
  for (std::uint32_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint32_t head = 0; head < config.attention_heads; ++head) {
      // Pairs are numbered in the same batch-major order place_tasks used, so a pair's tasks start
      // at pair times query_blocks.
      const std::uint64_t pair = std::uint64_t{batch} * config.attention_heads + head;
      // The pair's tasks, in task order.
      const auto head_tasks = tasks.subspan(pair * sizing.query_blocks, sizing.query_blocks);
      for (std::uint32_t block = 0; block < sizing.key_blocks; ++block) {
        std::uint64_t owner = 0;
        // (pair × key_blocks + block) mod tile_count: 8 tiles, 3 key blocks and pair 2 give tiles
        // 6, 7 and 0.
        if (head_tasks.size() == 1) {
          // The blocks of a single-task head are spread over all tiles.
          owner = (pair * sizing.key_blocks + block) % config.tile_count;
        } else {
          // The blocks of a head go to its own task tiles in turn.
          owner = head_tasks[block % head_tasks.size()].tile;
        }
        if (owner > UINT16_MAX) {
          return graph_error("attention owner tile overflow");
        }
        // The block's row range within the key sequence; its storage is still matrix_size, sized
        // for key_block_columns.
        const RowPartition rows =
            balanced_partition(config.sequence_length, sizing.key_blocks, static_cast<std::uint16_t>(block));
        AttentionKeyValuePlacement key_value;
        key_value.batch = static_cast<std::uint16_t>(batch);
        key_value.head = static_cast<std::uint16_t>(head);
        key_value.key_row_start = rows.start;
        key_value.key_rows = rows.rows;
        key_value.tile = static_cast<std::uint16_t>(owner);
        key_value.matrix_size = matrix_size;
        // Key then value, back to back on the owner tile, each aligned to 8.
        TRELM_TRY_ASSIGN(key_value.key_address, placement.place(key_value.tile, matrix_size));
        TRELM_TRY_ASSIGN(key_value.value_address, placement.place(key_value.tile, matrix_size));
        TRELM_TRY_ASSIGN(key_value.key_tensor, placement.tensors.take());
        TRELM_TRY_ASSIGN(key_value.value_tensor, placement.tensors.take());
        key_values.push_back(key_value);
      }
    }
  }
  return {};
}

// Groups key/value pairs into exchange batches of as many pairs as the window holds, but no more
// than there are key blocks: a window holding 5 pairs with 3 key blocks gives 3; 0 means one pair
// alone does not fit.
Result<AttentionKeyBatching> batch_key_blocks(const AttentionSizing& sizing, std::uint32_t matrix_size) {
  const auto pair_bytes = checked_mul<std::uint32_t>(2, matrix_size);
  if (!pair_bytes) {
    return memory_error("attention K/V pair size overflow");
  }
  const std::uint32_t per_exchange = std::min<std::uint32_t>(EXCHANGE_WINDOW_BYTES / *pair_bytes, sizing.key_blocks);
  if (per_exchange > UINT16_MAX) {
    return graph_error("attention key batch size overflow");
  }
  if (per_exchange == 0) {
    return memory_error("one attention K/V pair exceeds the exchange window");
  }
  return AttentionKeyBatching{sizing.key_blocks, static_cast<std::uint16_t>(per_exchange), *pair_bytes};
}

// Every tensor's Home: tasks first, then key/value blocks. Everything lives for the whole plan except
// the outputs, which only the finalisation phase writes.
Result<void> add_allocations(const FlashAttentionPlan& plan, std::uint64_t final_phase,
                             AllocationStore& allocations) {
  std::vector<Allocation> homes;
  homes.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Recomputed with the same function place_tasks sized with, so each home's size matches its
    // placement.
    TRELM_TRY_ASSIGN(const AttentionTaskBytes bytes,
                     attention_task_bytes(task.query_rows, plan.head_dimension, plan.padded_head_dimension,
                                          plan.key_block_columns));
    homes.push_back(home(task.query, task.tile, task.query_address, bytes.query, 0, final_phase));
    homes.push_back(home(task.accumulator, task.tile, task.accumulator_address, bytes.accumulator, 0, final_phase));
    homes.push_back(home(task.scores, task.tile, task.scores_address, bytes.scores, 0, final_phase));
    homes.push_back(home(task.weights, task.tile, task.weights_address, bytes.weights, 0, final_phase));
    // The output lives only in the last phase, [final_phase − 1, final_phase): with 7 phases,
    // phase 6.
    homes.push_back(home(task.output, task.tile, task.output_address, bytes.output, final_phase - 1, final_phase));
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    homes.push_back(home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, final_phase));
    homes.push_back(home(block.value_tensor, block.tile, block.value_address, block.matrix_size, 0, final_phase));
  }
  allocations.extend(std::move(homes));
  return {};
}

// Half-open ranges meet only when they overlap: [0, 8) and [8, 16) do not.
bool ranges_meet(std::uint64_t start, std::uint64_t end, std::uint64_t other_start, std::uint64_t other_end) {
  return start < other_end && other_start < end;
}

// A standalone plan keeps the addresses the bump cursors gave it, so its data window must stay clear of
// the score buffers fixed in the interleaved region.
Result<void> check_standalone_addresses(const FlashAttentionPlan& plan, const FlashAttentionConfig& config) {
  // peak_sram holds only tiles whose cursor moved past data_base, so each entry is a non-empty
  // range starting at data_base.
  for (const auto& [tile, used] : plan.schedule.peak_sram) {
    const std::uint64_t start = config.data_base;
    const std::uint64_t end = start + used;
    // Only tiles below the task count hold a task and so a score block; the others hold only
    // key/value blocks.
    if (tile < plan.tasks.size()) {
      const AttentionTaskPlacement& task = plan.tasks[tile];
      // place_tasks put task i on tile i, so indexing the tasks by tile finds that tile's task.
      TRELM_ASSERT(task.tile == tile, "task {} of a fresh plan lies on tile {}", tile, task.tile);
      TRELM_TRY_ASSIGN(const std::uint32_t scores_bytes,
                       attention_scratch_bytes(task.query_rows, plan.key_block_columns, plan.padded_head_dimension));
      const std::uint64_t scores_end = std::uint64_t{task.scores_address} + scores_bytes;
      if (ranges_meet(start, end, task.scores_address, scores_end)) {
        return memory_error("attention data [0x{:x}, 0x{:x}) on tile {} meets its score block [0x{:x}, 0x{:x})",
                            start, end, tile, task.scores_address, scores_end);
      }
    }
  }
  return {};
}

}  // namespace

Result<void> validate(const FlashAttentionConfig& config) {
  const bool non_zero = config.batch_size != 0 && config.sequence_length != 0 && config.hidden_size != 0 &&
                        config.attention_heads != 0 && config.tile_count != 0;
  const bool query_length_ok =
      config.query_sequence_length == 0 || config.query_sequence_length >= MINIMUM_QUERY_SEQUENCE_LENGTH;
  // The modulo runs only when non_zero holds, so a zero head count never reaches it.
  const bool integral_heads = non_zero && config.hidden_size % config.attention_heads == 0;
  // data_base below data_limit makes the window non-empty.
  const bool aligned_window = config.data_base < config.data_limit && config.data_base % DATA_ALIGNMENT == 0;
  if (!non_zero || !query_length_ok || !integral_heads || !aligned_window) {
    return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  return {};
}

// Order matters: tasks are placed before key/value blocks because owners come from task tiles, the
// data limit is checked only after all placements, and the key batching fixes the phase count
// before phases are appended.
Result<FlashAttentionPlan> plan_flash_attention_for_relocation(FlashAttentionConfig config) {
  TRELM_TRY(validate(config));
  // Rejects a data window that overlaps the exchange window or passes data memory, before any
  // placement.
  TRELM_TRY(check_data_range(config.data_base, config.data_limit));
  TRELM_TRY_ASSIGN(const AttentionSizing sizing, size_attention(config));

  Placement placement{BumpPlacer(config.tile_count, config.data_base)};
  FlashAttentionPlan plan;
  plan.head_dimension = sizing.head_dimension;
  plan.padded_head_dimension = sizing.padded_head_dimension;
  plan.query_block_rows = sizing.query_block_rows;
  plan.key_block_rows = sizing.key_block_rows;
  plan.key_block_columns = sizing.key_block_columns;
  plan.tasks.reserve(std::size_t{config.batch_size} * config.attention_heads * sizing.query_blocks);
  TRELM_TRY(place_tasks(config, sizing, placement, plan.tasks));
  TRELM_TRY_ASSIGN(const std::uint32_t matrix_size,
                   matrix_storage_bytes(sizing.key_block_columns, sizing.padded_head_dimension));
  plan.key_values.reserve(std::size_t{config.batch_size} * config.attention_heads * sizing.key_blocks);
  TRELM_TRY(place_key_values(config, sizing, matrix_size, plan.tasks, placement, plan.key_values));

  // The only limit check: the bump cursors are compared with data_limit here, after every
  // placement.
  TRELM_TRY(placement.data.check_limit(config.data_limit, "attention data"));
  TRELM_TRY_ASSIGN(const AttentionKeyBatching batching, batch_key_blocks(sizing, matrix_size));
  // Two phases per key batch plus the finalisation phase: 3 batches give 7.
  const std::uint64_t final_phase = 2 * std::uint64_t{batching.key_batches()} + 1;

  plan.schedule.tile_count = config.tile_count;
  TRELM_TRY(add_allocations(plan, final_phase, plan.schedule.allocations));
  append_key_batch_phases(plan, config, batching);
  TRELM_ASSERT(plan.schedule.phases.size() == final_phase, "attention plan has {} phases, expected {}",
               plan.schedule.phases.size(), final_phase);
  const std::span<const std::uint32_t> cursors = placement.data.cursors();
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    // Only the data window counts: the score buffers in the interleaved region are not bump-allocated.
    if (cursors[tile] > config.data_base) {
      // Peak usage is the cursor's distance from data_base, alignment padding included; a tile
      // with nothing placed gets no entry.
      plan.schedule.peak_sram.emplace(static_cast<std::uint16_t>(tile), cursors[tile] - config.data_base);
    }
  }
  return plan;
}

// The relocatable plan plus the check that each tile's data stays clear of its score block, since
// a standalone schedule keeps these addresses.
Result<FlashAttentionPlan> plan_flash_attention(FlashAttentionConfig config) {
  TRELM_TRY_ASSIGN(FlashAttentionPlan plan, plan_flash_attention_for_relocation(config));
  TRELM_TRY(check_standalone_addresses(plan, config));
  return plan;
}

// Bumps a caller's cursor directly, with the same overflow error as Placement::place.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  return placed_address(bump(cursor, size, alignment));
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

}  // namespace trelm::attention
