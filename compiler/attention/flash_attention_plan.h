// The attention planner's configuration and plan records.
//
// A plan is the standalone schedule of one multi-head attention together with
// the placement of every query task and every key/value block. Composition,
// tile balancing, relocation and the output gather rewrite its tiles,
// addresses and tensor identifiers, so every field is part of their contract.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "support/debug_format.h"

namespace trelm::attention {

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;             // sequences
  std::uint16_t query_sequence_length = 0;  // query rows per sequence; 0 = sequence_length
  std::uint16_t sequence_length = 0;        // key and value rows per sequence
  std::uint16_t hidden_size = 0;            // all heads together
  std::uint16_t attention_heads = 0;        // divides hidden_size
  std::uint16_t query_block_rows = 0;       // requested query rows per task; 0 = automatic
  std::uint16_t key_block_rows = 0;         // requested key rows per key block; 0 = automatic
  std::uint16_t tile_count = 0;             // the schedule's tile count
  std::uint32_t data_base = 0;              // first byte of every tile's data window; a multiple of 8
  std::uint32_t data_limit = 0;             // end (exclusive) of the data window

  bool operator==(const FlashAttentionConfig&) const = default;
};

// One query task: a block of query rows of one (batch, head) pair, on a tile of its own.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;  // within the sequence, not flattened over the batch
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;  // in a fresh plan the task's index in the task list
  TensorId query;
  TensorId accumulator;
  TensorId scores;  // lies in the interleaved region
  TensorId weights;
  TensorId output;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block and its value block, both on their owner tile.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;  // within the sequence
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;  // bytes of each of the two blocks; equal for every block of a plan

  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           // batch, then head, then query block
  std::vector<AttentionKeyValuePlacement> key_values;  // batch, then head, then key block
  std::uint16_t head_dimension = 0;                    // hidden_size / attention_heads
  std::uint16_t padded_head_dimension = 0;             // head_dimension rounded up to 16
  std::uint16_t query_block_rows = 0;                  // effective, after the automatic choice and the clamp
  std::uint16_t key_block_rows = 0;                    // effective, after the automatic choice and the clamp
  std::uint16_t key_block_columns = 0;                 // key_block_rows rounded up to 16

  bool operator==(const FlashAttentionPlan&) const = default;
};

}  // namespace trelm::attention

template <>
struct fmt::formatter<trelm::attention::FlashAttentionConfig> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::attention::FlashAttentionConfig& config,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::attention::AttentionTaskPlacement> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::attention::AttentionTaskPlacement& task,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::attention::AttentionKeyValuePlacement> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::attention::AttentionKeyValuePlacement& block,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::attention::FlashAttentionPlan> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::attention::FlashAttentionPlan& plan,
                                       fmt::format_context& context) const;
};
