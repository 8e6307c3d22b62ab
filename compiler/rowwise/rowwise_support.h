// Helpers shared by the row-wise planners: checked byte sizes of FP16 panel
// data, the worker split of argument words and one shared value per distinct
// specialisation key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "compiler/core/compile_error.h"
#include "compiler/core/kernel.h"

namespace trelm::rowwise {

// Row-wise kernels run on every worker of a tile.
inline constexpr std::uint8_t ROWWISE_WORKERS = 6;

// `bytes` as a 32-bit size, or the Memory error "{what} size overflow".
Result<std::uint32_t> checked_size(std::uint64_t bytes, std::string_view what);

// rows x columns FP16 elements, formed in 64 bits; beyond 32 bits the Memory error "{what} size overflow".
Result<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns, std::string_view what);

// [count, count / 6, count mod 6]: the whole count, then one share for each of the six workers.
std::array<std::uint32_t, 3> worker_split(std::uint32_t count);

}  // namespace trelm::rowwise
