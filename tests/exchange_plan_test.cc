// Exchange plans: point-to-point and multicast rows, the receiver finalization,
// address patches and time offsets.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/exchange_plan.h"
#include "exchange/program_builder.h"
#include "exchange/topology.h"
#include "support/debug_format.h"
#include "support/events.h"
#include "tests/exchange_test_support.h"
#include "tests/test_support.h"

namespace trelm::exchange {
namespace {

using testing::hex;
using testing::outcome;
using testing::row_of;

// Wraps plan_event_cycles for rows a test expects to be well formed: an error is recorded as a
// non-fatal failure and 0 is returned, so the caller's comparison fails too but the test keeps
// running.
std::uint32_t cycles_of(const Row& row) {
  const ExchangeResult<std::uint32_t> cycles = plan_event_cycles(row);
  EXPECT_TRUE(cycles) << outcome(cycles);
  return cycles.value_or(0);
}

// Every ExchangePlans test plans on the k840 topology, which has logical tiles 0 to 1471.
class ExchangePlans : public ::testing::Test {
protected:
  const Topology topology = Topology::k840();
};

TEST_F(ExchangePlans, PointToPointBuildsTheSenderRowAndReceiverTemplate) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    std::string sender_row, receiver_template;
    std::uint32_t sender_cycles;
  };
  // Expected sender cycles are the lead delay plus one, plus the count, since a delay word's field
  // holds its cycles minus one: 0x8B is 140 cycles, so one word from 0 to 1 takes 141 and 52 words
  // take 192; towards tile 2 the delay is 0x8E, 143 cycles, giving 143 + 4148. Receiver templates
  // begin with an extra word, shown first in hex.
  const Case cases[] = {
      {0, 1, 1, "41800003 40A0008B 78000001 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 64000640 61900000 40A00005 43A00000 0 0", 141},
      {0, 1, 52, "41800003 40A0008B 7E600001 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 61900000 64000640 40A00038 43A00000 0 0", 192},
      {0, 1, 100, "41800003 40A0008B 7FE00001 74600001 43A00000 0 0 0 0",
       "1 41800003 641C0000 61980000 640BC640 40A00038 43A00000 0 0", 240},
      {0, 2, 4148, "41800003 40A0008E 7FE00001 766FC001 43A00000 0 0 0 0",
       "1 41800003 641C0000 61A80000 67FFC640 40A00038 43A00000 0 0", 143 + 4148},
      // The longest mux leaves no lead delay; a short send pads the row to 6 cycles.
      {780, 0, 1, "41800003 78000002 40A00004 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 64000640 61900000 40A00005 43A00000 0 0", 6},
  };
  // The scoped trace labels each failure with its pair and count; the ASSERT abandons the rest of
  // the test once a plan fails to build.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}, {} words", c.sender, c.receiver, c.count));
    const ExchangeResult<Plan> plan = topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan) << outcome(plan);
    EXPECT_EQ(hex(plan->sender), c.sender_row);
    EXPECT_EQ(hex(plan->receiver), c.receiver_template);
    EXPECT_EQ(cycles_of(plan->sender), c.sender_cycles);
  }
}

// Errors are reported by priority, not all at once: the count is checked first, then sender equals
// receiver, then each tile's range, sender before receiver.
TEST_F(ExchangePlans, PointToPointChecksCountThenEndpointsThenTiles) {
  EXPECT_EQ(outcome(topology.point_to_point(5, 5, 10)), "DuplicateTile");
  EXPECT_EQ(outcome(topology.point_to_point(0, 1472, 10)), "Tile(1472)");
  // Both tiles are out of range, but the sender's number is the one reported.
  EXPECT_EQ(outcome(topology.point_to_point(1473, 1472, 10)), "Tile(1473)");
  EXPECT_EQ(outcome(topology.point_to_point(0, 1, 0)), "Count(0)");
  EXPECT_EQ(outcome(topology.point_to_point(0, 1, 4149)), "Count(4149)");
  // A zero count outranks both the duplicate and the out-of-range tile.
  EXPECT_EQ(outcome(topology.point_to_point(1472, 1472, 0)), "Count(0)");
  EXPECT_EQ(outcome(topology.point_to_point(1472, 1472, 1)), "DuplicateTile");
  // Row 31 lies further from row 0 than any k840 row: the send would have to
  // start before the entry word.
  const Topology tall({2016, 0});
  EXPECT_EQ(time_to_mux(2016, 0), 130);
  EXPECT_EQ(outcome(tall.point_to_point(0, 1, 1)), "Schedule(\"sender delay\")");
}

// Every receiver row takes 170 + receiver_phase + n cycles, and every sender
// issues its first send word time_to_mux cycles before the receiver's first
// wait (112 cycles) ends.
TEST_F(ExchangePlans, PointToPointTimingHoldsForEveryK840Pair) {
  // The counts bracket 52, where the receiver template's words change order in the cases above,
  // and run up to 4148, the largest count accepted.
  const std::uint32_t counts[] = {1, 2, 3, 5, 50, 51, 52, 53, 64, 65, 100, 1000, 4096, 4147, 4148};
  // Cycling one counter through the count list gives each of the 1472 × 1471 ordered pairs one
  // count, and spreads the counts over all pairs without planning every count for every pair.
  std::size_t pair = 0;
  for (std::uint16_t sender = 0; sender < 1472; ++sender) {
    for (std::uint16_t receiver = 0; receiver < 1472; ++receiver) {
      if (sender == receiver) {
        continue;
      }
      const std::uint32_t count = counts[pair++ % std::size(counts)];
      const ExchangeResult<Plan> plan = topology.point_to_point(sender, receiver, count);
      ASSERT_TRUE(plan) << sender << " -> " << receiver << ": " << outcome(plan);
      // Finalizing needs the sender's physical number, not its logical one; the receiver's
      // physical number sets its phase.
      const std::uint32_t source = *topology.physical(sender);
      const std::uint32_t destination = *topology.physical(receiver);
      const ExchangeResult<Row> row = finalize_point_receiver(plan->receiver, static_cast<std::uint16_t>(source));
      ASSERT_TRUE(row);
      // The receiver phase is 2 cycles for each block of 64 physical numbers: physical 0x43F,
      // 1087, is block 16 and so phase 32.
      const std::uint32_t phase = (destination >> 6) * 2;
      ASSERT_EQ(plan_event_cycles(*row), 170 + phase + count) << sender << " -> " << receiver << ", " << count;

      // The first send word is the first whose top five bits match 0x78000000; the words before it
      // are the lead the sender spends waiting.
      const auto send = std::find_if(plan->sender.begin(), plan->sender.end(),
                                     [](std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; });
      const std::uint32_t before_send =
          *plan_event_cycles(std::span<const std::uint32_t>(plan->sender.begin(), send));
      // The sum is taken signed so a mux time larger than the lead shows as a plain mismatch; when
      // time_to_mux reaches 112 the sender has no delay word at all, as in the 780 → 0 case.
      ASSERT_EQ(static_cast<std::int32_t>(before_send) + time_to_mux(source, destination), 112)
          << sender << " -> " << receiver;
    }
  }
}

TEST_F(ExchangePlans, FinalizePointReceiverWritesTheSourceIntoThePatchedWord) {
  // Word 0 of a receiver template is the index, in the finalized row, of the word that takes the
  // source; finalizing drops that word, shifts the rest down one and ends the row with a zero.
  const Plan plan = *topology.point_to_point(0, 1, 1);
  const ExchangeResult<Row> from_zero = finalize_point_receiver(plan.receiver, 0);
  ASSERT_TRUE(from_zero);
  EXPECT_EQ(hex(*from_zero), "41800003 641C0000 64000640 61900000 40A00005 43A00000 0 0 0");

  const Plan far = *topology.point_to_point(1439, 0, 1);
  ASSERT_EQ(*topology.physical(1439), 0x43F);
  const ExchangeResult<Row> from_far = finalize_point_receiver(far.receiver, 0x43F);
  ASSERT_TRUE(from_far);
  // The source's physical number lands in the low bits of word 1: 641C0000 becomes 641C043F.
  EXPECT_EQ(hex(*from_far), "41800003 641C043F 64000640 61900000 40A00005 43A00000 0 0 0");

  // Sources up to 0x1FFF are written; 0x2000 and above are refused with the same patch-index error
  // as a bad index.
  EXPECT_EQ(outcome(finalize_point_receiver(plan.receiver, 0x1FFF)), "ok");
  EXPECT_EQ(outcome(finalize_point_receiver(plan.receiver, 0x2000)), "Schedule(\"point receiver patch index\")");
  Row last_word = plan.receiver;
  // Setting the index to 7 puts the source into the trailing zero word, giving 0x155 there.
  last_word[0] = 7;
  EXPECT_EQ(hex(*finalize_point_receiver(last_word, 0x155)),
            "41800003 641C0000 64000640 61900000 40A00005 43A00000 0 155 0");
  // Index 8 falls past the words the shifted row keeps and is refused.
  last_word[0] = 8;
  EXPECT_EQ(outcome(finalize_point_receiver(last_word, 0)), "Schedule(\"point receiver patch index\")");
}

TEST_F(ExchangePlans, MulticastBuildsOneReceiverRowPerReceiverInListOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    std::string sender_row;
    std::vector<std::string> receiver_rows;
  };
  // Rows differ by receiver: the second word's bits 14 to 25 hold the receive cycle, 3, 0 and 1
  // for receivers 1, 2 and 3 in the second case.
  const Case cases[] = {
      {0, {1}, 1, 0, "41800003 40A0001B 78000001 43A00000 0 0 0 0 0",
       {"41800003 64000000 61994000 40A00005 43A00000 0 0 0 0"}},
      {0, {1, 2, 3}, 100, 0, "41800003 40A0001E 7FE00003 74600003 43A00000 0 0 0 0",
       {"41800003 6400C000 61994000 640BC640 40A00038 43A00000 0 0 0",
        "41800003 64000000 61A94000 640BC640 40A00038 43A00000 0 0 0",
        "41800003 64004000 61A94000 640BC640 40A00038 43A00000 0 0 0"}},
      // A single receiver sends first in its own direction, continues in direction 3.
      {0, {1}, 70, 0, "41800003 40A0001B 7FE00001 70A00003 43A00000 0 0 0 0",
       {"41800003 64000000 61994000 64044640 40A00038 43A00000 0 0 0"}},
      // The offset delays the start (natural start 31) and every receive cycle.
      {0, {1, 2}, 1, 5, "41800003 40A00023 78000003 43A00000 0 0 0 0 0",
       {"41800003 64020000 61994000 40A00005 43A00000 0 0 0 0",
        "41800003 64014000 61A94000 40A00005 43A00000 0 0 0 0"}},
      // Receivers' XPIC c fields name the sender's physical number (0x43F);
      // with mux 19 the send starts at once and a short send pads to 6 cycles.
      {1439, {0}, 2, 0, "41800003 78200001 40A00003 43A00000 0 0 0 0 0",
       {"41800003 6404C43F 64004640 61894000 40A00006 43A00000 0 0 0"}},
  };
  // The receiver rows must come back one per receiver, in the list's order.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}, {} words, offset {}", c.sender, trelm::debug(c.receivers), c.count, c.offset));
    const ExchangeResult<MulticastPlan> plan = topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(plan) << outcome(plan);
    EXPECT_EQ(hex(plan->sender), c.sender_row);
    std::vector<std::string> rows;
    for (const Row& row : plan->receivers) {
      rows.push_back(hex(row));
    }
    EXPECT_EQ(rows, c.receiver_rows);
  }
}

// Every multicast receiver row takes receive_cycle + 59 + receiver_phase + (n - 1) cycles.
TEST_F(ExchangePlans, MulticastReceiverRowsEndAfterTheirReceiveCycleAndCount) {
  // The list includes 1471, the last logical tile, so the phase term reaches its largest block.
  const std::vector<std::uint16_t> receivers = {1, 2, 3, 44, 1471};
  for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 4148u}) {
    // Offset 7 shifts every receive cycle, and the formula must still hold because it reads the
    // receive cycle back out of each row.
    const ExchangeResult<MulticastPlan> plan = topology.multicast(0, receivers, count, 7);
    ASSERT_TRUE(plan) << outcome(plan);
    ASSERT_EQ(plan->receivers.size(), receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const Row& row = plan->receivers[i];
      const std::uint32_t receive_cycle = (row[1] >> 14) & 0xFFF;
      const std::uint32_t phase = (*topology.physical(receivers[i]) >> 6) * 2;
      EXPECT_EQ(cycles_of(row), receive_cycle + 59 + phase + (count - 1)) << count << " words to " << receivers[i];
    }
  }
}

TEST_F(ExchangePlans, MulticastRejectsBadReceiverSetsAndUnencodableStarts) {
  // Forty distinct receivers 1 to 40 are accepted; each variant below breaks that set in one way,
  // by a repeat, by including the sender or by an out-of-range tile.
  std::vector<std::uint16_t> many(40);
  std::iota(many.begin(), many.end(), std::uint16_t{1});
  std::vector<std::uint16_t> many_repeated = many;
  many_repeated.push_back(40);
  std::vector<std::uint16_t> many_with_sender = many;
  many_with_sender[39] = 0;
  std::vector<std::uint16_t> many_out_of_range = many;
  many_out_of_range[20] = 1472;
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    std::string outcome;
  };
  const Case cases[] = {
      {0, {}, 1, 0, "ReceiverSet"},
      {0, {1, 2, 1}, 1, 0, "ReceiverSet"},
      {0, {1, 0}, 1, 0, "ReceiverSet"},
      {0, {1, 1472}, 1, 0, "ReceiverSet"},
      {0, many, 1, 0, "ok"},
      {0, many_repeated, 1, 0, "ReceiverSet"},
      {0, many_with_sender, 1, 0, "ReceiverSet"},
      {0, many_out_of_range, 1, 0, "ReceiverSet"},
      {0, {}, 0, 0, "Count(0)"},
      {0, {1}, 4149, 0, "Count(4149)"},
      {1472, {0}, 1, 0, "Tile(1472)"},
      // Count, then sender, then receiver set, then start cycle.
      {1472, {}, 0, 4096, "Count(0)"},
      {1472, {}, 1, 4096, "Tile(1472)"},
      {0, {}, 1, 4096, "ReceiverSet"},
      {0, {1}, 1, 4067, "ok"},  // start cycle 4095
      {0, {1}, 1, 4068, "Schedule(\"multicast start cycle\")"},
      {0, {1}, 1, 4096, "Schedule(\"multicast start cycle\")"},
      {0, {1}, 1, 0xFFFFFFFF, "Schedule(\"multicast start cycle\")"},
      {780, {0}, 1, 4000, "Schedule(\"multicast receive cycle\")"},
      {780, {0}, 1, 3983, "ok"},  // receive cycle 4095
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(topology.multicast(c.sender, c.receivers, c.count, c.offset)), c.outcome)
        << fmt::format("{} -> {}, offset {}", c.sender, trelm::debug(c.receivers), c.offset);
  }
}

TEST(ExchangePatches, SenderAddressGoesIntoTheFirstSendWord) {
  struct Case {
    Row row;
    std::uint32_t address;
    std::string outcome, after;
  };
  const Row short_row = row_of({ENTRY_WORD, 0x40A0008B, 0x78000001, RETURN_WORD});
  const Row long_row = row_of({ENTRY_WORD, 0x40A0008B, 0x7FE00001, 0x74600001, RETURN_WORD});
  const Row receiver_row = row_of({ENTRY_WORD, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, RETURN_WORD});
  // The address is stored in words, shifted three bits up: 0x1000 is word 0x400, ORed in as
  // 0x2000, so 78000001 becomes 78002001. Addresses must be below 0x100000 and divisible by 4; a
  // row without a send word is refused, and any refusal leaves the row unchanged.
  const Case cases[] = {
      {short_row, 0x1000, "ok", "41800003 40A0008B 78002001 43A00000 0 0 0 0 0"},
      {short_row, 0xFFFFC, "ok", "41800003 40A0008B 781FFFF9 43A00000 0 0 0 0 0"},
      {long_row, 0x62000, "ok", "41800003 40A0008B 7FEC4001 74600001 43A00000 0 0 0 0"},
      {short_row, 0x100000, "Address(1048576)", hex(short_row)},
      {short_row, 0x1002, "Address(4098)", hex(short_row)},
      {receiver_row, 0x1000, "Address(4096)", hex(receiver_row)},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    EXPECT_EQ(outcome(patch_sender_address(row, c.address)), c.outcome) << std::hex << c.address;
    EXPECT_EQ(hex(row), c.after) << std::hex << c.address;
  }
}

TEST(ExchangePatches, ReceiverAddressGoesIntoTheFirstPicWord) {
  const Row receiver_row = row_of({ENTRY_WORD, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, RETURN_WORD});
  const Row sender_row = row_of({ENTRY_WORD, 0x40A0008B, 0x78000001, RETURN_WORD});
  const Row multicast_row = row_of({ENTRY_WORD, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, RETURN_WORD});
  struct Case {
    Row row;
    std::uint32_t address;
    std::string outcome, after;
  };
  // The receive address must lie in 0x50000 to 0x57FFC and be divisible by 4; its word number,
  // address over 4, appears in the low bits of the first word starting 61: 0x57FFC gives 61915FFF.
  const Case cases[] = {
      {receiver_row, 0x50000, "ok", "41800003 641C0000 64000640 61914000 40A00005 43A00000 0 0 0"},
      {receiver_row, 0x57FFC, "ok", "41800003 641C0000 64000640 61915FFF 40A00005 43A00000 0 0 0"},
      {multicast_row, 0x52000, "ok", "41800003 6400C000 61994800 640BC640 40A00038 43A00000 0 0 0"},
      {receiver_row, 0x58000, "Address(360448)", hex(receiver_row)},
      {receiver_row, 0x4FFFC, "Address(327676)", hex(receiver_row)},
      {receiver_row, 0x50002, "Address(327682)", hex(receiver_row)},
      {sender_row, 0x50000, "Address(327680)", hex(sender_row)},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    EXPECT_EQ(outcome(patch_receiver_address(row, c.address)), c.outcome) << std::hex << c.address;
    EXPECT_EQ(hex(row), c.after) << std::hex << c.address;
  }
}

TEST(ExchangePatches, OffsetPlanDelaysEveryEventOfTheRow) {
  const Row sender = row_of({ENTRY_WORD, 0x40A0008B, 0x78000001, RETURN_WORD});
  const Row no_entry = row_of({0x40A0008B, 0x78000001, RETURN_WORD});
  const Row return_at_7 = row_of({ENTRY_WORD, 0x40A00001, 0x40A00002, 0x40A00003, 0x40A00004, 0x40A00005, 0x40A00006,
                                  RETURN_WORD});
  Row return_at_8 = return_at_7;
  return_at_8[7] = 0x40A00007;
  return_at_8[8] = RETURN_WORD;
  const Row no_return = row_of({ENTRY_WORD, 0x40A0008B, 0x78000001});
  struct Case {
    Row row;
    std::uint32_t cycles;
    std::string outcome, after;
  };
  // A zero offset changes nothing, even on a row without an entry word, which any nonzero offset
  // needs.
  const Case cases[] = {
      {no_entry, 0, "ok", hex(no_entry)},
      {sender, 10, "ok", "41800003 40A00009 40A0008B 78000001 43A00000 0 0 0 0"},
      {sender, 1, "ok", "41800003 40A00000 40A0008B 78000001 43A00000 0 0 0 0"},
      {sender, 0x80000, "ok", "41800003 40A7FFFF 40A0008B 78000001 43A00000 0 0 0 0"},
      {return_at_7, 2, "ok", "41800003 40A00001 40A00001 40A00002 40A00003 40A00004 40A00005 40A00006 43A00000"},
      {sender, 0x80001, "Schedule(\"plan offset range\")", hex(sender)},
      {return_at_8, 2, "Schedule(\"plan offset range\")", hex(return_at_8)},
      {no_entry, 2, "Schedule(\"plan offset entry\")", hex(no_entry)},
      {no_return, 2, "Schedule(\"plan offset return\")", hex(no_return)},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    EXPECT_EQ(outcome(offset_plan(row, c.cycles)), c.outcome) << hex(c.row) << " by " << c.cycles;
    EXPECT_EQ(hex(row), c.after) << hex(c.row) << " by " << c.cycles;
    if (c.outcome == "ok") {
      // A successful offset lengthens the row by exactly the requested cycles.
      EXPECT_EQ(cycles_of(row), cycles_of(c.row) + c.cycles);
    }
  }
}

TEST_F(ExchangePlans, BuildersReportAssembledPlansOnSuccessOnly) {
  const trelm::testing::RecordingEventSink sink;
  const std::vector<std::uint16_t> receivers = {1, 2, 3};
  // The && stops at the first failed build, so if the point-to-point plan fails the multicast is
  // never attempted and the ASSERT below reports it.
  const bool built =
      topology.point_to_point(0, 1, 16).has_value() && topology.multicast(0, receivers, 100, 5).has_value();
  // Both calls fail, the first on a duplicate tile and the second on an empty receiver set, and
  // must add no events, leaving exactly two.
  const bool failed = !topology.point_to_point(0, 0, 16).has_value() && !topology.multicast(0, {}, 100, 0).has_value();
  ASSERT_TRUE(built);
  ASSERT_TRUE(failed);
  const auto events = sink.events();

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, EventLevel::Debug);
  EXPECT_EQ(events[0].target, "trelm_exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"sender_logical", std::uint64_t{0}},
                                                       {"receiver_logical", std::uint64_t{1}},
                                                       {"count", std::uint64_t{16}}}));
  EXPECT_EQ(events[1].level, EventLevel::Debug);
  EXPECT_EQ(events[1].target, "trelm_exchange");
  EXPECT_EQ(events[1].message, "assembled multicast exchange");
  // The multicast event renders its receivers as one string and adds the schedule offset, which
  // the point-to-point event does not have.
  EXPECT_EQ(events[1].fields, (std::vector<EventField>{{"sender_logical", std::uint64_t{0}},
                                                       {"receiver_logical", std::string("[1, 2, 3]")},
                                                       {"count", std::uint64_t{100}},
                                                       {"schedule_offset", std::uint64_t{5}}}));
}

}  // namespace
}  // namespace trelm::exchange
