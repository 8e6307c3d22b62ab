// Row-shard choice, tile choice for new data, lifetime ending and resident marking.
#include <cstdint>
#include <optional>
#include <string>
#include <ranges>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/tile_choice.h"
#include "compiler/rowwise/row_shard_choice.h"
#include "compiler/rowwise/tensor_lifetimes.h"
#include "tests/rowwise_test_support.h"

namespace trelm::rowwise {
namespace {

using testing::call_on;
using testing::caller_faults;
using testing::expect_rule;
using testing::graph;
using testing::Outcome;
using testing::outcome;
using testing::RuleCase;
using testing::schedule_with;

// Every allocation built here is 32 bytes, so one at 0x100 covers 0x100 up to 0x120; that size
// decides which cases below overlap.
Allocation allocation(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t live_from,
                      std::uint64_t live_until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, 32, live_from, live_until, kind};
}

// Lists the live_until of every allocation in the order the store iterates, which the expectations
// follow position by position.
std::vector<std::uint64_t> ends_of(const Schedule& schedule) {
  std::vector<std::uint64_t> ends;
  for (const Allocation& entry : schedule.allocations) {
    ends.push_back(entry.live_until);
  }
  return ends;
}

TEST(RowShardChoice, ZeroSizesOrNoArenaChooseNothing) {
  const Schedule schedule = schedule_with(2, {});
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x2000)};
  // With 4096 bytes per tile all 12 rows fit unsplit, so the answer is the full height; each zero
  // argument, or an empty arena list, yields no answer.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, arenas), 12);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 0, 16, 12, 1, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 0, 12, 1, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 0, 1, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 0, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, {}), std::nullopt);
}

TEST(RowShardChoice, StorageEndingByTheNextPhaseIsFree) {
  // One phase appended so far: the copies are live from phase 2 on.
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x1180)};
  Schedule schedule = schedule_with(1, {Allocation{TensorId{0}, 0, 0x1000, 0x180, 0, 2, AllocationKind::home()}},
                                  {Phase::exchange_phase()});
  // Ending at 2, the existing storage is gone by the time the copies start, so the full 12 rows
  // fit.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, arenas), 12);
  // Ending at 3 overlaps the copies, and the only tile has no byte left, so no height fits.
  schedule.allocations.set_live_until({0}, 3);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, arenas), std::nullopt);
}

TEST(RowShardChoice, AnswersTheTallestShardOfTheFittingGrid) {
  // 192 bytes per tile hold 6 rows of 16 columns: target 11 finds the grid of 2 and answers 6.
  const Schedule schedule = schedule_with(2, {});
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x10c0)};
  // 0xc0 bytes take 6 rows at 32 bytes each, so the 12 rows go over 2 tiles with 6 apiece.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, arenas), 6);
  // 13 rows over 3 tiles: shards of 5, 4 and 4 rows.
  const Schedule three_tiles = schedule_with(3, {});
  // 0xa0 bytes take 5 rows, exactly the tallest of the 5, 4 and 4 shards.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(three_tiles, 13, 16, 13, 1,
                                                      std::vector<MemoryArena>{MemoryArena::low(0x1000, 0x10a0)}),
            5);
}

TEST(RowShardChoice, AbsurdCopyCountsFailAtOnce) {
  const Schedule schedule = schedule_with(4, {});
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x2000)};
  // A copy count of 2^60 must give no answer, even though a single 32-byte row would fit the
  // 0x1000-byte arena once.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 1, 16, 1, std::size_t{1} << 60, arenas),
            std::nullopt);
}

TEST(RowShardChoice, ChoosesNothingForSchedulesOrArenasNoPlannerAccepts) {
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x1180)};
  // The unfaulted schedule gives 12 with these arguments, so every nullopt below comes from the
  // fault or the arena alone.
  ASSERT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule_with(2, {}), 12, 16, 12, 2, arenas), 12);
  for (const testing::CallerFault& fault : caller_faults()) {
    Schedule schedule = schedule_with(2, {});
    fault.apply(schedule);
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas), std::nullopt) << fault.name;
  }
  // Each of these arenas alone gives no answer; the failure message prints the arena through fmt's
  // debug format.
  for (const MemoryArena arena : {MemoryArena::low(0x50000, 0x60000), MemoryArena::low(0xe0000, 0xe8008)}) {
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule_with(2, {}), 12, 16, 12, 2, std::vector{arena}),
              std::nullopt)
        << fmt::format("{:?}", arena);
  }
}

TEST(TileChooser, TakesTheLeastOccupiedCandidateAfterPlacementThenTheLowerTile) {
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x100, 0x200)};
  // The arena spans 0x100 bytes from 0x100; placing 0x20 would leave tiles 1, 2 and 3 with 0x60,
  // 0x40 and 0x40 bytes in use, and tile 0 cannot take it at all.
  OccupiedIntervalsByTile occupied{
      {{0x100, 0x1f0}},  // tile 0: no room for 0x20 bytes
      {{0x100, 0x140}},  // tile 1: 0x40 busy
      {{0x180, 0x1a0}},  // tile 2: 0x20 busy, room at 0x100
      {{0x100, 0x120}},  // tile 3: 0x20 busy, room at 0x120
      {},                // tile 4: excluded below
  };
  TileChooser chooser;
  // Tiles 2 and 3 tie at 0x40 after placement, so the lower tile wins, at its lowest free address
  // 0x100 below its busy run; the predicate drops tile 4, which as the emptiest would otherwise
  // win.
  const auto placed =
      chooser.place(occupied, 0x20, arenas, 8, [](std::uint16_t tile) { return tile != 4; });
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(*placed, (TilePlacement{2, 0x100}));
  // A success inserts the new interval into the chosen tile's list in address order and leaves the
  // other tiles as they were.
  EXPECT_EQ(occupied[2], (OccupiedIntervals{{0x100, 0x120}, {0x180, 0x1a0}}));
  EXPECT_EQ(occupied[3], (OccupiedIntervals{{0x100, 0x120}}));

  const OccupiedIntervalsByTile before = occupied;
  // 0x200 bytes exceed the whole arena, and a failure must leave every tile's intervals untouched.
  EXPECT_EQ(chooser.place(occupied, 0x200, arenas, 8, [](std::uint16_t) { return true; }), std::nullopt);
  EXPECT_EQ(occupied, before);
}

TEST(TileChooser, CountsOccupancyOncePerArenaItMeets) {
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x100, 0x200), MemoryArena::low(0x180, 0x280)};
  // Each arena clips the intervals on its own: the first counts 0x100..0x110 and 0x1f0..0x200, the
  // second 0x1f0..0x280, so the bytes 0x1f0..0x200 inside both arenas count twice, 0xb0 in all.
  EXPECT_EQ(bytes_in_arenas(OccupiedIntervals{{0x0, 0x110}, {0x1f0, 0x300}}, arenas), 0x10 + 0x10 + 0x90);
}

TEST(EndTensorLifetimes, FollowsAliasLinksInBothDirectionsAndTransitively) {
  // 2 is a view of 1 and 3 a view of 2; 5 is a view of 4; 6 is unrelated.
  const auto build = [] {
    // Two exchange phases make the phase count 2, the end every ended allocation receives.
    return schedule_with(1,
                       {allocation(1, 0, 0x100, 0, LIVE_FOREVER),
                        allocation(2, 0, 0x100, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1})),
                        allocation(3, 0, 0x100, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{2})),
                        allocation(4, 0, 0x200, 0, LIVE_FOREVER),
                        allocation(5, 0, 0x200, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{4})),
                        allocation(6, 0, 0x100, 0, LIVE_FOREVER)},
                       {Phase::exchange_phase(), Phase::exchange_phase()});
  };
  const std::uint64_t open = LIVE_FOREVER;
  struct Case {
    std::vector<TensorId> ended;
    std::vector<std::uint64_t> expected;
  };
  // Ending 1 or 3 reaches the whole chain 1, 2, 3 through the alias links in either direction;
  // naming 5 twice ends 4 and 5 once; an empty list changes nothing, and tensor 6 shares address
  // 0x100 with the chain but has no link to it.
  const std::vector<Case> cases{
      {{TensorId{1}}, {2, 2, 2, open, open, open}},
      {{TensorId{3}}, {2, 2, 2, open, open, open}},
      {{TensorId{5}, TensorId{5}}, {open, open, open, 2, 2, open}},
      {{}, {open, open, open, open, open, open}},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    Schedule schedule = build();
    ASSERT_EQ(outcome(end_tensor_lifetimes(schedule, cases[index].ended)), "ok");
    EXPECT_EQ(ends_of(schedule), cases[index].expected) << "case " << index;
  }
}

TEST(EndTensorLifetimes, LeavesStagingFiniteEndsAndOtherTensorsAlone) {
  // Tensor 1 has an open home, a home already ending at 1 and an open staging copy; with one
  // phase, only the open home takes end 1.
  Schedule schedule = schedule_with(1,
                                  {allocation(1, 0, 0x100, 0, LIVE_FOREVER),
                                   allocation(1, 0, 0x180, 0, 1),
                                   allocation(1, 0, 0x200, 0, LIVE_FOREVER, AllocationKind::exchange_staging(0)),
                                   allocation(2, 0, 0x100, 0, LIVE_FOREVER)},
                                  {Phase::exchange_phase()});
  // Placements hand their tensors over as any sequence.
  const std::vector<RowShardPlacement> shards{RowShardPlacement{0, 0, 1, 16, TensorId{1}, 0x100}};
  // A view that projects each placement to its tensor is accepted as the list of tensors.
  ASSERT_EQ(outcome(end_tensor_lifetimes(schedule, shards | std::views::transform(&RowShardPlacement::tensor))), "ok");
  EXPECT_EQ(ends_of(schedule), (std::vector<std::uint64_t>{1, 1, LIVE_FOREVER, LIVE_FOREVER}));
}

TEST(EndTensorLifetimes, FailuresChangeNothing) {
  const Schedule original =
      schedule_with(1,
                  {allocation(1, 0, 0x100, 0, LIVE_FOREVER),
                   allocation(2, 0, 0x100, 2, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1}))},
                  {Phase::exchange_phase(), Phase::exchange_phase()});
  Schedule schedule = original;
  // Tensor 9 is unknown, so the call fails even though tensor 1 could end, and the schedule is
  // left exactly as it was.
  EXPECT_EQ(outcome(end_tensor_lifetimes(schedule, std::vector{TensorId{1}, TensorId{9}})),
            graph("cannot end unknown tensor 9"));
  EXPECT_EQ(schedule, original);
  // The alias becomes live only at the current phase count.
  EXPECT_EQ(outcome(end_tensor_lifetimes(schedule, TensorId{1})),
            graph("tensor cannot end before an alias becomes live"));
  EXPECT_EQ(schedule, original);
}

// An alias with a finite end used to stay live after the home behind it ended: the call succeeded
// and allocation validation then refused the schedule.
TEST(EndTensorLifetimes, NeverLeavesAnAliasLiveOutsideItsSource) {
  const AllocationKind view_of_1 = AllocationKind::home_alias(TensorId{1});
  const AllocationKind view_of_2 = AllocationKind::home_alias(TensorId{2});
  const Allocation ending_home = allocation(1, 0, 0x100, 0, LIVE_FOREVER);
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::string expected;  // the outcome of ending tensor 1 at phase 2
    bool validates;        // whether the schedule validates afterwards
  };
  // Tensor 1's only home covers 0x100..0x120 on tile 0 and is ended at phase 2; an alias may
  // outlast that only if another home of tensor 1 still covers it, and for the chain the error
  // names the direct alias 2 with its own end 6, not alias 3.
  const std::vector<Case> cases{
      {"alias live past the phase count", {ending_home, allocation(2, 0, 0x100, 0, 5, view_of_1)},
       graph("tensor 1 cannot end at phase 2 while its alias 2 on tile 0 at 0x100 stays live until phase 5"), true},
      {"alias of that alias",
       {ending_home, allocation(2, 0, 0x100, 0, 6, view_of_1), allocation(3, 0, 0x100, 0, 5, view_of_2)},
       graph("tensor 1 cannot end at phase 2 while its alias 2 on tile 0 at 0x100 stays live until phase 6"), true},
      {"alias ending at the phase count", {ending_home, allocation(2, 0, 0x100, 0, 2, view_of_1)}, "ok", true},
      {"alias ending before it", {ending_home, allocation(2, 0, 0x100, 0, 1, view_of_1)}, "ok", true},
      {"alias inside another home of its source",
       {ending_home, allocation(1, 0, 0x200, 0, 8), allocation(2, 0, 0x200, 0, 5, view_of_1)}, "ok", true},
      {"alias inside a home of its source on its own tile",
       {ending_home, allocation(1, 1, 0x100, 0, 8), allocation(2, 1, 0x100, 0, 5, view_of_1)}, "ok", true},
      // Outside every home before the call too: not this call's doing.
      {"alias that was never inside its source", {ending_home, allocation(2, 0, 0x180, 0, 5, view_of_1)}, "ok", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Schedule original = schedule_with(2, test.allocations, {Phase::exchange_phase(), Phase::exchange_phase()});
    Schedule schedule = original;
    const auto result = end_tensor_lifetimes(schedule, TensorId{1});
    EXPECT_EQ(outcome(result), test.expected);
    EXPECT_EQ(outcome(validate_allocations(schedule)) == "ok", test.validates);
    // On refusal the schedule must be unchanged, and the block below shows why refusing matters:
    // forcing every open allocation to end at 2 anyway makes validation report a memory error.
    if (!result) {
      EXPECT_EQ(schedule, original);
      // Ending the open allocations anyway strands the alias.
      std::vector<std::uint64_t> open;
      // Positions of the open allocations, which in the refused cases are only tensor 1's home,
      // since every alias there has a finite end.
      for (std::uint64_t position = 0; position < original.allocations.size(); ++position) {
        if (original.allocations[position].is_live_forever()) {
          open.push_back(position);
        }
      }
      Schedule unchecked = original;
      unchecked.allocations.set_live_until(open, 2);
      const Result<void> valid = validate_allocations(unchecked);
      EXPECT_TRUE(!valid && valid.error().is_memory());
    }
  }
}

TEST(MakeTensorsResident, MarksHomesFromTheStartOnly) {
  // The start is a position in the allocation store: 1 leaves tensor 1's allocation at position 0
  // alone, and only tensor 2's home from position 1 on becomes resident.
  Schedule schedule = schedule_with(1, {allocation(1, 0, 0x140, 1, 2),
                                      allocation(2, 0, 0x100, 3, 4),
                                      allocation(3, 0, 0x100, 3, 4, AllocationKind::home_alias(TensorId{2})),
                                      allocation(2, 0, 0x200, 3, 4, AllocationKind::exchange_staging(2))});
  ASSERT_EQ(outcome(make_tensors_resident_since(schedule, 1, std::vector{TensorId{2}})), "ok");
  EXPECT_EQ(schedule.allocations[0].live_from, 1U);
  EXPECT_TRUE(schedule.allocations[1].is_resident());
  EXPECT_FALSE(schedule.allocations[2].is_resident()) << "aliases are not followed";
  EXPECT_FALSE(schedule.allocations[3].is_resident()) << "staging is not a home";
}

TEST(MakeTensorsResident, RejectsBadStartsAndTensorsWithoutAHome) {
  const Schedule original = schedule_with(1, {allocation(1, 0, 0x100, 1, 2),
                                            allocation(2, 0, 0x200, 1, 2, AllocationKind::exchange_staging(0))});
  struct Case {
    std::uint64_t start;
    std::vector<TensorId> tensors;
    std::string expected;
  };
  // With two allocations, start 3 is out of range while 2, the store size, is accepted with no
  // tensors; tensor 1's home lies before start 1, and tensor 2 has only staging, which counts as
  // no home. Every case, failing or not, must leave the schedule unchanged.
  const std::vector<Case> cases{
      {3, {}, graph("resident allocation start is out of range")},
      {1, {TensorId{1}}, graph("newly appended tensors must not have allocations before allocation_start")},
      {1, {TensorId{2}}, graph("cannot retain unknown tensor 2")},
      {0, {TensorId{7}}, graph("cannot retain unknown tensor 7")},
      {2, {}, "ok"},
  };
  for (const Case& test : cases) {
    Schedule schedule = original;
    EXPECT_EQ(outcome(make_tensors_resident_since(schedule, test.start, test.tensors)), test.expected);
    EXPECT_EQ(schedule, original);
  }
}

// Storage that a tensor gave up may since hold another tensor: marking the first resident again
// used to let both live on the same bytes.
TEST(MakeTensorsResident, NeverRevivesStorageThatAnotherTensorReused) {
  const AllocationKind staging = AllocationKind::exchange_staging(1);
  const AllocationKind view_of_1 = AllocationKind::home_alias(TensorId{1});
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint64_t start;
    std::vector<TensorId> tensors;
    Outcome expected;
  };
  // Reviving storage that ended at phase 1 fails while another home, a staging copy or an earlier
  // tenant overlaps its 32 bytes on the same tile, and reviving a view alone fails while its
  // source ends at 2; the same address on tile 1, the next bytes at 0x120, or a view revived with
  // its source do not clash.
  const std::vector<Case> cases{
      {"reused by a later home", {allocation(1, 0, 0x100, 0, 1), allocation(2, 0, 0x100, 1, LIVE_FOREVER)}, 0,
       {TensorId{1}}, Outcome::GraphError},
      {"partly reused", {allocation(1, 0, 0x100, 0, 1), allocation(2, 0, 0x110, 1, 2)}, 0, {TensorId{1}},
       Outcome::GraphError},
      {"reused by staging", {allocation(1, 0, 0x100, 0, 1), allocation(2, 0, 0x100, 1, 2, staging)}, 0,
       {TensorId{1}}, Outcome::GraphError},
      {"used before it began", {allocation(2, 0, 0x100, 0, 1), allocation(1, 0, 0x100, 1, 2)}, 1, {TensorId{1}},
       Outcome::GraphError},
      {"two tensors that took turns", {allocation(1, 0, 0x100, 0, 1), allocation(2, 0, 0x100, 1, 2)}, 0,
       {TensorId{1}, TensorId{2}}, Outcome::GraphError},
      {"a view whose source ends", {allocation(1, 0, 0x100, 0, 2), allocation(3, 0, 0x100, 0, 1, view_of_1)}, 0,
       {TensorId{3}}, Outcome::GraphError},
      {"the same bytes on another tile", {allocation(1, 0, 0x100, 0, 1), allocation(2, 1, 0x100, 1, 2)}, 0,
       {TensorId{1}}, Outcome::Lowers},
      {"the bytes beside it", {allocation(1, 0, 0x100, 0, 1), allocation(2, 0, 0x120, 1, 2)}, 0, {TensorId{1}},
       Outcome::Lowers},
      {"a view and its source", {allocation(1, 0, 0x100, 0, 2), allocation(3, 0, 0x100, 0, 1, view_of_1)}, 0,
       {TensorId{1}, TensorId{3}}, Outcome::Lowers},
  };
  std::vector<RuleCase> rules;
  for (const Case& test : cases) {
    // The rule closure copies its case, so the inner lambda's reference points at that copy and
    // stays valid after the loop moves on.
    rules.push_back({test.name, [=] {
                       return call_on(
                           schedule_with(2, test.allocations, {Phase::exchange_phase(), Phase::exchange_phase()}),
                           [&](Schedule& schedule) {
                             return make_tensors_resident_since(schedule, test.start, test.tensors);
                           });
                     },
                     test.expected});
  }
  expect_rule(rules);
}

TEST(TensorLifetimes, RejectCallerSchedulesBeyondTheTileCount) {
  // A two-tile schedule with one open home of tensor 0; both calls lower on it, so each GraphError
  // below comes from the applied fault.
  const Schedule sound = schedule_with(2, {allocation(0, 0, 0x100, 0, LIVE_FOREVER)}, {Phase::exchange_phase()});
  // Takes the schedule by value so each rule owns its own copy, whether sound or faulty.
  const auto ending = [](Schedule schedule) {
    return [=] {
      return call_on(schedule, [](Schedule& changed) { return end_tensor_lifetimes(changed, TensorId{0}); });
    };
  };
  const auto retaining = [](Schedule schedule) {
    return [=] {
      return call_on(schedule, [](Schedule& changed) { return make_tensors_resident(changed, TensorId{0}); });
    };
  };
  std::vector<RuleCase> cases{
      {"ending in a sound schedule", ending(sound), Outcome::Lowers},
      {"retaining in a sound schedule", retaining(sound), Outcome::Lowers},
  };
  for (const testing::CallerFault& fault : caller_faults()) {
    Schedule faulty = sound;
    fault.apply(faulty);
    cases.push_back({fault.name, ending(faulty), Outcome::GraphError});
    cases.push_back({fault.name, retaining(faulty), Outcome::GraphError});
  }
  expect_rule(cases);
}

}  // namespace
}  // namespace trelm::rowwise
