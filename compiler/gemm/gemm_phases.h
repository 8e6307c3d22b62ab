// The phases of a planned blocked multiply: per wave, the accumulators, the
// operand exchange and multiply phase of every inner batch (with FP8 weight
// expansion), the evacuation of the accumulators to the output homes and the
// word copies into them, with the specialisation keys, argument words and
// profile metadata of every command.
#pragma once

#include <span>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/gemm/blocked_gemm_sizing.h"

namespace trelm {

struct BlockedGemmBlocks {
  std::span<const BlockPlacement> left;    // row shard by inner block, row-major
  std::span<const BlockPlacement> right;   // inner block by column block, row-major
  std::span<const BlockPlacement> output;  // row shard by column block, row-major
};

// The number of allocations `append_blocked_gemm_phases` adds for a multiply of this sizing: an
// accumulator per output block, its FP8 expanded weight blocks, and two aliases per evacuation chunk.
std::uint64_t blocked_gemm_phase_allocation_count(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing);

// Appends the phases of every wave after `phases` (which must be empty: phase
// indices start at 0) and the scratch and evacuation allocations they use. With
// an annotation the commands are written as it asks (their tensors shifted, the
// layer entry and label prefix added); the allocations and transfers keep the
// multiply's own numbers, and the caller shifts them.
Result<void> append_blocked_gemm_phases(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing,
                                        const BlockedGemmBlocks& blocks, std::vector<Phase>& phases,
                                        std::vector<Allocation>& allocations,
                                        const GemmPlanAnnotation* annotation = nullptr);

}  // namespace trelm
