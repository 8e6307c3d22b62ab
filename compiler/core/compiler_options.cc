/*
 * Formats CompilerOptions as a named debug struct listing the tile count, the two exchange bounds
 * and the data arenas, in that order.
 */
#include "compiler/core/compiler_options.h"

#include "support/debug_format.h"

fmt::format_context::iterator fmt::formatter<trelm::CompilerOptions>::format(const trelm::CompilerOptions& options,
                                                                            fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "CompilerOptions")
      .field("tile_count", options.tile_count)
      .field("exchange_base", options.exchange_base)
      .field("exchange_limit", options.exchange_limit)
      .field("data_arenas", options.data_arenas)
      .finish();
}
