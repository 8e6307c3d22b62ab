// Placement that two occupied-interval lists of one tile must both see.
//
// A planner that places data of two lifetimes on a tile keeps two lists, each
// holding the caller's memory live during one lifetime window. A block is
// placed in the list of its own window and entered into the other, so that the
// blocks of one call never overlap, whichever list placed them. The appended
// multiply (weight blocks against all the parent ever holds, its other blocks
// against what stays live after the parent) and attention relocation (packed
// homes against what is live from their packing on, the rest against what is
// live after it) place this way.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/occupied_intervals.h"

namespace trelm {

// Places `size` bytes in `list` as allocate_from_occupied_arenas does, then enters the placed block
// into `mirror` as well. An error of the allocator is returned as it is and leaves `mirror`
// unchanged. One list passed as both is a defect.
Result<std::uint32_t> allocate_mirrored(OccupiedIntervals& list, OccupiedIntervals& mirror, std::uint32_t size,
                                        std::span<const MemoryArena> arenas, std::uint32_t alignment);

}  // namespace trelm
