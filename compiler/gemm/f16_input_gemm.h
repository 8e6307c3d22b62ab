// FP16-input multiplies: a blocked multiply appended to a parent schedule
// whose left operand already lies in tile memory as FP16 data in A16 panels,
// either as full-width row shards (from the row-wise operators and the
// attention gather) or as blocks that each cover a row and a column range.
//
// The multiply is planned and placed into the parent's free memory as an
// appended multiply; its left blocks are then filled by a prelude of exchange
// and compute phase pairs, one pair per pass (of the exchange window, split
// further where one exchange phase could not carry its spans): each
// left block receives, from every input record that overlaps its rows, the
// span of those rows, and a kernel on its tile copies, reblocks or quantises
// them into the block. The multiply's own phases follow the prelude.
#pragma once

#include <span>

#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/appended_gemm.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/memory/memory_policy.h"

namespace trelm {

// Row-shard form. Every shard spans all `inner_dimension` columns; the rows of the shards that
// overlap a left block must cover it exactly once. The arenas (the data window in the plain forms)
// must lie in data memory clear of the exchange window, the parent and the input must name no tile
// beyond the parent's tile count, and every span the prelude reads from an input record must lie
// inside a home or home alias of the record's tensor on its tile that is live over the two phases of
// the pass reading it; a record whose spans travel to another tile must start on a whole word. A left
// block that is not one record of its own shape is reblocked: its rows and its records' rows must stay
// below 1024, its columns be a multiple of 16 (32 when quantising to FP8), and an FP8 input scale lie
// within -32..=31, the quantising reblock's signed six-bit field; a block that is one record of its own
// shape is quantised whole and takes any input scale whose product scale fits. Passes
// hold no more spans than their exchange phase can carry; a left block that needs more alone is
// refused. The parent is changed only once the prelude starts; see the block form for what a later
// failure leaves behind.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(Schedule& parent,
                                                                   std::span<const rowwise::RowShardPlacement> input,
                                                                   const BlockedGemmConfig& config);

// The same inside the given arenas: resident data in each arena filled from its top, transient data
// in the arenas as given.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

// Block form. An input block feeds the left blocks with its column range; the rows of those blocks
// must cover each left block exactly once. Every refusal of the request, the reblock kernels' row,
// offset, copy-count, column-group and input-scale limits included, leaves the parent unchanged. Two
// failures come after the first change and keep what was appended: running out of tensor identifiers
// for the input views inside a pass leaves the phases of earlier passes and the views pushed so far,
// and a failure while joining leaves the whole prelude.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& parent,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config);

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& parent,
                                                                              std::span<const BlockPlacement> input,
                                                                              const BlockedGemmConfig& config,
                                                                              std::span<const MemoryArena> arenas);

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

}  // namespace trelm
