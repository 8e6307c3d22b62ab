/*
 * Provides fmt formatters for the two planner records, each written through debug_struct as a
 * named struct whose fields appear in their declaration order, so logs and failure messages show a
 * whole configuration or block placement with every field labelled.
 */
#include "compiler/gemm/blocked_gemm_config.h"

#include <fmt/format.h>

// Lists all eleven configuration fields, the data type and the profile flag included, so two
// printed configurations that differ can be told apart field by field.
fmt::format_context::iterator fmt::formatter<trelm::BlockedGemmConfig>::format(
    const trelm::BlockedGemmConfig& config, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "BlockedGemmConfig")
      .field("rows", config.rows)
      .field("inner_dimension", config.inner_dimension)
      .field("columns", config.columns)
      .field("block_dimension", config.block_dimension)
      .field("inner_block_dimension", config.inner_block_dimension)
      .field("row_block_dimension", config.row_block_dimension)
      .field("tile_count", config.tile_count)
      .field("data_base", config.data_base)
      .field("data_limit", config.data_limit)
      .field("data_type", config.data_type)
      .field("retain_profile_metadata", config.retain_profile_metadata)
      .finish();
}

// Prints both grid coordinates and the element ranges, so a block's place in the matrix can be
// read without the sizing.
fmt::format_context::iterator fmt::formatter<trelm::BlockPlacement>::format(const trelm::BlockPlacement& block,
                                                                           fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "BlockPlacement")
      .field("tensor", block.tensor)
      .field("tile", block.tile)
      .field("address", block.address)
      .field("block_row", block.block_row)
      .field("block_column", block.block_column)
      .field("row_start", block.row_start)
      .field("rows", block.rows)
      .field("column_start", block.column_start)
      .field("columns", block.columns)
      .finish();
}
