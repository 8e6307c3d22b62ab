// Blocked GeLU: applies GeLU to a multiply's FP16 output blocks (C16 layout),
// which lie distributed over the tiles of a caller's schedule, and writes the
// results as FP16 blocks in A16 layout with the same block coordinates.
//
// An output stays on its source block's tile when that tile has room;
// otherwise it goes to another tile that receives no other moved block, and the
// source travels there in groups of 16-column panels over pairs of exchange and
// compute phases, each transfer within the exchange transfer limit, each pass
// within the destination's exchange window, and each group in the first pass
// whose exchange phase still encodes with it.
//
// A block that stays is read by its kernel through its tensor, so it must start
// at, and fit inside, the one live home of its tensor on its tile in the compute
// phase. A moved block must start on a whole word, which the exchange sends from,
// and each of its panel groups must lie inside a home (or backed alias) of its
// tensor on its tile through its pass. Otherwise the call fails with a Graph error.
//
// A failed call leaves the caller's schedule unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"

namespace trelm::rowwise {

// The output blocks in source order, each equal to its source but for tensor, tile and address,
// placed in the Low arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit);

// The same with outputs placed in the given arenas.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas);

}  // namespace trelm::rowwise
