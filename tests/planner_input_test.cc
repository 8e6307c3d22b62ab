// The checks every planner runs on its caller's input, and the fresh tensor identifiers it hands out.
#include "compiler/core/planner_input.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/defect.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;
using testing::outcome;

// The largest tensor ID, used to push fresh-ID handout to its overflow edge.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Ranges are half-open, so a range ending exactly at the exchange window's start (0x50000) or at
// the end of data memory (0xE8000) passes, while one byte more fails. Empty or inverted ranges
// still pass here.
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
  // The hex base and limit are streamed only to name the failing case in the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_data_range(c.base, c.limit)), c.expected) << std::hex << c.base << ".." << c.limit;
  }
  // The low arena lies clear of the window, so the error comes from the high arena starting at
  // 0x50000, and its message names that arena's own range.
  const MemoryArena arenas[] = {MemoryArena::low(0x60000, 0x70000), MemoryArena::high(0x50000, 0x60000)};
  EXPECT_EQ(outcome(check_arenas(arenas)), "SRAM allocation failed: SRAM range [0x50000, 0x60000) overlaps the "
                                           "exchange window [0x50000, 0x58000)");
}

// Output tensor 5 matches the allocation in schedule_on_four_tiles, so only the tile varies
// between commands.
SharedKernelCommand command_on(std::uint16_t tile) {
  KernelCommand command;
  command.tile = tile;
  command.output = TensorId{5};
  return make_shared_value<KernelCommand>(std::move(command));
}

// Every allocation, transfer end, command and peak-SRAM entry sits on tile 3 or tile 0, the
// highest and lowest valid tiles of four. Each broken case can then push exactly one reference out
// of range.
Schedule schedule_on_four_tiles() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.allocations.push(Allocation{TensorId{5}, 3, 0x60000, 64, 0, 1, AllocationKind::home()});
  schedule.phases.push_back(Phase::exchange_phase({Transfer{0, 3, TensorId{5}, 64, std::nullopt}}));
  schedule.phases.push_back(Phase::compute_phase(OpId{1}, {command_on(3)}));
  schedule.peak_sram[3] = 64;
  return schedule;
}

// An empty schedule passes, so an absent tile count or absent phases are not errors in themselves.
TEST(PlannerInput, CallerSchedulesNameOnlyTheirOwnTilesAndLeaveRoomForFreshIds) {
  EXPECT_EQ(outcome(check_caller_schedule(schedule_on_four_tiles())), "ok");
  EXPECT_EQ(outcome(check_caller_schedule(Schedule{})), "ok");

  // Each change is applied to a fresh copy of the valid schedule, so the expected message comes
  // from that one change alone.
  const auto broken = [](auto change) {
    Schedule schedule = schedule_on_four_tiles();
    change(schedule);
    return outcome(check_caller_schedule(schedule));
  };
  // Tile 4 equals the tile count and is out of range, since the valid tiles are 0 to 3.
  EXPECT_EQ(broken([](Schedule& s) { s.allocations.push(Allocation{TensorId{6}, 4, 0x60000, 64, 0, 1, {}}); }),
            "invalid graph: an allocation on tile 4 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[0].as_exchange()->transfers[0].source_tile = 9; }),
            "invalid graph: a transfer's source on tile 9 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[0].as_exchange()->transfers[0].destination_tile = 4; }),
            "invalid graph: a transfer's destination on tile 4 is beyond the schedule's 4 tiles");
  EXPECT_EQ(broken([](Schedule& s) { s.phases[1].as_compute()->commands.push_back(command_on(4)); }),
            "invalid graph: a kernel command on tile 4 is beyond the schedule's 4 tiles");
  // A null shared command is reported on its own, rather than being dereferenced for its tile.
  EXPECT_EQ(broken([](Schedule& s) { s.phases[1].as_compute()->commands.push_back(nullptr); }),
            "invalid graph: a compute phase holds an empty kernel command");
  EXPECT_EQ(broken([](Schedule& s) { s.peak_sram[7] = 1; }),
            "invalid graph: a peak-SRAM entry on tile 7 is beyond the schedule's 4 tiles");
  // Fresh IDs are handed out after the largest ID in use, so an allocation holding U64_MAX leaves
  // none.
  EXPECT_EQ(broken([](Schedule& s) { s.allocations.push(Allocation{TensorId{U64_MAX}, 0, 0x60000, 64, 0, 1, {}}); }),
            "invalid graph: tensor ID 18446744073709551615 leaves no fresh tensor ID");
  // With zero tiles, every tile reference is out of range, and the allocation on tile 3 is the one
  // reported.
  EXPECT_EQ(broken([](Schedule& s) { s.tile_count = 0; }),
            "invalid graph: an allocation on tile 3 is beyond the schedule's 0 tiles");
}

// A source address two bytes past an accepted one is rejected.
TEST(PlannerInput, CallerDataTravelsFromWholeWords) {
  EXPECT_EQ(outcome(check_word_address("a source", TensorId{3}, 1, 0x90004)), "ok");
  EXPECT_EQ(outcome(check_word_address("a source", TensorId{3}, 1, 0x90002)),
            "invalid graph: a source tensor 3 on tile 1 starts at 0x90002, not on a whole word");
}

// On tile 1: tensor 4's home [0x90000, +0x100) live [0, 6), with tensor 5 right above it; tensor 4 has
// another home on tile 0. Aliases of tensor 4: 6 inside it while it lives, 7 outliving it; 8 views
// tensor 5 where tensor 5 is not; 9 and 10 view only each other. Tensor 11 has two homes live at once,
// tensor 12 two homes one after the other. Tensor 13 has a copy staged by exchange phase 2 beside its
// home, live [2, 4).
Schedule caller_views_schedule() {
  // Builds an alias allocation on tile 1 whose kind names the tensor it views.
  const auto alias = [](std::uint64_t tensor, std::uint32_t address, std::uint32_t size, std::uint64_t live_from,
                        std::uint64_t live_until, std::uint64_t source) {
    return testing::allocation(tensor, 1, address, size, live_from, live_until,
                               AllocationKind::home_alias(TensorId{source}));
  };
  return testing::schedule_with(
      2, {testing::home(4, 1, 0x90000, 0x100, 0, 6), testing::home(5, 1, 0x90100, 0x100),
          testing::home(4, 0, 0x80000, 0x1000), alias(6, 0x90080, 0x80, 2, 5, 4),
          alias(7, 0x90080, 0x80, 2, LIVE_FOREVER, 4), alias(8, 0x90000, 0x80, 0, LIVE_FOREVER, 5),
          alias(9, 0x90200, 0x40, 0, LIVE_FOREVER, 10), alias(10, 0x90200, 0x40, 0, LIVE_FOREVER, 9),
          testing::home(11, 1, 0xa0000, 0x100), testing::home(11, 1, 0xa2000, 0x100),
          testing::home(12, 1, 0xa4000, 0x100, 0, 3), testing::home(12, 1, 0xa5000, 0x100, 3, 6),
          testing::home(13, 1, 0xa6000, 0x100),
          testing::allocation(13, 1, 0x50000, 0x100, 2, 4, AllocationKind::exchange_staging(2))});
}

// Every view either way, with what holding asks and what addressing through the tensor asks.
TEST(PlannerInput, CallerViewsLieInStorageOfTheirTensorAndAddressedViewsStartAtItsOneLiveHome) {
  // Each view is judged twice: held asks whether the bytes lie in live storage of the tensor, and
  // addressed also asks that the view start at its single live home.
  struct Case {
    const char* name;
    CallerView view;
    const char* held;
    const char* addressed;
  };
  constexpr const char* OK = "ok";
  // NOT_HELD is a format template, filled in by expected from each case's own view, so one
  // constant serves many cases.
  constexpr const char* NOT_HELD = "invalid graph: add source tensor {} has no live home on tile {} holding its "
                                   "{}-byte shard at 0x{:x} over phases [{}, {})";
  // For example, 0x90000 plus 0x101 runs one byte past the 0x100-byte home. A view live over [5,
  // 7) outlasts the home's [0, 6). A view at 0xFFFFFFF0 plus 0x20 would run past the 32-bit
  // address space. Tensor 12 over [2, 4) spans both of its homes in turn, so neither home covers
  // it.
  const Case cases[] = {
      {"the whole home while it lives", {TensorId{4}, 1, 0x90000, 0x100, 0, 6}, OK, OK},
      {"its first rows", {TensorId{4}, 1, 0x90000, 0x40, 3, 4}, OK, OK},
      {"rows at an offset inside it", {TensorId{4}, 1, 0x90040, 0x40, 3, 4}, OK,
       "invalid graph: add source tensor 4 on tile 1 is addressed at its home 0x90000, not at its 64-byte shard "
       "at 0x90040"},
      {"an alias inside its source", {TensorId{6}, 1, 0x90080, 0x80, 2, 5}, OK, OK},
      {"an alias that outlives its source", {TensorId{7}, 1, 0x90080, 0x80, 2, 3}, NOT_HELD, NOT_HELD},
      {"an alias outside its source", {TensorId{8}, 1, 0x90000, 0x80, 0, 1}, NOT_HELD, NOT_HELD},
      {"aliases of each other", {TensorId{9}, 1, 0x90200, 0x40, 0, 1}, NOT_HELD, NOT_HELD},
      {"one byte more than the home", {TensorId{4}, 1, 0x90000, 0x101, 0, 6}, NOT_HELD, NOT_HELD},
      {"starting below the home", {TensorId{4}, 1, 0x8FFF8, 0x10, 0, 1}, NOT_HELD, NOT_HELD},
      {"after the home has ended", {TensorId{4}, 1, 0x90000, 0x100, 5, 7}, NOT_HELD, NOT_HELD},
      {"on a tile without a home", {TensorId{5}, 0, 0x90100, 0x100, 0, 1}, NOT_HELD, NOT_HELD},
      {"another tensor's bytes", {TensorId{4}, 1, 0x90100, 0x100, 0, 1}, NOT_HELD, NOT_HELD},
      {"an unknown tensor", {TensorId{14}, 1, 0x90000, 0x10, 0, 1}, NOT_HELD, NOT_HELD},
      {"the end of the address space", {TensorId{4}, 1, 0xFFFFFFF0, 0x20, 0, 1}, NOT_HELD, NOT_HELD},
      {"one of two homes live at once", {TensorId{11}, 1, 0xa2000, 0x100, 4, 5}, OK,
       "invalid graph: add source tensor 11 has two live homes on tile 1 at phase 4: 0xa0000 and 0xa2000"},
      {"the first of two homes in turn", {TensorId{12}, 1, 0xa4000, 0x100, 0, 3}, OK, OK},
      {"the second of two homes in turn", {TensorId{12}, 1, 0xa5000, 0x100, 3, 6}, OK, OK},
      {"across two homes in turn", {TensorId{12}, 1, 0xa4000, 0x100, 2, 4}, NOT_HELD, NOT_HELD},
      {"before a staged copy", {TensorId{13}, 1, 0xa6000, 0x100, 0, 2}, OK, OK},
      {"while a staged copy is read", {TensorId{13}, 1, 0xa6000, 0x100, 4, 5}, OK,
       "invalid graph: add source tensor 13 on tile 1 has an exchange-staged copy at 0x50000 that would be read "
       "instead of its 256-byte shard at 0xa6000"},
      {"after a staged copy", {TensorId{13}, 1, 0xa6000, 0x100, 5, 6}, OK, OK},
  };
  // The homes are indexed once from the unchanging schedule and then queried for each case.
  const Schedule schedule = caller_views_schedule();
  CallerHomes homes(schedule);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the NOT_HELD template is formatted, and every other expectation is compared as written.
    const auto expected = [&c](const char* text) {
      return std::string_view(text) == NOT_HELD
                 ? fmt::format(fmt::runtime(text), c.view.tensor.value, c.view.tile, c.view.bytes, c.view.address,
                               c.view.live_from, c.view.live_until)
                 : std::string(text);
    };
    // Both checks share the same lookup, so they differ only in what they demand of the homes
    // found.
    const TensorHomes found = homes.on_tile(c.view.tensor, c.view.tile);
    EXPECT_EQ(outcome(check_view_held(found, c.view, "add source", "shard")), expected(c.held));
    EXPECT_EQ(outcome(check_view_addressed(found, c.view, "add source", "shard")), expected(c.addressed));
  }
}

// CallerHomes works on the schedule it was built from. Once that schedule gains an allocation, any
// later lookup throws Defect, even one for a tensor the change did not touch.
TEST(PlannerInput, CallerHomesAreLookedUpBeforeTheScheduleChanges) {
  Schedule schedule = caller_views_schedule();
  CallerHomes homes(schedule);
  // Tensor 4 has one home on tile 1, and its home on tile 0 is not counted.
  EXPECT_EQ(homes.on_tile(TensorId{4}, 1).homes.size(), 1U);
  schedule.allocations.push(testing::home(15, 0, 0xb0000, 0x10));
  EXPECT_THROW((void)homes.on_tile(TensorId{5}, 1), Defect);
}

TEST(FreshTensorIds, HandOutEveryIdUpToTheLargestAndThenFail) {
  Schedule schedule;
  // With no allocations in use, the first fresh ID is 1.
  ASSERT_EQ(FreshTensorIds::after(schedule, "GeLU")->take().value(), TensorId{1});

  // The largest ID in use is U64_MAX - 2, so exactly two IDs remain, U64_MAX - 1 and U64_MAX. The
  // third take fails.
  schedule.allocations.push(Allocation{TensorId{U64_MAX - 2}, 0, 0x60000, 64, 0, 1, {}});
  Result<FreshTensorIds> ids = FreshTensorIds::after(schedule, "GeLU");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->take().value(), TensorId{U64_MAX - 1});
  EXPECT_EQ(ids->take().value(), TensorId{U64_MAX});
  EXPECT_EQ(error_text(ids->take().error()), "invalid graph: GeLU tensor ID overflow");

  // The block starts at U64_MAX - 3. Taking 5 would need IDs up to U64_MAX + 1 and fails, while
  // taking 4 ends exactly at U64_MAX and returns its first ID.
  FreshTensorIds block(U64_MAX - 3, "attention");
  EXPECT_EQ(error_text(block.take(5).error()), "invalid graph: attention tensor ID overflow");
  // The failed take of 5 left the block unchanged, so this take still starts at U64_MAX - 3.
  EXPECT_EQ(block.take(4).value(), U64_MAX - 3);  // a failed take takes nothing
  EXPECT_FALSE(block.take(1).has_value());

  // Once U64_MAX itself is in use, `after` fails before any take is made.
  schedule.allocations.push(Allocation{TensorId{U64_MAX}, 0, 0x70000, 64, 0, 1, {}});
  EXPECT_EQ(error_text(FreshTensorIds::after(schedule, "GeLU").error()), "invalid graph: GeLU tensor ID overflow");
}

}  // namespace
}  // namespace trelm
