// The GeLU transition between MLP layers and after the last one: an exchange
// phase bringing every activation block that lies elsewhere to the tile of its
// destination, then a compute phase with one GeLU command per block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/gemm/gemm_data_type.h"

namespace trelm::mlp {

// Appends the two phases that apply GeLU to every source block and write it to the destination
// block of the same position. `layer` is the layer whose output the transition activates. A
// remote block travels whole to the base of its destination's exchange window, so at most one
// remote block may reach a tile, and a block is at most one accumulator (a larger one is a defect).
Result<void> append_activation_transition(std::vector<Phase>& phases, std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination, std::uint64_t layer,
                                          const GemmDataType& data_type);

}  // namespace trelm::mlp
