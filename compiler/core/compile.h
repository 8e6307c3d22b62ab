// The whole-graph compile driver: a tensor graph in, a schedule out. It is the
// only producer of layouts (compiler/core/layout.h); its memory plan is the
// first-fit planner's (compiler/core/first_fit.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "compiler/core/compile_error.h"
#include "compiler/core/compiler_options.h"
#include "compiler/core/graph.h"
#include "compiler/core/layout.h"
#include "compiler/core/schedule.h"

namespace trelm {

// Compiles `graph` for `options.tile_count` tiles: layouts, an exchange phase
// per operation whose inputs must move, a compute phase per operation with one
// kernel command per output tile, first-fit memory and the peak SRAM per tile.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// The kernel operation name of an operation kind.
std::string_view operation_name(const OpKind& kind);

// Kernels on tensors of 96 elements or more run on all six workers.
std::uint8_t worker_count(const Tensor& tensor);

}  // namespace trelm
