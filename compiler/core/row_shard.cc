/*
 * Prints a row shard's debug form as a named struct, its fields in declaration order.
 */
#include "compiler/core/row_shard.h"

#include "support/debug_format.h"

fmt::format_context::iterator fmt::formatter<trelm::rowwise::RowShardPlacement>::format(
    const trelm::rowwise::RowShardPlacement& shard, fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "RowShardPlacement")
      .field("tile", shard.tile)
      .field("row_start", shard.row_start)
      .field("rows", shard.rows)
      .field("columns", shard.columns)
      .field("tensor", shard.tensor)
      .field("address", shard.address)
      .finish();
}
