// Row-sharded residual add: adds a source FP16 matrix into a destination
// matrix shard by shard, in place, fetching only the source shards that lie on
// another tile. Appends pairs of an exchange and a compute phase: one pair,
// unless the remote sources are too many for one exchange phase to encode.
#pragma once

#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"

namespace trelm::rowwise {

// Each destination shard receives the first source shard with its row_start and rows. A source on
// another tile is sent in the first pass whose exchange phase still encodes with it (pass 0 for every
// call whose sends fit one phase) and staged in the destination tile's exchange window behind the
// sources staged there before it in that pass; a colocated source is added in pass 0. Every pass is an
// exchange phase and the compute phase that adds the shards whose sources it brought.
//
// The kernel and the transfer name the caller's tensors, which lowering finds at their one live home
// on the tile. So, besides its own checks, the call refuses with a Graph error: a shard with no rows
// or no columns; a destination or source shard (whole 16-column panels) that does not start at, and
// fit inside, the one live home of its tensor on its tile where the add touches it (the destination in
// its compute phase, a remote source in its exchange phase, a colocated one in its compute phase); a
// remote source that does not start on a whole word; two destination shards of one tensor on one tile,
// which would both be added at that home; one tensor sent to one tile twice in one exchange phase; and
// a tensor staged on a tile where an add of the same pass also reads it in place, since the staged
// copy would be read instead. Returns a copy of the destination list. No allocation is
// added or changed; a failure leaves the schedule unchanged.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(Schedule& schedule,
                                                                          std::span<const RowShardPlacement> destination,
                                                                          std::span<const RowShardPlacement> source);

}  // namespace trelm::rowwise
