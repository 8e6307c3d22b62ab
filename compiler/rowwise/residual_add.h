// Row-sharded residual add: adds a source FP16 matrix into a destination
// matrix shard by shard, in place, fetching only the source shards that lie on
// another tile. Appends one exchange phase and one compute phase.
#pragma once

#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"

namespace trelm::rowwise {

// Each destination shard receives the first source shard with its row_start and rows; a source on
// another tile is staged in the destination tile's exchange window, behind the sources staged there
// before it in this call. A shard with no rows or no columns is refused, and so is a destination or
// source shard whose bytes (whole 16-column panels) lie outside every home of its tensor on its tile
// that is live where the add touches them: the destination in the compute phase, a remote source in
// the exchange phase, a colocated one in the compute phase. Returns a copy of the destination list.
// No allocation is added or changed; a failure leaves the schedule unchanged.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(Schedule& schedule,
                                                                          std::span<const RowShardPlacement> destination,
                                                                          std::span<const RowShardPlacement> source);

}  // namespace trelm::rowwise
