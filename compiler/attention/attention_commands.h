// The phases and kernel commands of an attention plan: key batches of staged
// key/value transfers, each followed by the scores, softmax, weighted-values
// and merge kernels of every task and key block, then the FP16 conversion of
// every task's accumulator.
//
// The commands fix the attention kernel contract: operation names with their
// size words, shapes, roles, memory ABIs, argument words and descriptive
// metadata. The kernels themselves lie outside the compiler.
#pragma once

#include <cstdint>
#include <string_view>

#include "compiler/attention/flash_attention_plan.h"
#include "compiler/core/kernel.h"

namespace trelm::attention {

// How the key blocks of every (batch, head) pair travel: `key_blocks_per_exchange` key/value pairs
// side by side in the exchange window per key batch.
struct AttentionKeyBatching {
  std::uint16_t key_blocks = 0;  // per (batch, head) pair
  std::uint16_t key_blocks_per_exchange = 0;
  std::uint32_t key_value_pair_bytes = 0;  // twice a block's matrix_size

  // ceil(key_blocks / key_blocks_per_exchange).
  std::uint32_t key_batches() const;

  bool operator==(const AttentionKeyBatching&) const = default;
};

// The metadata of the softmax, weighted-values and merge commands of one task and key block.
CommandMetadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                              const FlashAttentionConfig& config, std::uint16_t head_dimension,
                              std::string_view label);

// Appends to the plan's schedule, for each key batch, its exchange phase and its compute phase, then the
// finalisation compute phase. The plan's tasks and key/value blocks must be complete and in planner
// order: batch, then head, then block.
void append_key_batch_phases(FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                             const AttentionKeyBatching& batching);

}  // namespace trelm::attention
