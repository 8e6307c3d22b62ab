// Row shards: the hand-over record between the row-wise operators, the
// FP16-input multiplies and attention.
#pragma once

#include <cstdint>

#include <fmt/core.h>

#include "compiler/core/ids.h"
#include "support/debug_format_spec.h"

namespace trelm::rowwise {

// One horizontal slice of an FP16 matrix stored in A16 panels on one tile:
// panel p of the shard starts at address + p * rows * 32 (32-byte panel rows).
struct RowShardPlacement {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;  // the first matrix row held
  std::uint16_t rows = 0;       // the number of rows held
  std::uint16_t columns = 0;    // the matrix's column count; the shard holds every column
  TensorId tensor;
  std::uint32_t address = 0;

  bool operator==(const RowShardPlacement&) const = default;
};

}  // namespace trelm::rowwise

template <>
struct fmt::formatter<trelm::rowwise::RowShardPlacement> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::rowwise::RowShardPlacement& shard,
                                       fmt::format_context& context) const;
};
