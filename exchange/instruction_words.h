// Exchange instruction words: the word formats a tile executes during an
// exchange epoch, the cycles by which each word advances the tile's exchange
// clock, and the exchange-window constants. Plans and the program builder are
// made of these words; tile programs carry them to the processor, so every bit
// position here is part of an external format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "exchange/exchange_result.h"

namespace trelm::exchange {

// Opens every executable row; untimed.
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
// Closes every executable row; untimed.
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000;

// Plans are built in rows of this many words, zero after the return word.
inline constexpr std::size_t ROW_WORDS = 9;
using Row = std::array<std::uint32_t, ROW_WORDS>;

// The largest word count of one exchange transfer (16592 bytes); lowering splits longer transfers.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

// Received data lands in [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES).
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;

// The largest advance of one delay word (its 19-bit field plus one).
inline constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;

// A delay of cycles + 1; bits of cycles above bit 18 are dropped.
constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | (cycles & 0x7FFFFu); }

// A PIC delay (advance a + 1); every field is truncated to its width.
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a << 19) & 0x3F80000u) | ((b << 18) & 0x40000u) | (c & 0x3FFFFu);
}

// An XPIC delay (advance a + 1); every field is truncated to its width.
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a << 14) & 0x3FFC000u) | ((b << 13) & 0x2000u) | (c & 0x1FFFu);
}

// A send of count_minus_one + 1 words (at most 64) from base_word; operands
// wider than their fields are rejected rather than truncated.
ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word);

// The continuation of a long send (up to 4096 words); never fails: bits of
// count_minus_one above bit 11, of base_word above bit 10 and of direction
// above bit 2 are dropped.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return 0x70000000u | ((count_minus_one << 21) & 0x7E00000u) | (((count_minus_one >> 6) << 14) & 0xFC000u) |
         ((base_word << 3) & 0x3FF8u) | (direction & 7u);
}

// The cycles by which the word moves the exchange clock: 0 for untimed words,
// at most MAX_DELAY_ADVANCE otherwise.
std::uint32_t instruction_advance(std::uint32_t instruction);

// Rewrites the advance field of a delay, PIC delay or XPIC delay word so that
// instruction_advance returns `advance`; every other bit stays. The word is
// unchanged on failure.
ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

// Accepts 1 ..= MAX_TRANSFER_WORDS words.
ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace trelm::exchange
