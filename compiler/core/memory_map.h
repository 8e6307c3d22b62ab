// The Trelm21 tile memory map shared by every planner and by lowering.
#pragma once

#include <cstdint>

#include "exchange/exchange_error.h"

namespace trelm {

// Each tile's exchange window, into which received data is staged.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;

// The largest exchange transfer, in 4-byte words (16592 bytes).
using exchange::MAX_TRANSFER_WORDS;

// The interleaved region used by the multiply and attention kernels' accumulators and score blocks.
inline constexpr std::uint32_t TRELM21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TRELM21_INTERLEAVED_MEMORY_LIMIT = 0x88000;

}  // namespace trelm
