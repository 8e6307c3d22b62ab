// The allocation store, its query index and the occupied-interval lists.
#include <algorithm>
#include <array>
#include <cstdint>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/allocation_store_index.h"
#include "compiler/core/occupied_intervals.h"
#include "support/debug_format.h"
#include "support/defect.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::allocation;

// The live-forever end value, used both as the end of a resident lifetime and as a query bound
// meaning "to the end"; the debug-form test shows it printed as 18446744073709551615, the largest
// 64-bit value.
constexpr std::uint64_t MAX = LIVE_FOREVER;

// Whether the store's index is built, read from its debug form.
bool has_index(const AllocationStore& store) {
  // The store's debug form wraps the index in a Mutex form that reads "data: None" until the index
  // is built, so the index exists exactly when that text is missing.
  return fmt::format("{:?}", store).find("data: None") == std::string::npos;
}

// Counts raw entries in the index's live-forever list, stale ones included, which is how the tests
// below see whether a query compacted the list or retiming left old entries behind.
std::uint64_t live_forever_entries(const AllocationStore& store) {
  return store.with_index([](const AllocationStoreIndex& index) { return index.live_forever.size(); });
}

// The answers the index must reproduce, computed from the list alone.
namespace scan {

bool overlaps(const Allocation& a, std::uint64_t from, std::uint64_t until) {
  return from < until && a.live_from < until && a.live_until > from;
}

// Reference answer for overlapping_indices: every position whose lifetime overlaps the span, in
// ascending order, with no look at size or kind.
std::vector<std::uint64_t> overlapping(const AllocationStore& store, std::uint64_t from, std::uint64_t until) {
  std::vector<std::uint64_t> positions;
  for (std::uint64_t p = 0; p < store.size(); ++p) {
    if (overlaps(store[p], from, until)) {
      positions.push_back(p);
    }
  }
  return positions;
}

// Reference answer for occupied_intervals_by_tile: each overlapping allocation's byte range is
// clipped to the window [base, limit) and added to its tile's list, and each list is then sorted
// and merged. The end comes from saturating_end, so 0xFFFFFFF0 plus 0x100 gives 0xFFFFFFFF instead
// of wrapping, as the occupancy test expects.
OccupiedIntervalsByTile occupancy(const AllocationStore& store, std::uint16_t tiles, std::uint64_t from,
                                  std::uint64_t until, std::uint32_t base, std::uint32_t limit) {
  OccupiedIntervalsByTile occupied(tiles);
  for (const Allocation& a : store) {
    const std::uint32_t start = std::max(a.address, base);
    const std::uint32_t end = std::min(a.saturating_end(), limit);
    // The start < end check drops zero-sized allocations and any range wholly outside the window;
    // an allocation at 0x80 of size 0x100 in the window 0x100..0x200 gives start 0x100 and end
    // 0x180, and is kept.
    if (overlaps(a, from, until) && start < end) {
      occupied.at(a.tile).emplace_back(start, end);
    }
  }
  // Merging puts each tile's list in the same sorted, merged form the index returns, so the two
  // can be compared with ==.
  merge_occupied_intervals(occupied);
  return occupied;
}

// Reference for is_live_at: any allocation of the tensor on that tile counts, whatever its kind,
// when the phase lies in its half-open lifetime live_from <= phase < live_until.
bool is_live_at(const AllocationStore& store, TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
  return std::ranges::any_of(store, [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.live_from <= phase && phase < a.live_until;
  });
}

// Empty for an empty list; otherwise value_or(0) seeds the first comparison and the loop keeps the
// largest tensor value seen.
std::optional<std::uint64_t> maximum_tensor(const AllocationStore& store) {
  std::optional<std::uint64_t> maximum;
  for (const Allocation& a : store) {
    maximum = std::max(maximum.value_or(0), a.tensor.value);
  }
  return maximum;
}

// Reference for indices_for_tensors: positions in ascending list order whatever the set's order,
// and tensors with no allocation add nothing.
std::vector<std::uint64_t> of_tensors(const AllocationStore& store, const std::unordered_set<TensorId>& tensors) {
  std::vector<std::uint64_t> positions;
  for (std::uint64_t p = 0; p < store.size(); ++p) {
    if (tensors.contains(store[p].tensor)) {
      positions.push_back(p);
    }
  }
  return positions;
}

}  // namespace scan

// Normalising sorts a list only when some start is lower than the one before it, then sweeps once,
// merging ranges that overlap or touch. In the first case the sort gives
// {0,4},{4,6},{8,12},{10,16}, and the sweep joins the touching pair into {0,6} and the overlapping
// pair into {8,16}.
TEST(OccupiedIntervals, NormaliseSortsOnlyWhenStartsDecreaseAndMergesTouchingRanges) {
  struct Case {
    OccupiedIntervals input;
    OccupiedIntervals expected;
  };
  const Case cases[] = {
      {{{8, 12}, {0, 4}, {4, 6}, {10, 16}}, {{0, 6}, {8, 16}}},
      {{}, {}},
      {{{0, 4}, {4, 8}}, {{0, 8}}},
      // Equal starts do not sort; the sweep still merges.
      {{{0, 8}, {0, 4}}, {{0, 8}}},
      // An empty or inverted range is kept and merges like any other.
      {{{4, 2}, {6, 8}}, {{4, 2}, {6, 8}}},
      {{{4, 4}, {4, 9}}, {{4, 9}}},
  };
  for (const Case& c : cases) {
    OccupiedIntervals intervals = c.input;
    normalize_occupied_intervals(intervals);
    EXPECT_EQ(intervals, c.expected) << fmt::format("{}", debug(c.input));
  }
  // merge_occupied_intervals normalises each tile's list on its own: tile 0 sorts and joins into
  // {0,8}, the empty tile stays empty, and tile 2 keeps {1,2} and {3,4} apart because of the gap
  // between 2 and 3.
  OccupiedIntervalsByTile by_tile = {{{4, 8}, {0, 4}}, {}, {{1, 2}, {3, 4}}};
  merge_occupied_intervals(by_tile);
  EXPECT_EQ(by_tile, (OccupiedIntervalsByTile{{{0, 8}}, {}, {{1, 2}, {3, 4}}}));
}

TEST(AllocationStore, OverlapQueriesOverHalfOpenSpans) {
  struct Case {
    std::vector<Allocation> allocations;
    std::uint64_t from, until;
    std::vector<std::uint64_t> expected;
  };
  // The end is exclusive: the span 4..9 meets the lifetime 2..5, but 5..9 and 0..2 only touch it
  // and find nothing.
  const std::vector<Allocation> two_to_five = {allocation(1, 0, 0, 16, 2, 5)};
  const std::vector<Allocation> forever_from_seven = {allocation(1, 0, 0, 16, 7, MAX)};
  // Arguments run tensor, tile, address, size, live_from, live_until and kind, as the debug-form
  // test shows. Overlap is by lifetime alone, so the zero-sized allocation at position 2 still
  // appears in the results. For the span 3..4, position 0 (0..3) has ended and position 3 (4..6)
  // has not started, which leaves {1, 2, 4}.
  const std::vector<Allocation> mixed = {
      allocation(1, 0, 0, 16, 0, 3), allocation(2, 1, 0, 16, 0, MAX), allocation(3, 0, 16, 0, 2, 9),
      allocation(4, 2, 0, 16, 4, 6, AllocationKind::exchange_staging(4)),
      allocation(5, 0, 32, 16, 1, 8, AllocationKind::home_alias(TensorId{1}))};
  // Lifetimes 6..4, MAX..MAX, 3..3 and MAX..9; under the scan's rule only positions 0 and 2
  // overlap 2..MAX or 2..10, because the two starting at MAX fail MAX < until.
  const std::vector<Allocation> empty_lifetimes = {allocation(1, 0, 0, 16, 6, 4), allocation(2, 0, 0, 16, MAX, MAX),
                                                   allocation(3, 0, 0, 16, 3, 3), allocation(4, 0, 0, 16, MAX, 9)};
  const Case cases[] = {
      {{}, 0, 10, {}},
      {two_to_five, 4, 9, {0}},
      {two_to_five, 5, 9, {}},
      {two_to_five, 0, 2, {}},
      {forever_from_seven, 0, 8, {0}},
      {forever_from_seven, 0, 7, {}},
      {mixed, 5, 5, {}},
      {mixed, 6, 5, {}},
      {mixed, 0, MAX, {0, 1, 2, 3, 4}},
      {mixed, 3, 4, {1, 2, 4}},
      {mixed, 8, MAX, {1, 2}},
      // Retiming can leave a lifetime that starts at or after its end: it overlaps by the same test as
      // any other, and one that starts at the end value overlaps nothing, not even a span to the end.
      {empty_lifetimes, 2, MAX, {0, 2}},
      {empty_lifetimes, 2, 10, {0, 2}},
  };
  for (const Case& c : cases) {
    const AllocationStore store(c.allocations);
    EXPECT_EQ(store.overlapping_indices(c.from, c.until), c.expected) << c.from << ".." << c.until;
    // overlapping_allocations must yield pointers into the store itself, in the same order as the
    // positions, so the expected list is built from the store's own elements and compared by
    // address.
    std::vector<const Allocation*> expected_allocations;
    for (const std::uint64_t p : c.expected) {
      expected_allocations.push_back(&store[p]);
    }
    EXPECT_EQ(store.overlapping_allocations(c.from, c.until), expected_allocations);
  }
}

TEST(AllocationStore, OccupancyClipsMergesAndRunsToTheEnd) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::uint64_t from, until;
    std::uint32_t base, limit;
    OccupiedIntervalsByTile expected;
  };
  // Worked case "aliases merge into their source": over phases 2..3 the home 0x100..0x140, its
  // alias 0x110..0x120 (alive 1..3) and the staging buffer 0x140..0x160 all overlap the span, and
  // the touching ranges merge into one range 0x100..0x160. In "a transient dead before appended
  // work is free", the lifetime 0..1 ends where the span 1..MAX starts, so its bytes are free.
  const Case cases[] = {
      {"empty store", {}, 0, MAX, 0, 0xFFFFFFFF, {{}, {}, {}, {}}},
      {"clipped to the window",
       {allocation(1, 0, 0x80, 0x100, 0, 4), allocation(2, 0, 0x200, 0x100, 0, 4)},
       0, 4, 0x100, 0x200, {{{0x100, 0x180}}, {}, {}, {}}},
      {"adjacent ranges merge",
       {allocation(1, 1, 0x100, 0x40, 0, MAX), allocation(2, 1, 0x140, 0x40, 0, 4)},
       0, 4, 0x100, 0x200, {{}, {{0x100, 0x180}}, {}, {}}},
      {"end saturates instead of wrapping",
       {allocation(1, 3, 0xFFFFFFF0, 0x100, 0, MAX)}, 0, MAX, 0, 0xFFFFFFFF,
       {{}, {}, {}, {{0xFFFFFFF0, 0xFFFFFFFF}}}},
      {"live-forever counts whatever the query's start",
       {allocation(1, 0, 0x10, 0x10, 7, MAX)}, 20, MAX, 0, 0x1000, {{{0x10, 0x20}}, {}, {}, {}}},
      {"ended allocations and empty ranges do not count",
       {allocation(1, 0, 0x10, 0x10, 0, 3), allocation(2, 0, 0x40, 0, 0, MAX), allocation(3, 0, 0x80, 0, 2, 9)},
       3, MAX, 0, 0x1000, {{}, {}, {}, {}}},
      {"aliases merge into their source, staging buffers count",
       {allocation(1, 2, 0x100, 0x40, 0, 5),
        allocation(2, 2, 0x110, 0x10, 1, 3, AllocationKind::home_alias(TensorId{1})),
        allocation(3, 2, 0x140, 0x20, 2, 3, AllocationKind::exchange_staging(2))},
       2, 3, 0, 0x1000, {{}, {}, {{0x100, 0x160}}, {}}},
      {"an empty span overlaps nothing", {allocation(1, 0, 0, 16, 0, MAX)}, 5, 5, 0, 0x1000, {{}, {}, {}, {}}},
      {"an inverted span overlaps nothing", {allocation(1, 0, 0, 16, 0, MAX)}, 6, 5, 0, 0x1000, {{}, {}, {}, {}}},
      {"a span from the end value overlaps nothing", {allocation(1, 0, 0, 16, 0, MAX)}, MAX, MAX, 0, 0x1000,
       {{}, {}, {}, {}}},
      {"a lifetime from the end value occupies nothing, to the end",
       {allocation(1, 0, 0x10, 0x10, MAX, MAX), allocation(2, 0, 0x20, 0x10, MAX, 9),
        allocation(3, 0, 0x40, 0x10, 6, 4)},
       2, MAX, 0, 0x1000, {{{0x40, 0x50}}, {}, {}, {}}},
      {"a lifetime from the end value occupies nothing, in a finite span",
       {allocation(1, 0, 0x10, 0x10, MAX, MAX), allocation(2, 0, 0x20, 0x10, MAX, 9),
        allocation(3, 0, 0x40, 0x10, 6, 4)},
       2, 10, 0, 0x1000, {{{0x40, 0x50}}, {}, {}, {}}},
      {"a transient dead before appended work is free",
       {allocation(1, 2, 0xB0000, 0x1000, 0, 1), allocation(2, 2, 0xC0000, 0x1000, 0, MAX)}, 1, MAX, 0xA0000,
       0xE8000, {{}, {}, {{0xC0000, 0xC1000}}, {}}},
  };
  for (const Case& c : cases) {
    const AllocationStore store(c.allocations);
    // The first query builds the index; the second runs on it (and on the built cache).
    EXPECT_EQ(store.occupied_intervals_by_tile(4, c.from, c.until, c.base, c.limit), c.expected) << c.name;
    EXPECT_EQ(store.occupied_intervals_by_tile(4, c.from, c.until, c.base, c.limit), c.expected) << c.name;
  }
}

TEST(AllocationStore, OccupancyRejectsAllocationsBeyondTheTileCount) {
  // Silently leaving these out would let a planner place data over them.
  const AllocationStore resident({allocation(1, 0, 0, 16, 0, MAX), allocation(2, 4, 0, 16, 0, MAX)});
  // The allocation on tile 4 does not fit a four-tile result, and the query throws Defect both for
  // a span to the end and for a finite span.
  EXPECT_THROW(resident.occupied_intervals_by_tile(4, 0, MAX, 0, 0x1000), Defect);
  EXPECT_THROW(resident.occupied_intervals_by_tile(4, 0, 10, 0, 0x1000), Defect);
  // With five tiles the same store fits, and the result has one list per tile.
  EXPECT_EQ(resident.occupied_intervals_by_tile(5, 0, MAX, 0, 0x1000).size(), 5u);
  // An allocation outside the window still counts: the tile count is wrong whatever the window.
  const AllocationStore transient({allocation(1, 4, 0x9000, 16, 2, 6)});
  // The allocation lies outside the 0x0..0x1000 window, yet the query still throws, because the
  // tile is checked before any clipping.
  EXPECT_THROW(transient.occupied_intervals_by_tile(4, 0, MAX, 0, 0x1000), Defect);
  // A failed query leaves no index behind.
  EXPECT_FALSE(has_index(transient));
  // The span 5..9 overlaps the lifetime 2..6, so the out-of-range tile is still a defect here.
  EXPECT_THROW(transient.occupied_intervals_by_tile(4, 5, 9, 0, 0x1000), Defect);
  // Allocations that do not overlap the span are not the query's concern.
  EXPECT_EQ(transient.occupied_intervals_by_tile(4, 6, MAX, 0, 0x1000), OccupiedIntervalsByTile(4));
  EXPECT_EQ(transient.occupied_intervals_by_tile(4, 0, 2, 0, 0x1000), OccupiedIntervalsByTile(4));
}

TEST(AllocationStore, LookupsByTensorAndTensorNumbering) {
  // Tensor 3 has a home, a staging buffer and a home alias; tensor 9 a home; tensor 4 a home, so
  // the largest tensor is 9 and the next free one is 10.
  const AllocationStore store({allocation(3, 0, 0, 16, 0, 4), allocation(9, 1, 0, 16, 1, 3),
                               allocation(3, 1, 64, 16, 2, MAX, AllocationKind::exchange_staging(1)),
                               allocation(3, 0, 32, 16, 5, 8, AllocationKind::home_alias(TensorId{9})),
                               allocation(4, 0, 96, 16, 0, 1)});
  EXPECT_EQ(store.maximum_tensor_id(), 9u);
  EXPECT_EQ(store.next_tensor_id(), 10u);
  // Positions come out in list order, not in the order of the set, and tensor 100, which has no
  // allocation, adds nothing.
  EXPECT_EQ(store.indices_for_tensors({TensorId{9}, TensorId{3}, TensorId{100}}),
            (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // The expected list keeps the alias at position 3 and the home at position 4, drops tensor 3's
  // home at position 0, which lies before position 1, and drops the staging buffer at position 2.
  EXPECT_EQ(store.home_indices_for_tensors_since({TensorId{3}, TensorId{4}}, 1), (std::vector<std::uint64_t>{3, 4}));
  // Tensor 9 lives 1..3 on tile 1: live at phase 1, not at phase 3 (end exclusive), and not on
  // tile 0. Tensor 3's live-forever staging buffer on tile 1 makes it live at phase 1000.
  EXPECT_TRUE(store.is_live_at(TensorId{9}, 1, 1));
  EXPECT_FALSE(store.is_live_at(TensorId{9}, 1, 3));
  EXPECT_FALSE(store.is_live_at(TensorId{9}, 0, 1));
  EXPECT_TRUE(store.is_live_at(TensorId{3}, 1, 1000));
  EXPECT_FALSE(store.is_live_at(TensorId{100}, 0, 0));

  const AllocationStore empty;
  // An empty store has no maximum and numbers from 1; tensor 0 alone also gives 1, and a tensor at
  // MAX has no next number, so asking for one throws Defect.
  EXPECT_EQ(empty.maximum_tensor_id(), std::nullopt);
  EXPECT_EQ(empty.next_tensor_id(), 1u);
  EXPECT_EQ(AllocationStore({allocation(0, 0, 0, 16, 0, 1)}).next_tensor_id(), 1u);
  EXPECT_THROW(AllocationStore({allocation(MAX, 0, 0, 16, 0, 1)}).next_tensor_id(), Defect);
}

// Built lists, as the expected values show: by_tensor has a slot per tensor value, homes_by_tile
// holds only Home positions, zero-sized ones included, all_by_tile holds every kind's byte range
// but skips zero sizes, finite_by_live_until groups positions by their finite end, and
// live_forever lists positions ending at MAX. A fresh build leaves the cache fields empty (nullopt
// and nullptr).
TEST(AllocationStoreIndex, BuildRecordsEveryList) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    AllocationStoreIndex expected;
  };
  const Case cases[] = {
      {"empty", {}, AllocationStoreIndex{}},
      {"tensor 7 first",
       {allocation(7, 0, 0x10, 0x10, 0, 3)},
       {.by_tensor = {{}, {}, {}, {}, {}, {}, {}, {0}},
        .sparse_by_tensor = {},
        .homes_by_tile = {{0}},
        .all_by_tile = {{{0x10, 0x20}}},
        .finite_by_live_until = {{3, {0}}},
        .live_forever = {},
        .live_forever_count = 0,
        .live_forever_by_tile = std::nullopt,
        .live_forever_additions = {},
        .live_forever_ascending = nullptr,
        .live_forever_latest_start = 0,
        .maximum_tensor = 7}},
      {"empty ranges, aliases and staging buffers",
       {allocation(0, 1, 0x40, 0, 0, 2), allocation(1, 1, 0x80, 0x10, 0, MAX, AllocationKind::home_alias(TensorId{0})),
        allocation(1, 0, 0x100, 0x10, 1, 2, AllocationKind::exchange_staging(1))},
       {.by_tensor = {{0}, {1, 2}},
        .sparse_by_tensor = {},
        .homes_by_tile = {{}, {0}},
        .all_by_tile = {{{0x100, 0x110}}, {{0x80, 0x90}}},
        .finite_by_live_until = {{2, {0, 2}}},
        .live_forever = {1},
        .live_forever_count = 1,
        .live_forever_by_tile = std::nullopt,
        .live_forever_additions = {},
        .live_forever_ascending = nullptr,
        .live_forever_latest_start = 0,
        .maximum_tensor = 1}},
      {"an identifier far beyond the allocation count",
       {allocation(1ULL << 40, 0, 0x10, 0x10, 0, 3), allocation(2, 0, 0x20, 0x10, 0, 3)},
       {.by_tensor = {{}, {}, {1}},
        .sparse_by_tensor = {{1ULL << 40, {0}}},
        .homes_by_tile = {{0, 1}},
        .all_by_tile = {{{0x10, 0x20}, {0x20, 0x30}}},
        .finite_by_live_until = {{3, {0, 1}}},
        .live_forever = {},
        .live_forever_count = 0,
        .live_forever_by_tile = std::nullopt,
        .live_forever_additions = {},
        .live_forever_ascending = nullptr,
        .live_forever_latest_start = 0,
        .maximum_tensor = 1ULL << 40}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllocationStoreIndex::build(c.allocations), c.expected)
        << c.name << "\n" << fmt::format("{:?}", AllocationStoreIndex::build(c.allocations));
  }
}

TEST(AllocationStoreIndex, ATensorKeepsItsPositionsWhereItsFirstAllocationWasRecorded) {
  // Tensor 5000 starts beyond the table's bound; once enough allocations have followed, the table grows
  // past 5000 for tensor 5001, and a later allocation of 5000 must still join its first one.
  AllocationStore store({allocation(5000, 0, 0, 16, 0, 2)});
  for (std::uint32_t i = 0; i < 1300; ++i) {
    store.push(allocation(0, 1, 16 * i, 16, 0, 2));
  }
  store.push(allocation(5001, 0, 32, 16, 0, 2));
  store.push(allocation(5000, 2, 0, 16, 3, 5));
  // Both allocations of tensor 5000 are found, at positions 0 and 1302, even though the table by
  // then has grown past 5000.
  EXPECT_EQ(store.indices_for_tensors({TensorId{5000}}), (std::vector<std::uint64_t>{0, 1302}));
  EXPECT_TRUE(store.is_live_at(TensorId{5000}, 2, 4));
  EXPECT_TRUE(store.is_live_at(TensorId{5001}, 0, 1));
  store.with_index([](const AllocationStoreIndex& index) {
    // The dense table ends up with 5002 slots, enough for 5001, while 5000 keeps both its
    // positions in the sparse map where its first one was recorded.
    EXPECT_EQ(index.by_tensor.size(), 5002u);
    EXPECT_EQ(index.sparse_by_tensor, (std::map<std::uint64_t, std::vector<std::uint64_t>>{{5000, {0, 1302}}}));
  });
}

TEST(AllocationStoreIndex, DebugFormsShowEveryField) {
  AllocationStore store({allocation(1, 0, 0x10, 0x10, 0, MAX), allocation(0, 0, 0x20, 0x8, 1, 2)});
  EXPECT_EQ(fmt::format("{:?}", store),
            "AllocationStore { values: [Allocation { tensor: TensorId(1), tile: 0, address: 16, size: 16, "
            "live_from: 0, live_until: 18446744073709551615, kind: Home }, Allocation { tensor: TensorId(0), "
            "tile: 0, address: 32, size: 8, live_from: 1, live_until: 2, kind: Home }], index: Mutex { data: None } }");
  // A build alone leaves live_forever_by_tile and live_forever_ascending empty (see the build
  // test); these two queries fill them, and the debug form below shows their filled values.
  store.occupied_intervals_by_tile(1, 0, MAX, 0, 0x100);
  store.overlapping_indices(0, 1);
  const std::string index_form =
      store.with_index([](const AllocationStoreIndex& index) { return fmt::format("{:?}", index); });
  EXPECT_EQ(index_form,
            "AllocationStoreIndex { by_tensor: [[1], [0]], sparse_by_tensor: {}, homes_by_tile: [[0, 1]], "
            "all_by_tile: [[(16, 32), (32, 40)]], "
            "finite_by_live_until: {2: [1]}, live_forever: [0], live_forever_count: 1, "
            "live_forever_by_tile: Some([[(16, 32)]]), live_forever_additions: [], live_forever_ascending: [0], "
            "live_forever_latest_start: 0, maximum_tensor: Some(1) }");
  EXPECT_NE(fmt::format("{:?}", store).find("index: Mutex { data: Some(AllocationStoreIndex { by_tensor"),
            std::string::npos);
}

TEST(AllocationStoreIndex, CompactionKeepsCurrentDistinctEntriesOnlyWhenStaleOnesDominate) {
  struct Case {
    std::uint64_t entries, current, expected_entries;
  };
  // Cases as {entries, current, expected_entries}: 1024 entries with 10 current stay as they are;
  // 1025 entries with 513 stale and 512 current compact to the 512 current ones; 1300 entries with
  // 600 stale and 700 current stay.
  const Case cases[] = {{1024, 10, 1024}, {1025, 512, 512}, {1300, 700, 1300}};
  for (const Case& c : cases) {
    std::vector<Allocation> allocations(c.entries, allocation(1, 0, 0, 16, 0, MAX));
    AllocationStore store(allocations);
    // Builds the index first, so the retiming below goes through it and leaves stale entries in
    // the live-forever list.
    store.maximum_tensor_id();
    std::vector<std::uint64_t> stale;
    for (std::uint64_t p = c.current; p < c.entries; ++p) {
      stale.push_back(p);
    }
    store.set_live_until(stale, 5);
    // Retiming alone does not compact: every entry, stale or current, is still listed.
    EXPECT_EQ(live_forever_entries(store), c.entries);
    // The next query is the one that decides whether to compact.
    store.overlapping_indices(0, 1);
    EXPECT_EQ(live_forever_entries(store), c.expected_entries) << c.entries << " entries, " << c.current << " current";
  }
}

TEST(AllocationStoreIndex, RetimingKeepsTheLiveForeverSetExactAndBounded) {
  AllocationStore store({allocation(1, 0, 0x100, 0x40, 0, MAX), allocation(2, 0, 0x200, 0x40, 3, 6)});
  // Builds the index together with its per-tile live-forever cache, which the first check shows as
  // present.
  store.occupied_intervals_by_tile(1, 0, MAX, 0, 0x1000);
  const auto count_and_cache = [&store] {
    return store.with_index([](const AllocationStoreIndex& index) {
      return std::pair{index.live_forever_count, index.live_forever_by_tile.has_value()};
    });
  };
  EXPECT_EQ(count_and_cache(), std::pair(std::uint64_t{1}, true));

  // Out of the live-forever set and back: the count returns, the cache is dropped each time.
  store.set_live_until({0}, 9);
  EXPECT_EQ(count_and_cache(), std::pair(std::uint64_t{0}, false));
  store.occupied_intervals_by_tile(1, 0, MAX, 0, 0x1000);
  store.set_live_until({0}, MAX);
  EXPECT_EQ(count_and_cache(), std::pair(std::uint64_t{1}, false));
  EXPECT_EQ(store.overlapping_indices(0, 9), (std::vector<std::uint64_t>{0, 1}));
  // Allocation 1 lives 3..6, so only allocation 0 still occupies bytes from phase 7 on.
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 7, MAX, 0, 0x1000), (OccupiedIntervalsByTile{{{0x100, 0x140}}}));

  // Repeating an end adds no entry: lists do not grow with retiming that changes nothing.
  const std::uint64_t entries = live_forever_entries(store);
  // A duplicate position, an unchanged end and set_resident on an allocation already resident add
  // no live-forever entry and leave the count at 1.
  store.set_live_until({0, 0}, MAX);
  store.set_resident({0});
  EXPECT_EQ(live_forever_entries(store), entries);
  EXPECT_EQ(count_and_cache().first, 1u);
  // Ending at 10 twice, through a duplicate position and a second call, leaves a single entry
  // under key 10.
  store.set_live_until({1, 1}, 10);
  store.set_live_until({1}, 10);
  const auto entries_ending_at_ten = [](const AllocationStoreIndex& index) {
    return index.finite_by_live_until.at(10).size();
  };
  EXPECT_EQ(store.with_index(entries_ending_at_ten), 1u);
  EXPECT_EQ(store.overlapping_indices(0, 9), (std::vector<std::uint64_t>{0, 1}));

  // Ending a resident allocation frees it after the end only.
  store.set_live_until({0}, 4);
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 4, MAX, 0, 0x1000), (OccupiedIntervalsByTile{{{0x200, 0x240}}}));
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 0, 4, 0, 0x1000),
            (OccupiedIntervalsByTile{{{0x100, 0x140}, {0x200, 0x240}}}));
  // set_resident makes allocation 0 live to the end again, so it shows from phase 100 on.
  store.set_resident({0});
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 100, MAX, 0, 0x1000), (OccupiedIntervalsByTile{{{0x100, 0x140}}}));

  // Flipping one allocation in and out of the set many times compacts to one entry per allocation.
  for (int flip = 0; flip < 1100; ++flip) {
    store.set_live_until({1}, MAX);
    store.set_live_until({1}, 2);
  }
  store.set_live_until({1}, MAX);
  EXPECT_GT(live_forever_entries(store), 1024u);
  EXPECT_EQ(store.overlapping_indices(0, 4), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(live_forever_entries(store), 2u);
}

TEST(AllocationStore, KeepsItsIndexCurrentOrDropsIt) {
  AllocationStore store({allocation(1, 0, 0x100, 0x40, 0, MAX)});
  store.occupied_intervals_by_tile(2, 0, MAX, 0, 0x1000);
  ASSERT_TRUE(has_index(store));

  // A push extends the built index and its cache instead of rebuilding them.
  store.push(allocation(2, 1, 0x200, 0x40, 2, MAX));
  EXPECT_TRUE(store.with_index([](const AllocationStoreIndex& index) {
    return index.live_forever_by_tile == OccupiedIntervalsByTile{{{0x100, 0x140}}} &&
           index.live_forever_additions == std::vector{TileInterval{1, {0x200, 0x240}}};
  }));
  // The next query folds the queued additions into the cache, which then covers both tiles with an
  // empty queue.
  EXPECT_EQ(store.occupied_intervals_by_tile(2, 0, MAX, 0, 0x1000),
            (OccupiedIntervalsByTile{{{0x100, 0x140}}, {{0x200, 0x240}}}));
  EXPECT_TRUE(store.with_index([](const AllocationStoreIndex& index) {
    return index.live_forever_by_tile == OccupiedIntervalsByTile{{{0x100, 0x140}}, {{0x200, 0x240}}} &&
           index.live_forever_additions.empty();
  }));
  // A finite allocation added by extend appears in the next query on tile 0 alongside the resident
  // home.
  store.extend(std::vector{allocation(3, 0, 0x300, 0x10, 1, 3)});
  EXPECT_EQ(store.occupied_intervals_by_tile(2, 0, MAX, 0, 0x1000),
            (OccupiedIntervalsByTile{{{0x100, 0x140}, {0x300, 0x310}}, {{0x200, 0x240}}}));

  // Mutable access drops the index on the way in and out, also when the change throws halfway.
  store.with_mutable_values([](std::vector<Allocation>& values) { values[2].tensor = TensorId{40}; });
  EXPECT_FALSE(has_index(store));
  EXPECT_EQ(store.next_tensor_id(), 41u);
  // The callback builds an index while tensor 40 is still in the list, then changes it to 50 and
  // throws; the index is dropped all the same, so the rebuilt one reports 51.
  EXPECT_THROW(store.with_mutable_values([&store](std::vector<Allocation>& values) {
    store.maximum_tensor_id();  // builds an index from the list as it is now
    values[2].tensor = TensorId{50};
    throw std::runtime_error("interrupted");
  }),
               std::runtime_error);
  EXPECT_FALSE(has_index(store));
  EXPECT_EQ(store.next_tensor_id(), 51u);
  // with_mutable_values passes the callback's result back to the caller.
  EXPECT_EQ(store.with_mutable_values([](std::vector<Allocation>& values) { return values.size(); }), 3u);

  // Retain drops the index; positions refer to the shortened list.
  store.maximum_tensor_id();
  // Removing tensor 1 shifts the later allocations down, so tensor 2 is now at position 0 and the
  // query finds positions 0 and 1.
  store.retain([](const Allocation& a) { return a.tensor != TensorId{1}; });
  EXPECT_FALSE(has_index(store));
  EXPECT_EQ(store.overlapping_indices(0, MAX), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(store[0].tensor, TensorId{2});

  // A copy starts without an index and still compares equal.
  const AllocationStore copy = store;
  EXPECT_FALSE(has_index(copy));
  EXPECT_EQ(copy, store);

  // A query inside a query is a defect instead of a self-deadlock, and drops the index.
  EXPECT_THROW(store.with_index([&store](const AllocationStoreIndex&) { return store.maximum_tensor_id(); }), Defect);
  EXPECT_FALSE(has_index(store));
}

TEST(AllocationStore, AppendMovesAllocationsToNewPositions) {
  AllocationStore parent({allocation(1, 0, 0x100, 0x40, 0, 2)});
  AllocationStore child({allocation(5, 1, 0x200, 0x40, 1, MAX), allocation(6, 0, 0x300, 0x40, 2, 3)});
  // Builds the parent's index before the append, so the append has to extend it.
  parent.overlapping_indices(0, 1);
  parent.append(child);

  // The child is emptied but keeps an index that matches its empty list, numbering from 1 again.
  EXPECT_TRUE(child.empty());
  EXPECT_TRUE(has_index(child));
  EXPECT_EQ(child.next_tensor_id(), 1u);
  EXPECT_EQ(parent.size(), 3u);
  // The child's allocations move to positions 1 and 2 after the parent's own, and the parent's
  // index now covers tensors up to 6.
  EXPECT_EQ(parent.next_tensor_id(), 7u);
  EXPECT_EQ(parent.indices_for_tensors({TensorId{5}, TensorId{6}}), (std::vector<std::uint64_t>{1, 2}));
  // Tensor 5 (1..MAX) and tensor 6 (2..3) overlap 2..3; the parent's own allocation, which ends at
  // 2, does not.
  EXPECT_EQ(parent.overlapping_indices(2, 3), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(parent.is_live_at(TensorId{5}, 1, 10));

  // Appending a store to itself throws Defect and leaves its size at 3.
  EXPECT_THROW(parent.append(parent), Defect);
  EXPECT_EQ(parent.size(), 3u);
}

TEST(AllocationStore, RetimingRejectsPositionsBeyondTheList) {
  AllocationStore store({allocation(1, 0, 0, 16, 0, 4)});
  // Only position 0 exists; each retiming call rejects position 1 with Defect, and the equality
  // check confirms the store was left unchanged.
  EXPECT_THROW(store.set_live_until({1}, 2), Defect);
  EXPECT_THROW(store.set_live_from({1}, 2), Defect);
  EXPECT_THROW(store.set_resident({1}), Defect);
  EXPECT_EQ(store, AllocationStore({allocation(1, 0, 0, 16, 0, 4)}));
}

// Queries from several threads at once on a store whose index is absent, or present with a stale
// live-forever list and no cache: the first one to take the lock builds or compacts, the others wait.
TEST(AllocationStore, ConcurrentQueriesBuildAndTidyTheIndexUnderTheLock) {
  constexpr std::uint16_t TILES = 16;
  std::vector<Allocation> allocations;
  // Addresses step by 0x40 while sizes are 0x30, so no two ranges overlap; every third allocation
  // (1000 of 3000) is live forever, the others end 1 to 7 phases after their start, and tensors
  // run from 0 to 96.
  for (std::uint64_t p = 0; p < 3000; ++p) {
    const std::uint64_t from = p % 13;
    allocations.push_back(allocation(p % 97, static_cast<std::uint16_t>(p % TILES),
                                     static_cast<std::uint32_t>(p * 0x40), 0x30, from,
                                     p % 3 == 0 ? MAX : from + p % 7 + 1));
  }
  const AllocationStore reference(allocations);
  // Expected answers come from full scans of a second store built from the same list, before any
  // thread starts.
  const auto expected_to_end = scan::occupancy(reference, TILES, 5, MAX, 0x1000, 0x20000);
  const auto expected_finite = scan::occupancy(reference, TILES, 2, 9, 0, 0xFFFFFFFF);
  const auto expected_overlap = scan::overlapping(reference, 4, 6);

  for (const bool prepared : {false, true}) {
    for (int round = 0; round < 8; ++round) {
      AllocationStore store(allocations);
      if (prepared) {
        // Builds the index and its cache before the flips below.
        store.occupied_intervals_by_tile(TILES, 0, MAX, 0, 0x1000);
        // 1200 stale entries beside 1000 current ones and no cache: the next query compacts and rebuilds.
        for (int flip = 0; flip < 1200; ++flip) {
          store.set_live_until({1}, 5);
          store.set_live_until({1}, MAX);
        }
        store.set_live_until({1}, allocations[1].live_until);
      }
      constexpr std::size_t THREADS = 8;
      std::array<bool, THREADS> agreed{};
      // Every thread waits on the latch, so all eight queries start together and contend for the
      // first build or compaction.
      std::latch start(THREADS);
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          // Two threads run each kind of query.
          switch (t % 4) {
            case 0:
              agreed[t] = store.occupied_intervals_by_tile(TILES, 5, MAX, 0x1000, 0x20000) == expected_to_end;
              break;
            case 1:
              agreed[t] = store.occupied_intervals_by_tile(TILES, 2, 9, 0, 0xFFFFFFFF) == expected_finite;
              break;
            case 2:
              agreed[t] = store.overlapping_indices(4, 6) == expected_overlap;
              break;
            default:
              // 96 is the largest value of p % 97 over the list.
              agreed[t] = store.maximum_tensor_id() == std::optional<std::uint64_t>(96) &&
                          store.is_live_at(TensorId{3}, 3, 3) == scan::is_live_at(reference, TensorId{3}, 3, 3);
              break;
          }
        });
      }
      // Joining the threads first makes their results visible before they are read.
      for (std::thread& thread : threads) {
        thread.join();
      }
      for (std::size_t t = 0; t < THREADS; ++t) {
        EXPECT_TRUE(agreed[t]) << "thread " << t << (prepared ? " on a prepared index" : " on an absent index");
      }
      if (prepared) {
        // Compaction leaves only the 1000 current live-forever entries.
        EXPECT_EQ(live_forever_entries(store), 1000u);
      }
    }
  }
}

// Random adding, retiming, appending and rewriting, with every query compared to a full scan of the list.
TEST(AllocationStore, IndexAnswersEqualFullScans) {
  constexpr std::uint16_t TILES = 8;
  // A fixed seed makes every run take the same steps, so a failing step number can be reproduced.
  std::mt19937_64 random(0x5EEDA110C5702EULL);
  const auto uniform = [&random](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  // One end in three is live forever; the others lie 0 to 20 phases after the start, so an empty
  // lifetime can occur.
  const auto random_end = [&](std::uint64_t from) { return uniform(0, 2) == 0 ? MAX : from + uniform(0, 20); };
  const auto random_allocation = [&] {
    const std::uint64_t from = uniform(0, 40);
    // One address in sixteen sits near the top of the 32-bit space, where sizes up to 0x800 run
    // past it and exercise the saturating end.
    const std::uint32_t address = uniform(0, 15) == 0 ? 0xFFFFFF00u : static_cast<std::uint32_t>(uniform(0, 0x8000));
    AllocationKind kind = AllocationKind::home();
    // Choices 0 and 3 keep a plain home; 1 makes an alias of a random tensor and 2 a staging
    // buffer.
    if (const std::uint64_t choice = uniform(0, 3); choice == 1) {
      kind = AllocationKind::home_alias(TensorId{uniform(0, 63)});
    } else if (choice == 2) {
      kind = AllocationKind::exchange_staging(from);
    }
    return allocation(uniform(0, 63), static_cast<std::uint16_t>(uniform(0, TILES - 1)), address,
                      static_cast<std::uint32_t>(uniform(0, 0x800)), from, random_end(from), kind);
  };
  // One to four positions, possibly repeated, or none when the store is empty.
  const auto random_positions = [&](const AllocationStore& store) {
    std::vector<std::uint64_t> positions;
    for (std::uint64_t n = uniform(1, 4); n > 0 && !store.empty(); --n) {
      positions.push_back(uniform(0, store.size() - 1));
    }
    return positions;
  };

  AllocationStore store;
  for (int step = 0; step < 3000; ++step) {
    // Cases 0–1 push, 2 extends, 3–4 set ends, 5 sets starts, 6 makes allocations resident, 7
    // appends another store, 8 rarely rewrites or filters, and the rest flip one allocation in and
    // out of the live-forever set.
    switch (uniform(0, 9)) {
      case 0:
      case 1:
        store.push(random_allocation());
        break;
      case 2: {
        std::vector<Allocation> more(uniform(0, 5));
        std::ranges::generate(more, random_allocation);
        store.extend(more);
        break;
      }
      case 3:
      case 4:
        // The new end is drawn independently of the allocation's start, so it can fall before it
        // and leave an inverted lifetime.
        store.set_live_until(random_positions(store), random_end(uniform(0, 40)));
        break;
      case 5:
        // Now and then to the end value, which empties even a live-forever lifetime.
        store.set_live_from(random_positions(store), uniform(0, 9) == 0 ? MAX : uniform(0, 50));
        break;
      case 6:
        store.set_resident(random_positions(store));
        break;
      case 7: {
        std::vector<Allocation> more(uniform(0, 8));
        std::ranges::generate(more, random_allocation);
        AllocationStore other(more);
        // Half the time the appended store brings an index of its own.
        if (uniform(0, 1) == 0) {
          other.maximum_tensor_id();
        }
        store.append(other);
        break;
      }
      case 8:
        // Rare, so that the index lives long enough between rebuilds to grow and compact.
        if (uniform(0, 9) != 0) {
          break;
        }
        if (uniform(0, 9) == 0) {
          // Keeps about seven allocations in eight, shifting positions and dropping the index.
          store.retain([&](const Allocation&) { return uniform(0, 7) != 0; });
        } else if (!store.empty()) {
          const std::uint64_t position = uniform(0, store.size() - 1);
          const Allocation replacement = random_allocation();
          store.with_mutable_values([&](std::vector<Allocation>& values) { values[position] = replacement; });
        }
        break;
      default:
        // Repeated flips in and out of the live-forever set pile up stale entries until compaction.
        if (!store.empty()) {
          const std::vector<std::uint64_t> flipped = {uniform(0, store.size() - 1)};
          for (std::uint64_t flip = uniform(1, 300); flip > 0; --flip) {
            store.set_live_until(flipped, MAX);
            store.set_live_until(flipped, uniform(0, 60));
          }
          if (uniform(0, 1) == 0) {
            store.set_live_until(flipped, MAX);
          }
        }
        break;
    }

    // The span can be empty or inverted, since until is drawn apart from from, and runs to the end
    // one time in four.
    const std::uint64_t from = uniform(0, 60);
    const std::uint64_t until = uniform(0, 3) == 0 ? MAX : uniform(0, 70);
    ASSERT_EQ(store.overlapping_indices(from, until), scan::overlapping(store, from, until)) << "step " << step;
    const std::uint32_t base = static_cast<std::uint32_t>(uniform(0, 0x4000));
    // The window spans up to 0x5000 bytes from base and can be empty; one time in eight it runs to
    // the top of the address space.
    const std::uint32_t limit = uniform(0, 7) == 0 ? 0xFFFFFFFF : base + static_cast<std::uint32_t>(uniform(0, 0x5000));
    ASSERT_EQ(store.occupied_intervals_by_tile(TILES, from, until, base, limit),
              scan::occupancy(store, TILES, from, until, base, limit))
        << "step " << step;
    // A second occupancy query over the full window and to the end takes the live-forever path
    // from the same phase.
    ASSERT_EQ(store.occupied_intervals_by_tile(TILES, from, MAX, 0, 0xFFFFFFFF),
              scan::occupancy(store, TILES, from, MAX, 0, 0xFFFFFFFF))
        << "step " << step;
    // Tensor values go up to 64, one past the largest allocated, so absent tensors are queried
    // too.
    const TensorId tensor{uniform(0, 64)};
    const auto tile = static_cast<std::uint16_t>(uniform(0, TILES - 1));
    ASSERT_EQ(store.is_live_at(tensor, tile, from), scan::is_live_at(store, tensor, tile, from)) << "step " << step;
    ASSERT_EQ(store.maximum_tensor_id(), scan::maximum_tensor(store)) << "step " << step;
    const std::unordered_set<TensorId> tensors = {tensor, TensorId{uniform(0, 64)}};
    ASSERT_EQ(store.indices_for_tensors(tensors), scan::of_tensors(store, tensors)) << "step " << step;
  }
}

}  // namespace
}  // namespace trelm
