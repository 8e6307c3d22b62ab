// Fitting a planned attention to a caller's memory: tile balancing and
// relocation.
//
// A standalone plan puts query task i on tile i, key/value blocks on their
// owner tiles, and bump-allocates every tile from the data window's base.
// Balancing maps the plan's logical tiles onto the caller's physical tiles by a
// bipartite matching, so that each logical tile's bundle of data lands where it
// fits beside the caller's live data, heavy bundles on the least loaded tiles.
// Relocation then gives every score buffer and operand a free address on its
// tile. Both place in the same order with the same allocator, so a bundle that
// balancing accepts on a tile is placed there by relocation. The composition of
// attention from row shards calls both.
//
// A failed call leaves the plan as it was and never changes the caller's
// schedule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/attention/flash_attention_plan.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"

namespace trelm::attention {

// Maps the plan's logical tiles onto the parent's physical tiles. The parent's memory counts as occupied
// where an allocation overlaps [live_from, forever) inside the arenas' span or the interleaved region.
// Graph "attention tile balancing requires matching non-empty tile memory" for differing tile counts or
// no arena; then Graph errors for a parent or plan naming a tile beyond the tile count, and a Memory error
// for an arena that overlaps the exchange window or ends beyond data memory; Memory errors when a bundle
// fits no tile or the matching cannot place every logical tile.
// The plan changes only when the matching succeeds and is not the identity.
Result<void> balance_attention_tiles_for_parent(const Schedule& parent, FlashAttentionPlan& plan,
                                                std::span<const MemoryArena> arenas, std::uint64_t live_from);

// One augmenting-path search of the matching: tries to match `logical` with a physical tile of its
// candidate list, in list order, moving the owners of visited tiles to other tiles of their own lists.
// Visits candidates in the same order as the recursive search but keeps its path on the heap, so the
// depth is bounded by the tile count, not by the thread's stack. Candidate lists that are one shared list
// (same data and length) are skipped past their visited prefix together. True when `logical` was matched;
// `physical_owner` and `visited` have one entry per physical tile.
bool assign_attention_tile(std::uint16_t logical, std::span<const std::span<const std::uint16_t>> candidates,
                           std::vector<std::optional<std::uint16_t>>& physical_owner, std::vector<bool>& visited);

// Gives every score buffer and operand of the balanced plan a free address on its tile: score buffers
// first in the interleaved region, then operands by descending size in the arenas. Caller memory counts
// as occupied where an allocation overlaps [the parent's phase count, forever). After the arena and tile
// checks, a parent naming a tile beyond its tile count is a Graph error and an arena that overlaps the
// exchange window or ends beyond data memory a Memory error. Memory errors name the tensor that does not
// fit; the plan changes only when everything is placed, and its peak SRAM map is then cleared.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas);

// The same for a plan that joins the parent after pack phases the parent does not hold yet, its
// allocations already carrying the ends the packing gives them: the plan's data becomes live at
// `live_from`, the phase count once the packing is appended, and its query, key and value homes at
// `pack_live_from`, before it. Those homes are also kept clear of parent memory live from
// `pack_live_from` on (the source shards that the packing still reads), the other operands only of
// memory live from `live_from` on.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas, std::uint64_t pack_live_from,
                                         std::uint64_t live_from);

}  // namespace trelm::attention
