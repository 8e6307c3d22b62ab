// Helpers shared by the row-wise planners: checked byte sizes of FP16 panel
// data.
#pragma once

#include <cstdint>
#include <string_view>

#include "compiler/core/compile_error.h"
#include "compiler/core/kernel.h"

namespace trelm::rowwise {

// `bytes` as a 32-bit size, or the Memory error "{what} size overflow".
Result<std::uint32_t> checked_size(std::uint64_t bytes, std::string_view what);

// rows x columns FP16 elements, formed in 64 bits; beyond 32 bits the Memory error "{what} size overflow".
Result<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns, std::string_view what);

}  // namespace trelm::rowwise
