// Self-checks of the attention planner: query and key blocking, block sizes
// within one transfer, owner spreading, partitions, the kernel contract, and
// plans that lower to tile programs.
#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "compiler/attention/flash_attention.h"
#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "attention::tests"

namespace trelm::attention::tests {
namespace {

// 16 heads on 1472 tiles with the data window [0xa0000, 0xe8000).
FlashAttentionConfig config_with(std::uint16_t batch_size, std::uint16_t query_sequence_length,
                                 std::uint16_t sequence_length, std::uint16_t hidden_size,
                                 std::uint16_t query_block_rows, std::uint16_t key_block_rows) {
  // The initialiser is positional, so the arguments follow the field order of
  // FlashAttentionConfig. The self-checks pass 0 as the query length where it takes the key
  // sequence length, and 0 block rows where the planner chooses the blocking.
  return FlashAttentionConfig{batch_size,       query_sequence_length, sequence_length, hidden_size, 16,
                              query_block_rows, key_block_rows,        1472,            0xa0000,     0xe8000};
}

// A linear scan that returns the first allocation of the tensor on the tile, or null when there is
// none. The pointer refers into the schedule and stays valid only while its allocation list is
// unchanged.
const Allocation* allocation_of(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile) {
      return &allocation;
    }
  }
  return nullptr;
}

// Parses the metadata value as an unsigned decimal. A missing key fails the check, and std::stoull
// throws on text that is not a number.
std::uint64_t metadata_number(const KernelCommand& command, const char* key) {
  const auto entry = command.metadata.find(key);
  CHECK(entry != command.metadata.end(), "command {} has no metadata entry {}", command.specialization->operation,
        key);
  return std::stoull(std::string(entry->second));
}

}  // namespace

// A sequence length of 128 in query blocks of 16 gives 8 tasks per (batch, head) pair, so batch 5
// expects 5 × 16 × 8 = 640 tasks. Hidden size 768 gives a head dimension of 48. Summing rows per
// pair proves that the query and key partitions each cover all 128 rows.
TRELM_SELF_CHECK(attention_plan_shards_queries_and_bounds_exchange_blocks) {
  const exchange::Topology topology = exchange::Topology::k840();
  for (const std::uint16_t hidden : {std::uint16_t{768}, std::uint16_t{1024}, std::uint16_t{1152}}) {
    for (const std::uint16_t batch : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{5}}) {
      const FlashAttentionPlan plan = UNWRAP(plan_flash_attention(config_with(batch, 0, 128, hidden, 16, 0)));
      CHECK_EQ(plan.head_dimension, hidden / 16);
      CHECK_EQ(plan.tasks.size(), std::size_t{batch} * 16 * 8);
      for (const AttentionKeyValuePlacement& block : plan.key_values) {
        CHECK_LE(block.matrix_size, MAX_TRANSFER_BYTES);
      }
      std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint64_t> query_rows;
      std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint64_t> key_rows;
      for (const AttentionTaskPlacement& task : plan.tasks) {
        query_rows[{task.batch, task.head}] += task.query_rows;
      }
      for (const AttentionKeyValuePlacement& block : plan.key_values) {
        key_rows[{block.batch, block.head}] += block.key_rows;
      }
      CHECK_EQ(query_rows.size(), std::size_t{batch} * 16);
      CHECK_EQ(key_rows.size(), std::size_t{batch} * 16);
      for (const auto& [pair, rows] : query_rows) {
        CHECK_EQ(rows, 128U);
      }
      for (const auto& [pair, rows] : key_rows) {
        CHECK_EQ(rows, 128U);
      }
      // UNWRAP fails the check if the plan's schedule does not lower to tile programs on the
      // topology; the lowered programs are discarded.
      UNWRAP(lower_tile_programs(plan.schedule, topology));
    }
  }
}

// 8 batches × 16 heads make 128 pairs. With 22 rows, a 256-row sequence needs 12 query blocks, and
// 128 × 12 = 1536 tasks would exceed the 1472 tiles, so automatic blocking must pick at least 23
// rows.
TRELM_SELF_CHECK(automatic_query_blocking_never_oversubscribes_tiles) {
  const FlashAttentionPlan plan = UNWRAP(plan_flash_attention(config_with(8, 0, 256, 1024, 0, 0)));
  CHECK_LE(plan.tasks.size(), 1472U);
  CHECK_GE(plan.query_block_rows, 23U);
}

// A 1024-row sequence in key blocks of 92 rows gives 12 blocks per head. The first check requires
// some key/value pair to exceed one transfer when taken together, which is why a block's key and
// value travel as separate transfers.
TRELM_SELF_CHECK(long_sequence_splits_large_key_value_transfers) {
  const FlashAttentionPlan plan = UNWRAP(plan_flash_attention(config_with(1, 0, 1024, 1152, 0, 92)));
  CHECK(std::ranges::any_of(plan.key_values,
                            [](const AttentionKeyValuePlacement& block) {
                              return std::uint64_t{block.matrix_size} * 2 > MAX_TRANSFER_BYTES;
                            }),
        "no key/value pair is larger than one transfer");
  // Comparing the count of distinct owner tiles with the blocks per head shows that no tile owns
  // two blocks of the same head.
  std::map<std::uint16_t, std::set<std::uint16_t>> owners_by_head;
  std::map<std::uint16_t, std::size_t> blocks_by_head;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    owners_by_head[block.head].insert(block.tile);
    ++blocks_by_head[block.head];
  }
  for (const auto& [head, owners] : owners_by_head) {
    CHECK_EQ(owners.size(), blocks_by_head[head]);
  }
}

// Twelve query rows in blocks of 12 leave one task per head, hence 16 tasks, while each head's
// blocks must still cover all 729 key rows.
TRELM_SELF_CHECK(short_queries_attend_to_a_long_key_value_sequence) {
  const FlashAttentionPlan plan = UNWRAP(plan_flash_attention(config_with(1, 12, 729, 1152, 12, 13)));
  CHECK_EQ(plan.tasks.size(), 16U);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    CHECK_EQ(task.query_rows, 12U);
    const Allocation* scores = allocation_of(plan.schedule, task.scores, task.tile);
    CHECK(scores != nullptr, "task on tile {} has no score allocation", task.tile);
    // The score buffer first holds the QK result (query rows × key block columns) and is then
    // overwritten by the PV result (query rows × padded head dimension). Both are FP16, so the
    // buffer must fit the larger.
    const std::uint64_t qk_bytes = std::uint64_t{task.query_rows} * plan.key_block_columns * 2;
    const std::uint64_t pv_bytes = std::uint64_t{task.query_rows} * plan.padded_head_dimension * 2;
    CHECK_GE(scores->size, std::max(qk_bytes, pv_bytes));
  }
  std::map<std::uint16_t, std::uint64_t> key_rows_by_head;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    key_rows_by_head[block.head] += block.key_rows;
  }
  CHECK_EQ(key_rows_by_head.size(), 16U);
  for (const auto& [head, rows] : key_rows_by_head) {
    CHECK_EQ(rows, 729U);
  }
}

// 729 rows in blocks of 48 need 16 blocks. The balanced partition of 729 over 16 gives 9 blocks of
// 46 rows and 7 of 45, for both queries and keys.
TRELM_SELF_CHECK(uneven_partitions_select_specializations_from_planned_shapes) {
  const FlashAttentionPlan plan = UNWRAP(plan_flash_attention(config_with(1, 729, 729, 1152, 48, 48)));
  std::set<std::uint16_t> query_rows;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    query_rows.insert(task.query_rows);
  }
  std::set<std::uint16_t> key_rows;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    key_rows.insert(block.key_rows);
  }
  CHECK_EQ(query_rows, (std::set<std::uint16_t>{45, 46}));
  CHECK_EQ(key_rows, (std::set<std::uint16_t>{45, 46}));
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      const std::string& operation = command->specialization->operation;
      if (!operation.starts_with("attention_softmax_")) {
        continue;
      }
      // A softmax command is named large for an operand exactly when that operand's rows equal the
      // largest planned rows, 46 here, and small otherwise.
      CHECK_EQ(operation.find("large_query") != std::string::npos, metadata_number(*command, "query_rows") == 46);
      CHECK_EQ(operation.find("large_key") != std::string::npos, metadata_number(*command, "key_rows") == 46);
    }
  }
}

// QK kernels have the shape rows × padded head dimension × key block columns, and PV kernels rows
// × key block columns × padded head dimension. In both, the declared ABI is output rows × columns,
// left rows × inner and right inner × columns FP16 bytes, with a 16-byte left tail.
TRELM_SELF_CHECK(attention_matrix_kernels_declare_their_pace_memory_abi) {
  const FlashAttentionPlan plan = UNWRAP(plan_flash_attention(config_with(2, 48, 96, 1152, 24, 32)));
  std::size_t matrix_commands = 0;
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      const SpecializationKey& key = *command->specialization;
      if (!key.operation.starts_with("attention_qk_") && !key.operation.starts_with("attention_pv_")) {
        continue;
      }
      CHECK(key.shape.size() == 3, "attention matrix kernel has no matrix shape");
      const std::uint64_t rows = key.shape[0];
      const std::uint64_t inner = key.shape[1];
      const std::uint64_t columns = key.shape[2];
      CHECK_EQ(key.abi, KernelAbi::pace_with_left_access_tail(static_cast<std::uint32_t>(rows * columns * 2),
                                                              static_cast<std::uint32_t>(rows * inner * 2),
                                                              static_cast<std::uint32_t>(inner * columns * 2), 16,
                                                              false));
      ++matrix_commands;
    }
  }
  // Guards against the loop passing vacuously when no QK or PV command was found.
  CHECK_GT(matrix_commands, 0U);
}

}  // namespace trelm::attention::tests
