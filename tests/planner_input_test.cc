// The checks every planner runs on its caller's input, and the fresh tensor identifiers it hands out.
#include "compiler/core/planner_input.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;
using testing::outcome;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(PlannerInput, DataRangesStayClearOfTheExchangeWindowAndInsideDataMemory) {
  struct Case {
    std::uint32_t base;
    std::uint32_t limit;
    const char* expected;
  };
  const Case cases[] = {
      {0x58000, 0xE8000, "ok"},
      {0x00000, 0x50000, "ok"},  // touches the window from below
      {0x4A000, 0x58000, "SRAM allocation failed: SRAM range [0x4a000, 0x58000) overlaps the exchange window "
                         "[0x50000, 0x58000)"},
      {0x57FFF, 0x60000, "SRAM allocation failed: SRAM range [0x57fff, 0x60000) overlaps the exchange window "
                         "[0x50000, 0x58000)"},
      {0x4F000, 0x50001, "SRAM allocation failed: SRAM range [0x4f000, 0x50001) overlaps the exchange window "
                         "[0x50000, 0x58000)"},
      {0xA0000, 0xE8001, "SRAM allocation failed: SRAM range [0xa0000, 0xe8001) ends beyond data memory at 0xe8000"},
      {0xE8000, 0x100000, "SRAM allocation failed: SRAM range [0xe8000, 0x100000) ends beyond data memory at 0xe8000"},
      {0x60000, 0x60000, "ok"},  // empty: the planner reports it with its own message
      {0x60000, 0x50000, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_data_range(c.base, c.limit)), c.expected) << std::hex << c.base << ".." << c.limit;
  }
  const MemoryArena arenas[] = {MemoryArena::low(0x60000, 0x70000), MemoryArena::high(0x50000, 0x60000)};
  EXPECT_EQ(outcome(check_arenas(arenas)), "SRAM allocation failed: SRAM range [0x50000, 0x60000) overlaps the "
                                           "exchange window [0x50000, 0x58000)");
}

SharedKernelCommand command_on(std::uint16_t tile) {
  KernelCommand command;
  command.tile = tile;
  command.output = TensorId{5};
  return make_shared_value<KernelCommand>(std::move(command));
}

Schedule schedule_on_four_tiles() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.allocations.push(Allocation{TensorId{5}, 3, 0x60000, 64, 0, 1, AllocationKind::home()});
  schedule.phases.push_back(Phase::exchange_phase({Transfer{0, 3, TensorId{5}, 64, std::nullopt}}));
  schedule.phases.push_back(Phase::compute_phase(OpId{1}, {command_on(3)}));
  schedule.peak_sram[3] = 64;
  return schedule;
}

TEST(PlannerInput, CallerSchedulesNameOnlyTheirOwnTilesAndLeaveRoomForFreshIds) {
  EXPECT_EQ(outcome(check_caller_schedule(schedule_on_four_tiles())), "ok");
  EXPECT_EQ(outcome(check_caller_schedule(Schedule{})), "ok");

  const auto broken = [](auto change) {
    Schedule schedule = schedule_on_four_tiles();
    change(schedule);
    return outcome(check_caller_schedule(schedule));
  };
  EXPECT_EQ(broken([](Schedule& s) { s.allocations.push(Allocation{TensorId{6}, 4, 0x60000, 64, 0, 1, {}}); }),
            "invalid graph: an allocation on tile 4 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[0].as_exchange()->transfers[0].source_tile = 9; }),
            "invalid graph: a transfer's source on tile 9 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[0].as_exchange()->transfers[0].destination_tile = 4; }),
            "invalid graph: a transfer's destination on tile 4 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[1].as_compute()->commands.push_back(command_on(4)); }),
            "invalid graph: a kernel command on tile 4 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[1].as_compute()->commands.push_back(nullptr); }),
            "invalid graph: a compute phase holds an empty kernel command");
  EXPECT_EQ(broken([](Schedule& s) { s.peak_sram[7] = 1; }),
            "invalid graph: a peak-SRAM entry on tile 7 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.allocations.push(Allocation{TensorId{U64_MAX}, 0, 0x60000, 64, 0, 1, {}}); }),
            "invalid graph: tensor ID 18446744073709551615 leaves no fresh tensor ID");
  EXPECT_EQ(broken([](Schedule& s) { s.tile_count = 0; }),
            "invalid graph: an allocation on tile 3 is beyond the schedule's 0 tiles");
}

TEST(PlannerInput, CallerDataTravelsFromWholeWords) {
  EXPECT_EQ(outcome(check_word_address("a source", TensorId{3}, 1, 0x90004)), "ok");
  EXPECT_EQ(outcome(check_word_address("a source", TensorId{3}, 1, 0x90002)),
            "invalid graph: a source tensor 3 on tile 1 starts at 0x90002, not on a whole word");
}

TEST(FreshTensorIds, HandOutEveryIdUpToTheLargestAndThenFail) {
  Schedule schedule;
  ASSERT_EQ(FreshTensorIds::after(schedule, "GeLU")->take().value(), TensorId{1});

  schedule.allocations.push(Allocation{TensorId{U64_MAX - 2}, 0, 0x60000, 64, 0, 1, {}});
  Result<FreshTensorIds> ids = FreshTensorIds::after(schedule, "GeLU");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->take().value(), TensorId{U64_MAX - 1});
  EXPECT_EQ(ids->take().value(), TensorId{U64_MAX});
  EXPECT_EQ(error_text(ids->take().error()), "invalid graph: GeLU tensor ID overflow");

  FreshTensorIds block(U64_MAX - 3, "attention");
  EXPECT_EQ(error_text(block.take(5).error()), "invalid graph: attention tensor ID overflow");
  EXPECT_EQ(block.take(4).value(), U64_MAX - 3);  // a failed take takes nothing
  EXPECT_FALSE(block.take(1).has_value());

  schedule.allocations.push(Allocation{TensorId{U64_MAX}, 0, 0x70000, 64, 0, 1, {}});
  EXPECT_EQ(error_text(FreshTensorIds::after(schedule, "GeLU").error()), "invalid graph: GeLU tensor ID overflow");
}

}  // namespace
}  // namespace trelm
