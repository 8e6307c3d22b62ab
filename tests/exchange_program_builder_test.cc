// The exchange program builder: joining plan rows on one timeline, closing the
// program at the epoch horizon, and measuring rows.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/program_builder.h"
#include "tests/exchange_test_support.h"

namespace trelm::exchange {
namespace {

using testing::hex;
using testing::outcome;
using testing::row_of;

// The sender row of a one-word point-to-point plan from logical 0 to 1: 141 cycles.
const Row SENDER = row_of({ENTRY_WORD, 0x40A0008B, 0x78000001, RETURN_WORD});
// A receiver row whose first event ends at cycle 300 and whose last at 361.
const Row LATE_RECEIVER = row_of({ENTRY_WORD, 0x40A0012B, 0x64000040, 0x61A94000, 0x40A00005, RETURN_WORD});

std::string finished(PlanProgramBuilder builder, std::uint32_t horizon) {
  const ExchangeResult<std::vector<std::uint32_t>> program = std::move(builder).finish(horizon);
  return program ? hex(*program) : outcome(program);
}

TEST(ExchangeProgramBuilder, FinishPadsTheProgramToTheHorizon) {
  EXPECT_EQ(finished(PlanProgramBuilder(), 0), "41800003 43A00000");
  EXPECT_EQ(finished(PlanProgramBuilder(), 1), "41800003 40A00000 43A00000");

  PlanProgramBuilder builder;
  ASSERT_EQ(outcome(builder.append_scheduled_row(SENDER)), "ok");
  EXPECT_EQ(hex(builder.words()), "41800003 40A0008B 78000001");
  EXPECT_EQ(builder.event_cycles(), 141u);
  EXPECT_EQ(finished(builder, 200), "41800003 40A0008B 78000001 40A0003A 43A00000");
  EXPECT_EQ(finished(builder, 141), "41800003 40A0008B 78000001 43A00000");
  EXPECT_EQ(finished(builder, 140), "Schedule(\"plan horizon precedes tile events\")");
}

// One delay word holds at most 0x80000 cycles; longer gaps take several so
// that the finished program still ends exactly at the horizon.
TEST(ExchangeProgramBuilder, FinishSplitsGapsLongerThanOneDelayWord) {
  struct Case {
    std::uint32_t gap;
    std::string padding;
  };
  const Case cases[] = {
      {0x7FFFF, "40A7FFFE"},
      {0x80000, "40A7FFFF"},
      {0x80001, "40A7FFFF 40A00000"},
      {0x100000, "40A7FFFF 40A7FFFF"},
      {3 * 0x80000 + 5, "40A7FFFF 40A7FFFF 40A7FFFF 40A00004"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder;
    ASSERT_EQ(outcome(builder.append_scheduled_row(SENDER)), "ok");
    const std::uint32_t horizon = 141 + c.gap;
    const ExchangeResult<std::vector<std::uint32_t>> program = std::move(builder).finish(horizon);
    ASSERT_TRUE(program) << outcome(program);
    EXPECT_EQ(hex(*program), "41800003 40A0008B 78000001 " + c.padding + " 43A00000") << c.gap;
    EXPECT_EQ(plan_event_cycles(*program), horizon) << c.gap;
  }
  // The longest horizon a program can have.
  const ExchangeResult<std::vector<std::uint32_t>> longest = PlanProgramBuilder().finish(0xFFFFFFFF);
  ASSERT_TRUE(longest);
  EXPECT_EQ(plan_event_cycles(*longest), 0xFFFFFFFFu);
  EXPECT_EQ(longest->back(), RETURN_WORD);
}

TEST(ExchangeProgramBuilder, LaterRowsKeepTheCyclesOfTheirEvents) {
  PlanProgramBuilder builder;
  ASSERT_EQ(outcome(builder.append_scheduled_row(SENDER)), "ok");
  ASSERT_EQ(outcome(builder.append_scheduled_row(LATE_RECEIVER)), "ok");
  EXPECT_EQ(hex(builder.words()), "41800003 40A0008B 78000001 40A0009E 64000040 61A94000 40A00005");
  EXPECT_EQ(builder.event_cycles(), 361u);
  EXPECT_EQ(plan_event_cycles(builder.words()), 361u);
  EXPECT_EQ(plan_event_cycles(LATE_RECEIVER), 361u);
}

TEST(ExchangeProgramBuilder, UntimedFirstRowsLeaveTheTimelineOpen) {
  PlanProgramBuilder builder;
  ASSERT_EQ(outcome(builder.append_scheduled_row(row_of({ENTRY_WORD, RETURN_WORD}))), "ok");
  EXPECT_EQ(builder.event_cycles(), 0u);
  // Appended unchanged, although its first event ends no later than anything.
  ASSERT_EQ(outcome(builder.append_scheduled_row(SENDER)), "ok");
  EXPECT_EQ(hex(builder.words()), "41800003 40A0008B 78000001");
  EXPECT_EQ(builder.event_cycles(), 141u);
}

// Every failure but the horizon overflow leaves the builder as it was.
TEST(ExchangeProgramBuilder, RejectedRowsLeaveTheBuilderUnchanged) {
  struct Case {
    Row first, second;
    std::string outcome;
  };
  const Case cases[] = {
      {SENDER, row_of({0x40C00000, 0x41800001, RETURN_WORD}), "Schedule(\"exchange row entry\")"},
      {SENDER, row_of({ENTRY_WORD, 0x40A0012B, 0x78000001}), "Schedule(\"exchange row return\")"},
      {SENDER, row_of({ENTRY_WORD, RETURN_WORD}), "Schedule(\"exchange row has no timed event\")"},
      {SENDER, SENDER, "Schedule(\"overlapping tile exchange roles\")"},
      {SENDER, row_of({ENTRY_WORD, 0x40A0008C, RETURN_WORD}), "Schedule(\"overlapping tile exchange roles\")"},
      {row_of({ENTRY_WORD, 0x40A00000, RETURN_WORD}), row_of({ENTRY_WORD, 0x7FE00002, RETURN_WORD}),
       "Schedule(\"first scheduled event is not a delay\")"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder;
    ASSERT_EQ(outcome(builder.append_scheduled_row(c.first)), "ok");
    const std::vector<std::uint32_t> words = builder.words();
    const std::uint32_t cycles = builder.event_cycles();
    EXPECT_EQ(outcome(builder.append_scheduled_row(c.second)), c.outcome) << hex(c.second);
    EXPECT_EQ(builder.words(), words) << hex(c.second);
    EXPECT_EQ(builder.event_cycles(), cycles) << hex(c.second);
  }
  // A row whose first event ends one cycle after the program's last is accepted.
  PlanProgramBuilder builder;
  ASSERT_EQ(outcome(builder.append_scheduled_row(SENDER)), "ok");
  ASSERT_EQ(outcome(builder.append_scheduled_row(row_of({ENTRY_WORD, 0x40A0008D, RETURN_WORD}))), "ok");
  EXPECT_EQ(hex(builder.words()), "41800003 40A0008B 78000001 40A00000");
  EXPECT_EQ(builder.event_cycles(), 142u);
}

TEST(ExchangeProgramBuilder, EventCyclesFailRatherThanWrap) {
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}), 0u);
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{ENTRY_WORD, 0x40A0008B, 0x766FC001, 0x64000640, RETURN_WORD}),
            140u + 4084u + 1u);
  // 8191 full delay words and one of 0x7FFFF cycles make 0xFFFFFFFF; one more cycle overflows.
  std::vector<std::uint32_t> words(8191, delay(0x7FFFF));
  words.push_back(delay(0x7FFFE));
  EXPECT_EQ(plan_event_cycles(words), 0xFFFFFFFFu);
  words.push_back(delay(0));
  EXPECT_EQ(outcome(plan_event_cycles(words)), "Schedule(\"plan event horizon overflow\")");
}

}  // namespace
}  // namespace trelm::exchange
