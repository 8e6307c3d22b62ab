// Packing of the argument words of the reblock kernels, shared by the
// FP16-input multiplies and row reblocking.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/core/compile_error.h"

namespace trelm {

// `first` in bits 0-9 and `second` in bits 10-19; each must be below 1024.
Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second);

// The count word of an A16 reblock: copy rows (below 1024) in bits 0-9, the input scale in bits
// 10-15 as a signed six-bit value (0 without a scale; a scale outside -32..=31 is refused, never
// wrapped), and in bits 16-31 the number of column groups: 16-column A16 panels, or 32-column A32
// panels when the reblock quantises with a scale.
Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale);

}  // namespace trelm
