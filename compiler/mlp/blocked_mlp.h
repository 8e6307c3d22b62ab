// The MLP: a stack of equal-width fully connected layers planned as one
// schedule.
//
// Every layer is a blocked multiply of the batch x width activation by its own
// width x width weights, and a GeLU follows every layer. Between two layers the
// GeLU reads the earlier layer's accumulators where the multiply left them (that
// layer's output is never evacuated) and writes the next layer's left blocks;
// after the last layer it writes the MLP's own output blocks. All layers share
// one data window, each placed behind the previous one, and the output blocks
// follow the last layer's data, clear of the layers' interleaved scratch. The
// window must lie in data memory clear of the exchange window. The planner is
// self-contained: it takes no caller schedule and no memory policy.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/gemm/gemm_data_type.h"
#include "support/debug_format.h"

namespace trelm::mlp {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;                  // rows of the activation
  std::uint16_t width = 0;                  // columns of the activation; every weight matrix is width x width
  std::uint16_t layers = 0;                 // at least 1
  std::uint16_t block_dimension = 0;        // output column block of every layer's multiply
  std::uint16_t inner_block_dimension = 0;  // inner block of every layer's multiply
  std::uint16_t row_block_dimension = 0;    // row-block target of every layer's multiply
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;   // first byte of every tile's data window
  std::uint32_t data_limit = 0;  // end (exclusive) of the data window
  GemmDataType data_type;

  bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // the first layer's left blocks: the MLP's input
  std::vector<std::vector<BlockPlacement>> weights;  // every layer's right blocks, in layer order
  std::vector<BlockPlacement> output;                // written by the GeLU after the last layer

  bool operator==(const BlockedMlpPlan&) const = default;
};

// A pure function of the configuration. A layer's multiply validates its own
// configuration and its error is returned unchanged. A failed call leaves
// nothing behind: it builds a fresh plan and hands out no part of it.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

}  // namespace trelm::mlp

template <>
struct fmt::formatter<trelm::mlp::BlockedMlpConfig> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::mlp::BlockedMlpConfig& config,
                                       fmt::format_context& context) const;
};
