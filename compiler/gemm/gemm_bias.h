// Bias addition on a multiply's C16 output blocks.
//
// The FP16 bias of one column block is stored once, as a resident one-row
// block on the tile of the first output block of that column; every other tile
// holding output blocks of the column receives one copy in its exchange window
// per call, which all its commands of that column read. The operation appends
// one exchange phase and one compute phase to the caller's schedule and returns
// the bias blocks, whose contents the caller provides.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"

namespace trelm {

// The bias blocks in column order, placed in the one Low arena [data_base, data_limit). A failed call
// may leave bias allocations in the schedule, as the arena form says.
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit);

// The same with the bias blocks placed in the first of `arenas` that holds them, clear of every
// existing allocation of any lifetime. Every arena must lie in data memory clear of the exchange
// window, the schedule must name no tile beyond its tile count, and every output block, which the
// new compute phase adds to in place through its tensor, must start at the one home (or backed home
// alias) of its tensor on its tile that is live over that phase, and fit inside it; no two blocks may
// share a tensor on one tile. A rejected request changes nothing, and neither does the Memory error
// for an exchange phase that lowering could not encode, which names the tile sending the first copy
// that does not fit; a later failure leaves the bias allocations made so far in the schedule and
// appends no phase.
Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas);

}  // namespace trelm
