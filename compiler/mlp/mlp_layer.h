// The steps that turn one layer's blocked multiply plan into a piece of the
// MLP's schedule: measuring its data, renumbering its tensors, labelling its
// commands, forwarding its accumulators instead of evacuating them, and
// appending it behind the layers before it.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/blocked_gemm_config.h"

namespace trelm::mlp {

// The end of the plan's highest block, counting every block at `element_bytes` per element
// (an upper bound for blocks stored narrower, as FP8 operands are).
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

// Adds `base` to every tensor identifier the plan holds: blocks, allocations (and alias sources),
// transfers, and command outputs and inputs. Changed commands are new shared values.
void remap_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// What remap_tensors with `tensor_base` and annotate_layer with `layer` do to a layer's multiply, for
// the planner to write its commands so at once.
GemmPlanAnnotation layer_annotation(std::uint64_t tensor_base, std::uint64_t layer);

// The largest tensor identifier with an allocation in the plan's schedule; 0 when there is none.
TensorId maximum_tensor(const BlockedGemmPlan& plan);

// Sets every command's "layer" metadata to the layer index and prefixes its "label" with the
// layer. Changed commands are new shared values.
void annotate_layer(Schedule& schedule, std::uint64_t layer);

// Drops a single-wave multiply's evacuation (its last two phases, the output homes and the
// evacuation's aliases) and returns the accumulators, in output-block order, as blocks of the
// output's geometry. Each accumulator stays live one phase longer than the multiply left it, so
// that it is still live in the compute phase of the transition that will read it.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

// Moves the schedule's phases and allocations behind `phases` and `allocations`, shifting every
// phase index by the number of phases already there (a resident allocation and an end at the end
// of the program stay as they are). The schedule is left empty.
Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule);

}  // namespace trelm::mlp
