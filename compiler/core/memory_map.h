// The Trelm21 tile memory map shared by every planner and by lowering.
#pragma once

#include <array>
#include <cstdint>

#include "exchange/instruction_words.h"

namespace trelm {

// Each tile's exchange window [EXCHANGE_WINDOW_BASE, + EXCHANGE_WINDOW_BYTES), into which received data is
// staged, and the largest exchange transfer in 4-byte words (16592 bytes); the exchange encoding defines them.
using exchange::EXCHANGE_WINDOW_BASE;
using exchange::EXCHANGE_WINDOW_BYTES;
using exchange::MAX_TRANSFER_WORDS;
inline constexpr std::uint32_t EXCHANGE_WINDOW_END = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;
inline constexpr std::uint32_t MAX_TRANSFER_BYTES = MAX_TRANSFER_WORDS * 4;
// Every transfer of one exchange phase must start within MAX_DELAY_ADVANCE cycles (one delay word) of the
// phase's start; on k840 one transfer takes at most its words plus EXCHANGE_TRANSFER_OVERHEAD_CYCLES cycles
// (route latency and the receiver's waits).
using exchange::MAX_DELAY_ADVANCE;
inline constexpr std::uint32_t EXCHANGE_TRANSFER_OVERHEAD_CYCLES = 256;
// Data staged in the exchange window starts on 32-byte boundaries.
inline constexpr std::uint32_t EXCHANGE_STAGING_ALIGNMENT = 32;

// An FP16 matrix in the A16 layout: panels of 16 columns, each holding one 32-byte row per matrix row.
inline constexpr std::uint32_t FP16_BYTES = 2;
inline constexpr std::uint32_t A16_PANEL_COLUMNS = 16;
inline constexpr std::uint32_t A16_PANEL_ROW_BYTES = 32;

// The interleaved region used by the multiply and attention kernels' accumulators and score blocks.
inline constexpr std::uint32_t TRELM21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TRELM21_INTERLEAVED_MEMORY_LIMIT = 0x88000;

// Every tile runs a kernel on up to six workers.
inline constexpr std::uint8_t TILE_WORKERS = 6;

// The argument words [count, count / 6, count mod 6] of a kernel that splits `count` units over the six
// workers: the whole count, then each worker's share, then the remainder.
constexpr std::array<std::uint32_t, 3> worker_split(std::uint32_t count) {
  return {count, count / TILE_WORKERS, count % TILE_WORKERS};
}

// Data memory, on both sides of the interleaved region, ends at most here on every tile.
inline constexpr std::uint32_t TRELM21_MAX_DATA_LIMIT = 0xE8000;

}  // namespace trelm
