// The gather of an appended attention's outputs back into FP16 row shards.
//
// After the composition every task's output (one head of a range of query
// rows) still lies on the task's tile. The gather collects, for every query
// row range of every sequence, all heads into one row shard on one tile (A16
// panels, heads side by side), appends the exchange and compute phases that do
// so, ends the per-task outputs and returns the shards for the row-wise
// operators.
//
// A failed call leaves the caller's schedule as it was.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/attention/flash_attention_plan.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"

namespace trelm::attention {

// Gathers into the one Low arena [data_base, data_limit).
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit);

// Gathers into the arenas: one shard per (batch, query row start, query rows), in that order, on distinct
// tiles, each rows × hidden size rounded up to 16 columns × 2 bytes. Reads only the plan's tasks and head
// dimension, which must refer to the schedule's tiles, tensors and addresses. After the arena check, a
// schedule or task naming a tile beyond the tile count is a Graph error, an arena that overlaps the
// exchange window or ends beyond data memory a Memory error, and running out of tensor identifiers the
// Graph error "attention tensor ID overflow". A head of an odd dimension cannot travel (Graph "attention
// output gather requires an even head dimension"). Each task's output must lie where lowering finds its
// tensor: at the start of the one live home (a Home or a backed alias) of the output on the task's tile
// that holds the head's bytes over the phases the gather reads it, on a whole word where it travels;
// otherwise the view check's Graph error names the task's output. A window of heads whose transfers do
// not keep one exchange phase encodable is split over several passes. Errors of ending the task outputs
// pass unchanged. A failed call changes nothing.
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);

}  // namespace trelm::attention
