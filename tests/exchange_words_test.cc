// Exchange instruction words: encoders, advances, advance rewrites and the count limit.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "exchange/instruction_words.h"
#include "tests/exchange_test_support.h"

namespace trelm::exchange {
namespace {

using testing::outcome;

// The advance of a delay is its field plus one: delay(139) gives field 0x8B and advance 140.
// Encoders cut oversized operands: delay(0x80000) and delay_pic(128) both give field 0 and advance
// 1. send_off splits its first operand: 4083 puts its low six bits (51) at bit 21 and its high six
// (63) at bit 14, giving 0x766FC001.
TEST(ExchangeWords, EncodersTruncateFieldsAndAdvanceByTheirField) {
  struct Case {
    std::uint32_t word, expected, advance;
  };
  const Case cases[] = {
      {delay(0), 0x40A00000, 1},
      {delay(139), 0x40A0008B, 140},
      {delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {delay(0x80000), 0x40A00000, 1},
      {delay_pic(50, 0, 0), 0x61900000, 51},
      {delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF, 128},
      {delay_pic(128, 0, 0), 0x60000000, 1},
      {delay_xpic(112, 0, 0), 0x641C0000, 113},
      {delay_xpic(0, 0, 1600), 0x64000640, 1},
      {delay_xpic(4095, 1, 0x1FFF), 0x67FFFFFF, 4096},
      {send_off(0, 1, 0), 0x70000001, 1},
      {send_off(63, 1, 0), 0x77E00001, 64},
      {send_off(64, 1, 0), 0x70004001, 65},
      {send_off(4083, 1, 0), 0x766FC001, 4084},
      {send_off(4096, 3, 0), 0x70000003, 1},
      {send_off(0, 0xF, 0x7FF), 0x70003FFF, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word, c.expected) << std::hex << c.expected;
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.expected;
  }
}

// Unlike send_off, encode_send refuses an operand that does not fit: 64, 8 or 0x40000 each fail.
// The largest values 63, 7 and 0x3FFFF are accepted, and the advance is the first operand plus
// one.
TEST(ExchangeWords, SendRejectsOperandsWiderThanTheirFields) {
  const ExchangeResult<std::uint32_t> smallest = encode_send(0, 1, 0);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(*smallest, 0x78000001u);
  EXPECT_EQ(instruction_advance(*smallest), 1u);
  const ExchangeResult<std::uint32_t> widest = encode_send(63, 2, 0x3FFFF);
  ASSERT_TRUE(widest);
  EXPECT_EQ(*widest, 0x7FFFFFFAu);
  EXPECT_EQ(instruction_advance(*widest), 64u);
  EXPECT_EQ(outcome(encode_send(63, 7, 0x3FFFF)), "ok");
  EXPECT_EQ(outcome(encode_send(64, 1, 0)), "Schedule(\"send instruction operand\")");
  EXPECT_EQ(outcome(encode_send(0, 8, 0)), "Schedule(\"send instruction operand\")");
  EXPECT_EQ(outcome(encode_send(0, 1, 0x40000)), "Schedule(\"send instruction operand\")");
}

// The entry and return words, the zero word and the other words listed all report an advance of 0.
TEST(ExchangeWords, UntimedWordsDoNotAdvance) {
  for (const std::uint32_t word : {ENTRY_WORD, RETURN_WORD, 0x40C00000u, 0x41800001u, 0u, 0x40B00000u}) {
    EXPECT_EQ(instruction_advance(word), 0u) << std::hex << word;
  }
}

// The stored field is the advance minus one: setting 7 on delay(139) gives 0x40A00006, and 0x80000
// is the largest delay advance. Only the advance bits change: 0x63FFFFFF set to 1 keeps its low 19
// bits as 0x6007FFFF. Advance 0 and sends are refused.
TEST(ExchangeWords, SetAdvanceRewritesOnlyTheAdvanceField) {
  struct Case {
    std::uint32_t word, advance;
    std::string outcome;
    std::uint32_t after;
  };
  const Case cases[] = {
      {delay(139), 7, "ok", 0x40A00006},
      {delay(139), 0x80000, "ok", 0x40A7FFFF},
      {delay(139), 0x80001, "Schedule(\"delay advance overflow\")", delay(139)},
      {delay(139), 0, "Schedule(\"zero event advance\")", delay(139)},
      {0x63FFFFFF, 1, "ok", 0x6007FFFF},
      {0x61900000, 128, "ok", 0x63F80000},
      {0x61900000, 129, "Schedule(\"PIC delay advance overflow\")", 0x61900000},
      {0x67FFFFFF, 1, "ok", 0x64003FFF},
      {0x641C0000, 4096, "ok", 0x67FFC000},
      {0x641C0000, 4097, "Schedule(\"XPIC delay advance overflow\")", 0x641C0000},
      {0x78000001, 1, "Schedule(\"first scheduled event is not a delay\")", 0x78000001},
      {0x70A00003, 1, "Schedule(\"first scheduled event is not a delay\")", 0x70A00003},
      {ENTRY_WORD, 1, "Schedule(\"first scheduled event is not a delay\")", ENTRY_WORD},
  };
  // The word is copied so the call can rewrite it. It is compared even after an error, which shows
  // a refused call leaves the word unchanged.
  for (const Case& c : cases) {
    std::uint32_t word = c.word;
    EXPECT_EQ(outcome(set_instruction_advance(word, c.advance)), c.outcome) << std::hex << c.word;
    EXPECT_EQ(word, c.after) << std::hex << c.word;
    // Only accepted rewrites must read back the advance they set.
    if (c.outcome == "ok") {
      EXPECT_EQ(instruction_advance(word), c.advance) << std::hex << c.word;
    }
  }
}

// Counts from 1 up to MAX_TRANSFER_WORDS pass. Both 0 and 4149 fail, and the displayed message
// gives the range as 1..=4148.
TEST(ExchangeWords, CountsRunFromOneToTheTransferLimit) {
  EXPECT_EQ(outcome(validate_count(0)), "Count(0)");
  EXPECT_EQ(outcome(validate_count(1)), "ok");
  EXPECT_EQ(outcome(validate_count(MAX_TRANSFER_WORDS)), "ok");
  EXPECT_EQ(outcome(validate_count(4149)), "Count(4149)");
  EXPECT_EQ(fmt::format("{}", validate_count(4149).error()), "exchange count 4149 is outside 1..=4148");
}

}  // namespace
}  // namespace trelm::exchange
