// Per-block scales for a planned multiply with FP8 weights.
//
// The planner writes the configuration's single weight scale into every FP8
// weight-expansion command; these patches give each weight block its own scale
// afterwards by rewriting the scale word (and, when profile metadata was kept,
// the "f143_scale" entry) of the expansion commands that read the block.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"

namespace trelm {

// The i-th block (only its tensor counts) receives the i-th scale in the expansion commands of the
// phases in [phases.start, phases.end). The counts, the blocks' uniqueness, the range and the
// schedule's tiles and identifiers are checked before anything changes; a failure found while
// patching keeps the commands patched until then.
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales);

// The same over every phase of the schedule.
Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales);

}  // namespace trelm
