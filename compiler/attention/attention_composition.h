// Attention composed into a caller's schedule from query, key and value row
// shards.
//
// The composition plans the attention on its own, balances its logical tiles
// onto the caller's physical tiles (retrying with fewer query blocks under
// automatic blocking), renumbers its tensors after the caller's, packs every
// head's columns out of the row shards into the plan's query, key and value
// blocks, ends the source shards after their packing, relocates the plan into
// free caller memory and appends it. The task outputs stay live for the output
// gather.
//
// A failed call may leave in the caller's schedule the source shards' changed
// ends and the pack phases and strip aliases appended before the error.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "compiler/attention/flash_attention_plan.h"
#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"

namespace trelm::attention {

// The end that source shards carry while the attention is planned, balanced and packed: they stay live
// through every phase the schedule can have, yet an occupancy query over [this value, forever) sees
// everything that stays live after the attention except them.
inline constexpr std::uint64_t PROVISIONAL_PACK_END = LIVE_FOREVER - 1;

// What one pack pass fills.
enum class AttentionPackKind : std::uint8_t { Query = 0, Key = 1, Value = 2 };

// One list of source shards and the phase at which they end.
struct AttentionSourceEnd {
  std::span<const rowwise::RowShardPlacement> shards;
  std::uint64_t live_until = 0;
};

// Appends attention over the shards to the schedule, placing in the one Low arena
// [config.data_base, config.data_limit). Query shards hold the rows of the flattened query matrix
// (batch × query length + row), key and value shards those of the flattened key and value matrices, all
// with hidden_size columns, in any order. Returns the plan with the caller's tiles, tensors and addresses.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const rowwise::RowShardPlacement> query,
                                                               std::span<const rowwise::RowShardPlacement> key,
                                                               std::span<const rowwise::RowShardPlacement> value,
                                                               const FlashAttentionConfig& config);

// The same over explicit arenas. The shard lists must tile their matrices' rows exactly and lie on the
// schedule's tiles, the caller's schedule must pass check_caller_schedule, and the data window and the
// arenas must lie in data memory clear of the exchange window; all this is checked before anything
// changes. After a later error the schedule keeps what was appended.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key, std::span<const rowwise::RowShardPlacement> value,
    const FlashAttentionConfig& config, std::span<const MemoryArena> arenas);

// Ends the Home and HomeAlias allocations of every source tensor that are still open (live at the
// schedule's phase count) at its phase; a tensor in several lists ends at the latest. Ended allocations
// stay ended. Graph errors for a tensor without a home or one not live before its end; tensors are
// handled in ascending order and those before a failing one keep their new ends.
Result<void> end_attention_source_lifetimes(Schedule& schedule, const std::array<AttentionSourceEnd, 3>& sources);

// Adds `base` to every tensor identifier of the plan (tasks, blocks, allocations and alias sources,
// transfers, commands); shared commands are copied. Graph "attention tensor ID overflow", before any
// change, when an identifier would leave 64 bits.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base);

// Appends the pack passes that fill the plan's query, key or value blocks from the source shards: per
// pass an exchange phase staging remote strips in the destination's exchange window and a compute phase
// of pack commands. A strip goes to the first pass whose window on the destination has room and in which
// neither its source nor its destination tile has reached the transfers that keep the exchange phase
// encodable. Every strip read is a fresh alias tensor taken from `tensor_ids`; Graph errors when a source
// home on the shard's tile does not hold a strip while it is read, and for shards or blocks beyond the
// schedule's tiles.
Result<void> append_attention_pack_phase(Schedule& schedule, FreshTensorIds& tensor_ids,
                                         std::span<const rowwise::RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

}  // namespace trelm::attention
