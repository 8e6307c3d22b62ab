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

#include <cstdint>
#include <optional>
#include <string>

#include "compiler/core/compile_error.h"
#include "compiler/gemm/blocked_gemm_config.h"

namespace trelm {

// A pure function of the configuration: equal configurations give equal plans.
// The data window must lie in data memory clear of the exchange window. A failed
// call leaves nothing behind: the caller's values are untouched.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

// How a planner that stacks multiplies wants one numbered and labelled: every
// tensor identifier of the plan `tensor_base` higher, and with a `layer`, every
// command's metadata given a "layer" entry of that text and its label, where it
// has one, put behind `label_prefix`.
struct GemmPlanAnnotation {
  std::uint64_t tensor_base = 0;
  std::optional<std::string> layer;
  std::string label_prefix;
};

// The plan of `plan_blocked_gemm` as the annotation changes it. The commands are
// written so from the start, which spares a stacking planner a copy of each.
// The blocks are placed as for the plain plan: their tiles follow the
// multiply's own numbers. "GEMM tensor ID overflow" when a number passes 64 bits.
// A failed call leaves nothing behind, as for the plain plan.
Result<BlockedGemmPlan> plan_blocked_gemm_annotated(const BlockedGemmConfig& config,
                                                    const GemmPlanAnnotation& annotation);

// Moves the tensor identifier of every block, allocation (and alias source) and transfer of the plan
// `base` higher, leaving the commands as they are. An identifier pushed past 64 bits is a defect:
// the caller knows the range it moves.
void shift_gemm_data_tensors(BlockedGemmPlan& plan, std::uint64_t base);

}  // namespace trelm
