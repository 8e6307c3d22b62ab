// The blocked multiply's configuration and plan records, shared by every
// multiply planner, the MLP and the row-wise operators that read multiply
// blocks; the multiply keys its repeated resident placement by it.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/gemm_data_type.h"
#include "support/debug_format.h"

namespace trelm {

// One multiply C = A x B: A is rows x inner_dimension, B inner_dimension x columns.
struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;        // columns of a right and of an output block
  std::uint16_t inner_block_dimension = 0;  // inner extent of a left and of a right block
  std::uint16_t row_block_dimension = 0;    // target rows of a row shard
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;   // first byte of every tile's data window
  std::uint32_t data_limit = 0;  // end (exclusive) of the data window
  GemmDataType data_type;
  bool retain_profile_metadata = false;  // keep descriptive kernel shapes, roles and metadata

  bool operator==(const BlockedGemmConfig&) const = default;
};

// One placed block of a matrix: its tensor, home and place in the block grid.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  bool operator==(const BlockPlacement&) const = default;
};

// A planned multiply: its own schedule and the homes of its left, right and output blocks.
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedGemmPlan&) const = default;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::BlockedGemmConfig> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::BlockedGemmConfig& config, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::BlockPlacement> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::BlockPlacement& block, fmt::format_context& context) const;
};
