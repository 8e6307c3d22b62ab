// Helpers shared by the row-wise planners: checked byte sizes of FP16 panel
// data (checked_size and checked_bytes come with this header).
#pragma once

#include <cstdint>
#include <string_view>

#include "compiler/core/checked_size.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/kernel.h"

namespace trelm::rowwise {

// rows x columns FP16 elements, formed in 64 bits; beyond 32 bits the Memory error "{what} size overflow".
Result<std::uint32_t> fp16_bytes(std::uint64_t rows, std::uint64_t columns, std::string_view what);

}  // namespace trelm::rowwise
