/*
 * Sorts each exchange word into a class by its fixed opcode bits, then reads or rewrites the cycle
 * advance kept in that class's immediate field. Because classify alone decides the class,
 * instruction_advance and set_instruction_advance always agree on which field they read or write.
 * Untimed words advance the clock by nothing, and set_instruction_advance rewrites only the three
 * delay classes. encode_send and validate_count check operands against their field widths before a
 * word or a transfer is built.
 */
#include "exchange/instruction_words.h"

namespace trelm::exchange {

namespace {

// Word classes, tested in this order: the delay class is identified by 13 bits,
// the PIC classes by 6, the send classes by 5.
enum class WordClass { Delay, Pic, Xpic, Send, SendOff, Untimed };

WordClass classify(std::uint32_t word) {
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    return WordClass::Delay;
  }
  switch (word & 0xFC000000u) {
    case 0x60000000u:
      return WordClass::Pic;
    case 0x64000000u:
      return WordClass::Xpic;
    default:
      break;
  }
  switch (word & 0xF8000000u) {
    case 0x78000000u:
      return WordClass::Send;
    case 0x70000000u:
      return WordClass::SendOff;
    default:
      return WordClass::Untimed;
  }
}

}  // namespace

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  // The limits are the field widths: 6 bits of count, 3 of direction and 18 of base word, so the
  // masks below never drop a set bit.
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return schedule_error("send instruction operand");
  }
  // Example: encode_send(3, 1, 2) is 0x78000000 | 0x600000 | 0x10 | 1 = 0x78600011, whose advance
  // is 4.
  return 0x78000000u | ((count_minus_one << 21) & 0x7E00000u) | ((base_word << 3) & 0x1FFFF8u) | direction;
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
  switch (classify(instruction)) {
    case WordClass::Delay:
      // Every class stores advance minus one, so a zero field still costs one cycle: delay(0)
      // advances by 1 and delay(0x7FFFF) by MAX_DELAY_ADVANCE.
      return (instruction & 0x7FFFFu) + 1;
    case WordClass::Pic:
      return ((instruction >> 19) & 0x7Fu) + 1;
    case WordClass::Xpic:
      return ((instruction >> 14) & 0xFFFu) + 1;
    case WordClass::Send:
      return ((instruction >> 21) & 0x3Fu) + 1;
    case WordClass::SendOff:
      // The 12-bit count is split into its low six bits at bit 21 and its high six at bit 14, the
      // layout send_off writes; send_off(100, ...) stores 36 and 1, giving 36 + 64 + 1 = 101.
      return (((instruction >> 21) & 0x3Fu) | (((instruction >> 14) & 0x3Fu) << 6)) + 1;
    case WordClass::Untimed:
      return 0;
  }
  return 0;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  // An advance of zero would need an immediate of -1, which would wrap, so it is refused before
  // the subtraction.
  if (advance == 0) {
    return schedule_error("zero event advance");
  }
  const std::uint32_t immediate = advance - 1;
  switch (classify(instruction)) {
    case WordClass::Delay:
      if (immediate > 0x7FFFF) {
        return schedule_error("delay advance overflow");
      }
      // Keeps the 13 class bits and replaces only the 19-bit field; advance 10 on delay(0) gives
      // 0x40A00009.
      instruction = (instruction & 0xFFF80000u) | immediate;
      return {};
    case WordClass::Pic:
      if (immediate > 0x7F) {
        return schedule_error("PIC delay advance overflow");
      }
      // The mask clears bits 19-25 and keeps the class bits and the b and c fields.
      instruction = (instruction & 0xFC07FFFFu) | (immediate << 19);
      return {};
    case WordClass::Xpic:
      if (immediate > 0xFFF) {
        return schedule_error("XPIC delay advance overflow");
      }
      instruction = (instruction & 0xFC003FFFu) | (immediate << 14);
      return {};
    // A send word's count field is also its advance, so rewriting it would change the number of
    // words sent; these words are refused along with untimed ones.
    case WordClass::Send:
    case WordClass::SendOff:
    case WordClass::Untimed:
      break;
  }
  return schedule_error("first scheduled event is not a delay");
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError{ExchangeError::Count{count}});
  }
  return {};
}

}  // namespace trelm::exchange
