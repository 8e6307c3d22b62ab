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
// A failed call leaves the caller's schedule as it was: the composition plans,
// packs, ends and relocates against a view of the caller's memory and changes
// the schedule only once all of it has succeeded.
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

// The end that the source shards' open homes carry in the composition's view of the caller's memory
// while the attention is planned and balanced: an occupancy query over [this value, forever) then sees
// everything that stays live after the attention except them. A home that ends earlier keeps its end.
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
// arenas must lie in data memory clear of the exchange window. Every strip a pack reads must lie in a
// live home of its shard's tensor (a Home or a backed alias) over the phases that read it, as the
// caller's schedule has it. The sources' open homes end with their packing, or keep an earlier end of
// their own; an ending that would leave an alias of a source live outside it is refused with the
// end_attention_source_lifetimes message. A failed call changes nothing.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key, std::span<const rowwise::RowShardPlacement> value,
    const FlashAttentionConfig& config, std::span<const MemoryArena> arenas);

// Ends the Home and HomeAlias allocations of every source tensor that are still open (live at the
// schedule's phase count) at its phase; a tensor in several lists ends at the latest. An ending never
// lengthens storage: an open home that ends earlier keeps its end, and ended allocations stay ended.
// Graph errors for a tensor without a home or one not live before its end, and, naming the alias, for
// an ending that would leave a backed alias of a source live outside it ("tensor {} cannot end at
// phase {} while its alias {} on tile {} at 0x{:x} stays live until phase {}"). Everything is checked
// before anything changes, so a failed call leaves the schedule as it was.
Result<void> end_attention_source_lifetimes(Schedule& schedule, const std::array<AttentionSourceEnd, 3>& sources);

// Adds `base` to every tensor identifier of the plan (tasks, blocks, allocations and alias sources,
// transfers, commands); shared commands are copied. Graph "attention tensor ID overflow", before any
// change, when an identifier would leave 64 bits.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base);

// Appends the pack passes that fill the plan's query, key or value blocks from the source shards: per
// pass an exchange phase staging remote strips in the destination's exchange window and a compute phase
// of pack commands. A strip goes to the first pass whose window on the destination has room and in which
// neither its source nor its destination tile has reached the transfers that keep the exchange phase
// encodable. Every strip read is a fresh alias tensor taken from `tensor_ids`; Graph errors when no
// live home (a Home or a backed alias) of the shard's tensor on its tile holds a strip while it is read,
// and for shards or blocks beyond the schedule's tiles. A failed call leaves the schedule as it was; the
// identifiers it took from `tensor_ids` stay taken.
Result<void> append_attention_pack_phase(Schedule& schedule, FreshTensorIds& tensor_ids,
                                         std::span<const rowwise::RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

}  // namespace trelm::attention
