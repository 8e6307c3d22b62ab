// The blocked matrix multiply planner: one multiply C = A x B as a schedule of
// its own.
//
// A is cut into left blocks (a balanced row shard by an inner block), B into
// right blocks (an inner block by a column block) and C into output blocks (a
// row shard by a column block). Every block has a home on one tile for the
// whole program, placed by a bump cursor per tile inside the data window.
// Output blocks are computed in waves of at most one block per tile with their
// accumulators in the interleaved region; within a wave the inner blocks come in
// batches of an exchange phase and a compute phase, and the wave ends by
// sending the accumulators home and copying them into place. The MLP plans its
// layers with it; bias, GeLU, reblocking and the appended multiplies read its
// block lists.
#pragma once

#include "compiler/core/compile_error.h"
#include "compiler/gemm/blocked_gemm_config.h"

namespace trelm {

// A pure function of the configuration: equal configurations give equal plans.
// Nothing survives a failure.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

}  // namespace trelm
