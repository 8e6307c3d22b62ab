/*
 * Formats the attention planner's configuration, placements and plan through fmt for debugging,
 * each as a named struct of its fields built with debug_struct. The plan's formatter nests the
 * schedule, task and key/value output, so printing a plan shows every placement it holds.
 */
#include "compiler/attention/flash_attention_plan.h"

#include <fmt/format.h>

// Prints the configuration as given, so automatic block rows and a query length meaning the key
// length appear as 0, not as the resolved values the plan carries.
fmt::format_context::iterator fmt::formatter<trelm::attention::FlashAttentionConfig>::format(
    const trelm::attention::FlashAttentionConfig& config, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "FlashAttentionConfig")
      .field("batch_size", config.batch_size)
      .field("query_sequence_length", config.query_sequence_length)
      .field("sequence_length", config.sequence_length)
      .field("hidden_size", config.hidden_size)
      .field("attention_heads", config.attention_heads)
      .field("query_block_rows", config.query_block_rows)
      .field("key_block_rows", config.key_block_rows)
      .field("tile_count", config.tile_count)
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .finish();
}

// Identifiers are printed before addresses; scores_address is the interleaved base for every task,
// as place_tasks sets it.
fmt::format_context::iterator fmt::formatter<trelm::attention::AttentionTaskPlacement>::format(
    const trelm::attention::AttentionTaskPlacement& task, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "AttentionTaskPlacement")
      .field("batch", task.batch)
      .field("head", task.head)
      .field("query_row_start", task.query_row_start)
      .field("query_rows", task.query_rows)
      .field("tile", task.tile)
      .field("query", task.query)
      .field("accumulator", task.accumulator)
      .field("scores", task.scores)
      .field("weights", task.weights)
      .field("output", task.output)
      .field("query_address", task.query_address)
      .field("accumulator_address", task.accumulator_address)
      .field("scores_address", task.scores_address)
      .field("weights_address", task.weights_address)
      .field("output_address", task.output_address)
      .finish();
}

// matrix_size is the padded storage size, the same for every block of a plan, and can exceed what
// key_rows alone would need.
fmt::format_context::iterator fmt::formatter<trelm::attention::AttentionKeyValuePlacement>::format(
    const trelm::attention::AttentionKeyValuePlacement& block, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "AttentionKeyValuePlacement")
      .field("batch", block.batch)
      .field("head", block.head)
      .field("key_row_start", block.key_row_start)
      .field("key_rows", block.key_rows)
      .field("tile", block.tile)
      .field("key_tensor", block.key_tensor)
      .field("value_tensor", block.value_tensor)
      .field("key_address", block.key_address)
      .field("value_address", block.value_address)
      .field("matrix_size", block.matrix_size)
      .finish();
}

// Prints the resolved sizes, which can differ from the configuration: block rows capped at the
// sequence lengths and key columns padded to 16.
fmt::format_context::iterator fmt::formatter<trelm::attention::FlashAttentionPlan>::format(
    const trelm::attention::FlashAttentionPlan& plan, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "FlashAttentionPlan")
      .field("schedule", plan.schedule)
      .field("tasks", plan.tasks)
      .field("key_values", plan.key_values)
      .field("head_dimension", plan.head_dimension)
      .field("padded_head_dimension", plan.padded_head_dimension)
      .field("query_block_rows", plan.query_block_rows)
      .field("key_block_rows", plan.key_block_rows)
      .field("key_block_columns", plan.key_block_columns)
      .finish();
}
