/*
 * Sizes the buffers of one attention task with overflow-checked byte counts, and picks block
 * shapes within the tile, transfer, score-region and exchange-window limits. Key/value blocks are
 * stored in whole 16-row steps, and every size, bound and cost here uses that.
 * select_query_block_rows splits a sequence so that one task per head and query block fits the
 * tile count. The maximum_* functions give upper bounds on block rows or key columns.
 * select_key_block_rows walks the rows up to a given maximum and keeps the choice that
 * key_block_schedule_cost rates lowest.
 */
#include "compiler/attention/attention_sizing.h"

#include <algorithm>
#include <tuple>

#include "compiler/core/checked_size.h"
#include "compiler/core/memory_map.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm::attention {
namespace {

constexpr std::uint64_t FP16_BYTES = 2;
constexpr std::uint64_t FP32_BYTES = 4;
// Per-row softmax statistics that the accumulator and the weights carry beside their rows.
constexpr std::uint64_t ROW_STATISTICS_BYTES = 8;

}  // namespace

Result<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows, std::uint32_t padded_dimension) {
  return checked_bytes({storage_rows, padded_dimension, FP16_BYTES}, "attention matrix");
}

// A 17-row block is stored as 32 rows: at a padded dimension of 64 that is 32 × 64 × 2 = 4096
// bytes.
Result<std::uint32_t> key_value_block_bytes(std::uint16_t rows, std::uint32_t padded_dimension) {
  return matrix_storage_bytes(round_up_to_16(rows), padded_dimension);
}

Result<std::uint32_t> attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                              std::uint16_t padded_head_dimension) {
  // One buffer serves both widths: 8 query rows, 32 key columns and a padded head dimension of 64
  // give 8 × 64 × 2 = 1024 bytes.
  const std::uint64_t columns = std::max(key_block_columns, padded_head_dimension);
  return checked_bytes({query_rows, columns, FP16_BYTES}, "attention score");
}

Result<AttentionTaskBytes> attention_task_bytes(std::uint16_t query_rows, std::uint16_t head_dimension,
                                                std::uint16_t padded_head_dimension,
                                                std::uint16_t key_block_columns) {
  AttentionTaskBytes sizes;
  TRELM_TRY_ASSIGN(sizes.query, checked_bytes({query_rows, padded_head_dimension, FP16_BYTES}, "attention query"));
  // FP32 values over the unpadded head dimension, plus row statistics: 8 rows at dimension 64 need
  // 8 × (256 + 8) = 2112 bytes.
  TRELM_TRY_ASSIGN(sizes.accumulator, checked_bytes({query_rows, head_dimension * FP32_BYTES + ROW_STATISTICS_BYTES},
                                                    "attention accumulator"));
  TRELM_TRY_ASSIGN(sizes.scores, attention_scratch_bytes(query_rows, key_block_columns, padded_head_dimension));
  TRELM_TRY_ASSIGN(sizes.weights, checked_bytes({query_rows, key_block_columns * FP16_BYTES + ROW_STATISTICS_BYTES},
                                                "attention weights"));
  TRELM_TRY_ASSIGN(sizes.output, checked_bytes({query_rows, head_dimension, FP16_BYTES}, "attention output"));
  return sizes;
}

std::optional<std::uint16_t> select_query_block_rows(std::uint16_t length, std::uint64_t head_count,
                                                     std::uint16_t tile_count, std::uint16_t worker_count) {
  TRELM_ASSERT(worker_count != 0, "query blocking for zero workers");
  // (rows per worker, uneven, blocks); the smallest wins, the first of equals.
  std::optional<std::tuple<std::uint64_t, bool, std::uint64_t>> best;
  // Each candidate block size gives a block count, and one task per head per block must fit the
  // tiles. saturating_mul keeps a huge head count from wrapping past that test. A zero length, or
  // too many heads, leaves no candidate.
  for (std::uint64_t requested = 1; requested <= length; ++requested) {
    const std::uint64_t blocks = ceil_div(length, requested);
    if (saturating_mul(head_count, blocks) > tile_count) {
      continue;
    }
    // The size used is ceil(length / blocks). For length 17, 4 heads, 32 tiles and 6 workers, 9 or
    // more blocks are skipped and 3 to 6 blocks all give (1, uneven, blocks), so 3 blocks win and
    // 6 rows are returned.
    const std::tuple key{ceil_div(ceil_div(length, blocks), worker_count), length % blocks != 0, blocks};
    if (!best || key < *best) {
      best = key;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  // At most the length, so it fits 16 bits.
  return static_cast<std::uint16_t>(ceil_div(length, std::get<2>(*best)));
}

std::uint16_t maximum_key_block_rows(std::uint16_t sequence_length, std::uint32_t padded_dimension) {
  // Block bytes grow with the rows, so the scan stops at the first count that does not fit.
  std::uint16_t maximum = 0;
  // Returns 0 when even one row's 16-row storage exceeds MAX_TRANSFER_BYTES, or when the length is
  // 0.
  for (std::uint32_t rows = 1; rows <= sequence_length; ++rows) {
    const std::uint64_t bytes = std::uint64_t{round_up_to_16(rows)} * padded_dimension * FP16_BYTES;
    if (bytes > MAX_TRANSFER_BYTES) {
      break;
    }
    maximum = static_cast<std::uint16_t>(rows);
  }
  return maximum;
}

std::uint16_t maximum_score_key_rows(std::uint16_t query_rows, std::uint16_t padded_head_dimension) {
  constexpr std::uint64_t score_region = TRELM21_INTERLEAVED_MEMORY_LIMIT - TRELM21_INTERLEAVED_MEMORY_BASE;
  if (query_rows == 0) {
    return UINT16_MAX;
  }
  // The whole 16-column steps of key block columns that fit, then the rows they hold.
  const std::uint64_t columns = score_region / (std::uint64_t{query_rows} * FP16_BYTES) / 16 * 16;
  if (columns < std::max<std::uint64_t>(16, padded_head_dimension)) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(columns, UINT16_MAX));
}

KeyBlockCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                     std::uint16_t padded_dimension) {
  TRELM_ASSERT(sequence_length != 0 && rows != 0 && padded_dimension != 0,
               "key block cost of {} rows over {} with dimension {}", rows, sequence_length, padded_dimension);
  const std::uint64_t blocks = ceil_div(sequence_length, rows);
  const std::uint64_t storage_rows = round_up_to_16(rows);
  const std::uint64_t pair_bytes = 2 * storage_rows * padded_dimension * FP16_BYTES;
  const std::uint64_t blocks_per_exchange = std::min<std::uint64_t>(EXCHANGE_WINDOW_BYTES / pair_bytes, blocks);
  TRELM_ASSERT(blocks_per_exchange != 0, "a {}-byte key/value pair costed beyond the exchange window", pair_bytes);
  const std::uint64_t exchange_batches = ceil_div(blocks, blocks_per_exchange);
  // Each block costs its storage rows, and each block and each exchange batch adds 16 more. For 17
  // rows in blocks of 8, there are 3 blocks of 16 storage rows; if the window takes all three, the
  // cost is 3 × 16 + (3 + 1) × 16 = 112. One 17-row block, if it fits, costs 32 + 2 × 16 = 64.
  const std::uint64_t cost = blocks * storage_rows + (blocks + exchange_batches) * 16;
  // A pair within the window has at most 2048 storage rows per 16 columns, so the cost fits 32 bits.
  TRELM_ASSERT(cost <= UINT32_MAX, "key block cost {} beyond 32 bits", cost);
  return KeyBlockCost{static_cast<std::uint32_t>(cost), static_cast<std::uint16_t>(blocks), rows};
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                    std::uint16_t padded_dimension) {
  std::optional<KeyBlockCost> best;
  // Rows whose K and V pair overflows the window are skipped, since the cost asserts the pair
  // fits. A later candidate replaces the best only when strictly lower, so on a tie the earlier,
  // smaller one stays.
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t pair_bytes = 2 * std::uint64_t{round_up_to_16(rows)} * padded_dimension * FP16_BYTES;
    if (pair_bytes > EXCHANGE_WINDOW_BYTES) {
      continue;
    }
    const KeyBlockCost cost =
        key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows), padded_dimension);
    if (!best || cost < *best) {
      best = cost;
    }
  }
  // Fires when maximum_rows is 0, or when even one row's pair exceeds the window.
  TRELM_ASSERT(best.has_value(), "no key block of at most {} rows fits the exchange window", maximum_rows);
  return best->rows;
}

}  // namespace trelm::attention
