// The free-region allocators: their messages, addresses near the top of the 32-bit range, argument
// faults and empty request spans; and the compile driver's first-fit regions.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/first_fit.h"
#include "compiler/core/graph.h"
#include "compiler/core/layout.h"
#include "compiler/core/schedule.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/memory/free_region.h"
#include "support/defect.h"
#include "tests/memory_test_support.h"

namespace trelm {
namespace {

using testing::home;
using testing::expect_messages;
using testing::memory_message;
using testing::MessageCase;

// Each case wraps its call in a closure that yields the reported message, and expect_messages
// checks that message against the expected text; passing and failing cases are not split.
TEST(FreeRegionTest, FailuresReportTheirExactMessages) {
  // A 256-byte window, 16-aligned and placed from the bottom, that is valid for a 16-byte request.
  // Each invalid-argument case breaks exactly one of its fields or the request.
  const MemoryConstraint window{0x1000, 0x1100, 16, MemoryPlacement::Low};
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1040)};
  // No allocations and tile 0, so the window is entirely free. Any message here therefore comes
  // from checking the arguments, not from a full window.
  const auto find = [](std::uint32_t size, std::uint64_t from, std::uint64_t until, MemoryConstraint constraint) {
    return [=] { return memory_message(find_free_region({}, 0, size, from, until, constraint)); };
  };
  // The occupied list is rebuilt on each call and holds [0x1000, 0x1020). In the arena [0x1000,
  // 0x1040) that leaves 32 free bytes: enough for the 16-byte cases, too few for the 0x40 "arenas
  // full" case.
  const auto arena_allocation = [](std::uint32_t size, std::vector<MemoryArena> list, std::uint32_t alignment) {
    return [=] {
      OccupiedIntervals occupied = {{0x1000, 0x1020}};
      return memory_message(allocate_from_occupied_arenas(occupied, size, list, alignment));
    };
  };
  const std::vector<MessageCase> cases = {
      {"size 0", find(0, 0, 1, window), "invalid allocation constraint"},
      {"empty lifetime", find(16, 1, 1, window), "invalid allocation constraint"},
      {"alignment 0", find(16, 0, 1, {0x1000, 0x1100, 0, MemoryPlacement::Low}), "invalid allocation constraint"},
      {"alignment 24", find(16, 0, 1, {0x1000, 0x1100, 24, MemoryPlacement::Low}), "invalid allocation constraint"},
      {"empty window", find(16, 0, 1, {0x1100, 0x1100, 16, MemoryPlacement::Low}), "invalid allocation constraint"},
      {"larger than the window", find(0x101, 0, 1, window), "invalid allocation constraint"},
      {"window full",
       [] {
         // A 64-byte staging buffer on tile 7, live [3, 5), overlaps the request span [4, 6) and
         // covers the whole window 0x50000..0x50040. That gives 64 live bytes and a largest gap of
         // 0.
         const std::vector<Allocation> staging = {
             {TensorId{0}, 7, 0x50000, 64, 3, 5, AllocationKind::exchange_staging(3)}};
         return memory_message(
             find_free_region(staging, 7, 32, 4, 6, MemoryConstraint{0x50000, 0x50040, 32, MemoryPlacement::Low}));
       },
       "no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte largest gap"},
      {"gaps too small",
       [] {
         // Busy [0x1010, 0x1030) and [0x1040, 0x10F0) leave three 16-byte gaps: [0x1000, 0x1010),
         // [0x1030, 0x1040) and [0x10F0, 0x1100). The live bytes are 0x20 + 0xB0 = 208.
         const std::vector<Allocation> busy = {home(0, 2, 0x1010, 0x20, 0, 1), home(1, 2, 0x1040, 0xB0, 0, 1)};
         return memory_message(
             find_free_region(busy, 2, 0x40, 0, 1, MemoryConstraint{0x1000, 0x1100, 16, MemoryPlacement::High}));
       },
       "no 64-byte region for tile 2 in 0x1000..0x1100: 208 live bytes, 16-byte largest gap"},
      {"no arena", [] { return memory_message(find_free_region_in_arenas({}, 0, 16, 0, 1, {}, 16)); },
       "allocation requires an SRAM arena"},
      {"arena size 0", arena_allocation(0, arenas, 16), "invalid SRAM arena allocation"},
      {"arena list empty", arena_allocation(16, {}, 16), "invalid SRAM arena allocation"},
      {"arena alignment 0", arena_allocation(16, arenas, 0), "invalid SRAM arena allocation"},
      {"arena alignment 48", arena_allocation(16, arenas, 48), "invalid SRAM arena allocation"},
      {"arena base at limit", arena_allocation(16, {MemoryArena::low(0x1000, 0x1000)}, 16),
       "invalid SRAM arena allocation"},
      {"arenas full", arena_allocation(0x40, arenas, 16), "no arena can hold a 64-byte SRAM allocation"},
      {"window of a single-window allocation full",
       [] {
         // The only interval covers the window [0x1000, 0x1100) exactly, so not even one aligned
         // byte is free.
         OccupiedIntervals occupied = {{0x1000, 0x1100}};
         return memory_message(allocate_from_occupied(occupied, 64, {0x1000, 0x1100, 16, MemoryPlacement::High}));
       },
       "no 64-byte region in SRAM arena"},
  };
  expect_messages(cases);
}

// The three intervals are out of order and touch end to end. Together they cover the whole arena,
// so the 16-byte request must fail.
TEST(FreeRegionTest, FailedArenaAllocationLeavesTheListNormalisedAndUnchanged) {
  OccupiedIntervals occupied = {{0x1020, 0x1040}, {0x1000, 0x1010}, {0x1010, 0x1020}};
  EXPECT_FALSE(allocate_from_occupied_arenas(occupied, 16, std::vector{MemoryArena::low(0x1000, 0x1040)}, 16));
  // Even on failure the list comes back sorted, with touching intervals merged into one.
  EXPECT_EQ(occupied, (OccupiedIntervals{{0x1000, 0x1040}}));
}

// Twenty equal 16-byte gaps, from either end and in a list given backwards; blocks that fill a gap, a
// window or an arena to the byte.
TEST(FreeRegionTest, SearchesPastManyEqualGapsAndFillsGapsAndArenasExactly) {
  OccupiedIntervals many;  // busy [0x1000 + 32k, + 16) for k < 20; the last gap is [0x1270, 0x1280)
  // For k = 0 the busy interval is [0x1000, 0x1010) and the gap is [0x1010, 0x1020). For k = 19
  // the busy interval is [0x1260, 0x1270) and the gap is [0x1270, 0x1280).
  for (std::uint32_t k = 0; k < 20; ++k) {
    many.emplace_back(0x1000 + 32 * k, 0x1010 + 32 * k);
  }
  // Leaves exactly one 0x40-byte gap, [0x1040, 0x1080), which sits on a 32-byte boundary.
  const OccupiedIntervals split = {{0x1000, 0x1040}, {0x1080, 0x1100}};
  struct Case {
    const char* name;
    // A reference, so cases that use `many` or `split` share those lists instead of copying them.
    const OccupiedIntervals& occupied;
    std::uint32_t size;
    MemoryConstraint window;
    // std::nullopt means no address fits.
    std::optional<std::uint32_t> expected;
  };
  // For "below twenty gaps", every 16-byte gap is too small for 17 bytes. The highest fit is then
  // in the free [0x0F00, 0x1000): 0x1000 - 17 = 0x0FEF. For "past twenty gaps", the last gap runs
  // on into the free [0x1280, 0x1300), so 0x1270 holds all 17 bytes.
  const Case cases[] = {
      {"the lowest of twenty equal gaps", many, 16, {0x1000, 0x1280, 16, MemoryPlacement::Low}, 0x1010},
      {"the highest of twenty equal gaps", many, 16, {0x1000, 0x1280, 16, MemoryPlacement::High}, 0x1270},
      {"past twenty gaps one byte too small", many, 17, {0x1000, 0x1300, 1, MemoryPlacement::Low}, 0x1270},
      {"below twenty gaps one byte too small", many, 17, {0x0F00, 0x1280, 1, MemoryPlacement::High}, 0x0FEF},
      {"none of twenty gaps one byte too small", many, 17, {0x1000, 0x1280, 1, MemoryPlacement::High}, std::nullopt},
      {"a bottom-up exact fit", split, 0x40, {0x1000, 0x1100, 32, MemoryPlacement::Low}, 0x1040},
      {"a top-down exact fit", split, 0x40, {0x1000, 0x1100, 32, MemoryPlacement::High}, 0x1040},
      {"a top-down exact fit of the whole window", {}, 0x100, {0x1000, 0x1100, 0x100, MemoryPlacement::High}, 0x1000},
      {"one byte more than the gap", split, 0x41, {0x1000, 0x1100, 1, MemoryPlacement::High}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pure search takes the list in ascending order, as given.
    EXPECT_EQ(find_unoccupied_address(c.occupied, c.size, c.window), c.expected);
    // The allocating call gets the list reversed, which checks that it accepts unsorted input and
    // still finds the same address.
    OccupiedIntervals backwards(c.occupied.rbegin(), c.occupied.rend());
    const Result<std::uint32_t> placed = allocate_from_occupied(backwards, c.size, c.window);
    // Turns the Result into an optional so that success and failure compare against the same
    // expected value.
    EXPECT_EQ(placed ? std::optional(*placed) : std::nullopt, c.expected);
  }

  // The lifetime-aware search over twenty allocations finds the same gaps.
  std::vector<Allocation> allocations;
  for (const auto& [start, end] : many) {
    // Each busy interval becomes a tile-3 home, live [0, 1), with its position in the list as its
    // id. The request span [0, 1) therefore sees every one of them.
    allocations.push_back(home(allocations.size(), 3, start, end - start, 0, 1));
  }
  EXPECT_EQ(find_free_region(allocations, 3, 16, 0, 1, {0x1000, 0x1280, 16, MemoryPlacement::Low}), 0x1010u);
  EXPECT_EQ(find_free_region(allocations, 3, 16, 0, 1, {0x1000, 0x1280, 16, MemoryPlacement::High}), 0x1270u);

  // Each arena filled to its last byte, bottom-up and top-down; then nothing fits.
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1040), MemoryArena::high(0x2000, 0x2040)};
  OccupiedIntervals occupied;
  // The empty Low arena is filled bottom-up: 0x40 bytes at 0x1000 fill [0x1000, 0x1040).
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 32), 0x1000u);
  // The first arena is now full, so the High arena takes the block top-down: 0x2040 - 0x40 =
  // 0x2000.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 32), 0x2000u);
  // With alignment 1, not even one byte is left in either arena.
  EXPECT_EQ(memory_message(allocate_from_occupied_arenas(occupied, 1, arenas, 1)),
            "no arena can hold a 1-byte SRAM allocation");
  // The two successful calls recorded their blocks; the failed one added nothing.
  EXPECT_EQ(occupied, (OccupiedIntervals{{0x1000, 0x1040}, {0x2000, 0x2040}}));
}

// A cursor in the last alignment step below 2^32 cannot be rounded up; it must not wrap to a low
// address that seems to fit.
TEST(FreeRegionTest, CandidatesThatCannotBeRoundedWithin32BitsFitNowhere) {
  // The 32-aligned candidates in this window are 0xFFFFFF00 up to 0xFFFFFFE0, and the busy
  // interval covers every one of them. The first free byte, 0xFFFFFFF1, would round up to 2^32.
  const MemoryConstraint top{0xFFFFFF00, 0xFFFFFFFF, 32, MemoryPlacement::Low};
  const OccupiedIntervals busy = {{0xFFFFFF00, 0xFFFFFFF1}};
  EXPECT_EQ(find_unoccupied_address(busy, 1, top), std::nullopt);
  // A window that starts at 0xFFFFFFF1 holds no 32-aligned address below 2^32.
  EXPECT_EQ(find_unoccupied_address(OccupiedIntervals{}, 1, {0xFFFFFFF1, 0xFFFFFFFF, 32, MemoryPlacement::Low}),
            std::nullopt);

  OccupiedIntervals occupied = busy;
  // The arena path meets the same cursor and must fail too.
  EXPECT_EQ(memory_message(allocate_from_occupied_arenas(occupied, 1, std::vector{MemoryArena::low(0xFFFFFF00, 0xFFFFFFFF)}, 32)),
            "no arena can hold a 1-byte SRAM allocation");
  // The failed arena allocation leaves the occupied list as it was.
  EXPECT_EQ(occupied, busy);

  // The allocation is 0xF1 = 241 bytes, ending at 0xFFFFFFF1. That leaves a 14-byte gap up to the
  // window's end at 0xFFFFFFFF, which the message reports even though no aligned address lies in
  // it.
  const std::vector<Allocation> allocations = {home(0, 0, 0xFFFFFF00, 0xF1, 0, 1)};
  EXPECT_EQ(memory_message(find_free_region(allocations, 0, 1, 0, 1, top)),
            "no 1-byte region for tile 0 in 0xffffff00..0xffffffff: 241 live bytes, 14-byte largest gap");
}

// These two calls throw Defect for bad arguments, whereas find_free_region returns an "invalid
// allocation constraint" message for the same faults.
TEST(FreeRegionTest, ZeroSizesAndAlignmentsThatAreNotPowersOfTwoAreDefects) {
  const OccupiedIntervals empty;
  const MemoryConstraint valid{0x1000, 0x1100, 16, MemoryPlacement::High};
  // 0 and 3 both fail the power-of-two check.
  for (const std::uint32_t alignment : {0u, 3u}) {
    const MemoryConstraint broken{0x1000, 0x1100, alignment, MemoryPlacement::High};
    OccupiedIntervals occupied;
    // The cast discards the result; only the throw is checked.
    EXPECT_THROW(static_cast<void>(find_unoccupied_address(empty, 16, broken)), Defect) << alignment;
    EXPECT_THROW(static_cast<void>(allocate_from_occupied(occupied, 16, broken)), Defect) << alignment;
  }
  OccupiedIntervals occupied;
  EXPECT_THROW(static_cast<void>(find_unoccupied_address(empty, 0, valid)), Defect);
  EXPECT_THROW(static_cast<void>(allocate_from_occupied(occupied, 0, valid)), Defect);
}

// An empty or inverted request span overlaps nothing, as in the allocation store's own query.
TEST(FreeRegionTest, InvertedRequestSpansOverlapNothing) {
  // The request span below, from 5 until 3, is inverted. Tile 0's home is live [0, 10); tile 1's
  // is live from 0 with the LIVE_FOREVER end.
  const std::vector<Allocation> allocations = {home(0, 0, 0x1000, 0x40, 0, 10), home(1, 1, 0x1000, 0x40, 0, LIVE_FOREVER)};
  const AllocationStore store(allocations);
  // The arguments are the allocations, the tile count 2, the span from 5 until 3 and the address
  // range. Both tiles must come back empty.
  const OccupiedIntervalsByTile scanned = occupied_intervals_by_tile(allocations, 2, 5, 3, 0x1000, 0x2000);
  EXPECT_EQ(scanned, OccupiedIntervalsByTile(2));
  // The store's indexed query must match the full scan tile by tile.
  const auto indexed = store.occupied_intervals_by_tile(2, 5, 3, 0x1000, 0x2000);
  for (std::size_t tile = 0; tile < 2; ++tile) {
    EXPECT_EQ(OccupiedIntervals(indexed[tile].begin(), indexed[tile].end()), scanned[tile]) << tile;
  }
  const std::vector<MemoryArena> arena = {MemoryArena::low(0x1000, 0x1100)};
  // With the span inverted, tile 0's home at 0x1000 does not count, so the arena's base is free.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 5, 3, arena, 16), 0x1000u);
  // The span [3, 5) overlaps the home [0x1000, 0x1040), so the first 16-aligned free address is
  // 0x1040.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 3, 5, arena, 16), 0x1040u);
}

// Retiming can leave an allocation that starts at or after its end. It occupies memory where it
// overlaps the request by the usual test, except that one starting at the end value overlaps no span;
// the store, its full-scan reference and the free-region search agree on that.
TEST(FreeRegionTest, AllocationsWithAnEmptyLifetimeFollowTheOverlapTest) {
  AllocationStore store({home(0, 0, 0x1000, 0x40, 0, 10), home(1, 0, 0x1040, 0x40, 2, 9),
                         home(2, 0, 0x1080, 0x40, 0, LIVE_FOREVER), home(3, 0, 0x10c0, 0x40, 2, 9)});
  // The result is discarded. The call is made first so that the lifetime edits below reach an
  // index that is already built.
  store.occupied_intervals_by_tile(1, 0, LIVE_FOREVER, 0x1000, 0x2000);  // builds the index and its caches
  // Allocation 1 becomes live [2, 1). For the request [3, until) its end 1 is not above 3, so it
  // occupies nothing.
  store.set_live_until({1}, 1);
  // Allocation 2 now starts at LIVE_FOREVER, which is also its end value, so it overlaps no span.
  store.set_live_from({2}, LIVE_FOREVER);
  store.set_live_until({3}, 4);
  // Allocation 3 becomes live [6, 4). Its start 6 is below both 8 and LIVE_FOREVER, and its end 4
  // is above 3, so it still occupies [0x10c0, 0x1100).
  store.set_live_from({3}, 6);
  const OccupiedIntervalsByTile expected = {{{0x1000, 0x1040}, {0x10c0, 0x1100}}};
  for (const std::uint64_t until : {std::uint64_t{8}, LIVE_FOREVER}) {
    EXPECT_EQ(occupied_intervals_by_tile(store.values(), 1, 3, until, 0x1000, 0x2000), expected) << until;
    EXPECT_EQ(store.occupied_intervals_by_tile(1, 3, until, 0x1000, 0x2000), expected) << until;
    // Only allocations 0 and 3 pass the overlap test for either end of the span.
    EXPECT_TRUE(store.overlapping_indices(3, until) == (std::vector<std::uint64_t>{0, 3})) << until;
  }
  const std::vector<MemoryArena> arena = {MemoryArena::low(0x1000, 0x1100)};
  // Allocations 1 and 2 free [0x1040, 0x10c0), so the 0x40-byte request lands at 0x1040.
  EXPECT_EQ(find_free_region_in_arenas(store.values(), 0, 0x40, 3, 8, arena, 16), 0x1040u);
}

TEST(FreeRegionTest, OverlappingAllocationBeyondTheTileCountIsADefect) {
  // Tile 4 is out of range for a tile count of 4.
  const std::vector<Allocation> allocations = {home(0, 4, 0x1000, 0x40, 0, 10)};
  // The span [0, 10) overlaps the allocation's lifetime, so its tile is checked and the call
  // throws.
  EXPECT_THROW(static_cast<void>(occupied_intervals_by_tile(allocations, 4, 0, 10, 0, 0x2000)), Defect);
  // Outside the request span it is not read at all.
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 4, 10, 20, 0, 0x2000), OccupiedIntervalsByTile(4));
}

// Searches of one tile's regions from several threads at once each get their own, complete answer.
TEST(TileRegionsTest, ConcurrentSearchesKeepTheirOwnAnswers) {
  TileRegions regions;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Fifty addresses 0x40 apart, each used four times with different lifetimes. The third
    // argument is i / 4 and the fourth is that value plus 1 to 7, so lifetimes spread over the
    // whole query range.
    regions.insert(0x1000 + 0x40 * (i % 50), 0x20, i / 4, i / 4 + 1 + i % 7);
  }
  // Each search asks for the span [from, from + 3) in 0x1000..0x2000 and writes into the caller's
  // vector.
  const auto search = [&regions](std::uint64_t from, std::vector<TileRegions::Range>& found) {
    regions.live_ranges(from, from + 3, 0x1000, 0x2000, found);
  };
  std::vector<std::vector<TileRegions::Range>> expected(50);
  for (std::uint64_t from = 0; from < expected.size(); ++from) {
    // The reference answers are computed on one thread before any concurrent search starts.
    search(from, expected[from]);
    // A non-empty answer makes each later comparison meaningful.
    ASSERT_FALSE(expected[from].empty()) << from;
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<TileRegions::Range> found;
      for (int round = 0; round < 400; ++round) {
        // The offset t * 13 makes the threads ask different spans in the same round. Each one
        // still cycles through all 50 starting points.
        const std::uint64_t from = (t * 13 + static_cast<std::uint64_t>(round)) % expected.size();
        search(from, found);
        // Only start and end are compared.
        const bool same = std::ranges::equal(found, expected[from], [](const auto& a, const auto& b) {
          return a.start == b.start && a.end == b.end;
        });
        // Each thread writes only its own counter, so the counts need no lock.
        mismatches[t] += same ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The compile driver places tile by tile, on the pool; every address is the one that placing the whole
// list in creation order gives.
TEST(PlanMemoryTest, PlacesEachTileAsTheCreationOrderDoes) {
  CompilerOptions options;
  // The tile count is set to 1472, and the resulting plan below must hold more than 10000
  // allocations.
  options.tile_count = 1472;
  const Graph graph = *encoder_graph(EncoderConfig{512, 256, 4, 1024});
  const Schedule schedule = *compile(graph, options);
  const std::vector<Allocation> planned = *plan_memory(graph, schedule.layouts, schedule.phases, options);
  ASSERT_GT(planned.size(), 10000u);

  const MemoryArena window = MemoryArena::low(options.exchange_base, options.exchange_limit);
  std::vector<Allocation> placed;
  AllocationsByTile by_tile;
  for (const Allocation& a : planned) {
    // Staging buffers go to the exchange window with alignment 16. Every other allocation takes
    // its tensor's layout alignment and the data arenas.
    const bool staging = a.kind.staging() != nullptr;
    const std::uint32_t alignment =
        staging ? 16 : std::ranges::find(schedule.layouts, a.tensor, &Layout::tensor)->alignment;
    const std::span<const MemoryArena> arenas = staging ? std::span(&window, 1) : std::span(options.data_arenas);
    // Each allocation is placed one after another in the planned list's order, on this thread,
    // into the same `placed` and `by_tile`.
    ASSERT_TRUE(allocate_region(placed, by_tile, a.tensor, a.tile, a.size, a.live_from, a.live_until, alignment,
                                a.kind, arenas, "reference")
                    .has_value());
  }
  // The driver's result must match this sequential placement exactly, address for address.
  EXPECT_EQ(placed, planned);
}

// Whichever tile meets it, the failure reported is the one that comes first in creation order: homes
// by tensor, then landing buffers. Tensor w on one tile keeps the placement on the calling thread, tile
// by tile in order; on 4096 tiles it spreads the work over the pool.
TEST(PlanMemoryTest, ReportsTheFailureThatComesFirstInCreationOrder) {
  // Homes of w, x, y and z = gelu(x), each replicated on its tiles, in a data arena of `data_bytes`; x
  // travels to tile 0 through an exchange window of `window_bytes`.
  struct Case {
    // Each case sets where x and y live, how large they are, and the byte sizes of the data arena
    // and the exchange window.
    const char* name;
    std::uint16_t x_tile = 0;
    std::uint64_t x_elements = 0;
    std::uint16_t y_tile = 0;
    std::uint64_t y_elements = 0;
    std::uint32_t data_bytes = 0;
    std::uint32_t window_bytes = 0;
    std::string expected;
  };
  // 2^31 elements. The messages below count 4 bytes per element (256 elements give 1024 bytes), so
  // y needs 2^33 = 8589934592 bytes, which has no 32-bit size.
  constexpr std::uint64_t HUGE = std::uint64_t{1} << 31;
  // With 0x100 data bytes, x's 1024 bytes fail on tile 4000, and x is reported before y on tile 2.
  // With 0x500 bytes, x's 256 fit but y's 2048 do not. A 0x80-byte window cannot hold x's 256-byte
  // landing buffer on tile 0.
  const std::vector<Case> cases = {
      {"the earlier tensor on the later tile", 4000, 256, 2, 256, 0x100, 0x8000,
       "tile 4000 has no arena for 1024 bytes allocating x"},
      {"the later tensor when the earlier fits", 4000, 64, 2, 512, 0x500, 0x8000,
       "tile 2 has no arena for 2048 bytes allocating y"},
      {"a placement before a home of no 32-bit size", 4000, 256, 2, HUGE, 0x100, 0x8000,
       "tile 4000 has no arena for 1024 bytes allocating x"},
      {"a home of no 32-bit size when nothing before it fails", 4000, 64, 2, HUGE, 0x500, 0x8000,
       "tile 2 has no arena for 8589934592 bytes allocating y"},
      {"a home before a landing buffer on a lower tile", 3, 64, 4000, 512, 0x500, 0x80,
       "tile 4000 has no arena for 2048 bytes allocating y"},
      {"a landing buffer when every home fits", 3, 64, 4000, 64, 0x500, 0x80,
       "tile 0 has no arena for 256 bytes allocating tensor 1 exchange staging"},
  };
  std::vector<std::pair<Case, std::uint16_t>> cases_on_tile_counts;
  for (const Case& c : cases) {
    // Every case runs twice: with w on one tile and with w on 4096 tiles.
    cases_on_tile_counts.emplace_back(c, 1);
    cases_on_tile_counts.emplace_back(c, 4096);
  }
  for (const auto& [c, w_tile_count] : cases_on_tile_counts) {
    Graph graph;
    const TensorId w = graph.input("w", {4});
    const TensorId x = graph.input("x", {c.x_elements});
    const TensorId y = graph.input("y", {c.y_elements});
    const TensorId z = *graph.gelu("z", x);
    graph.mark_output(z);
    std::vector<std::uint16_t> w_tiles(w_tile_count);
    // w is placed on tiles 0, 1, 2 and so on, up to the count.
    std::iota(w_tiles.begin(), w_tiles.end(), std::uint16_t{0});
    // z = gelu(x) has its home on tile 4001.
    const std::vector<Layout> layouts = {
        Layout{w, w_tiles, Sharding::Replicated, 16}, Layout{x, {c.x_tile}, Sharding::Replicated, 16},
        Layout{y, {c.y_tile}, Sharding::Replicated, 16}, Layout{z, {4001}, Sharding::Replicated, 16}};
    // The exchange sends x from its tile to tile 0, which creates the landing buffer. The compute
    // phase that follows runs op 0.
    const std::vector<Phase> phases = {Phase::exchange_phase({Transfer{c.x_tile, 0, x, 0x100, std::nullopt}}),
                                       Phase::compute_phase(OpId{0})};
    CompilerOptions options;
    // A single Low data arena of `data_bytes` bytes, starting at 0x58000.
    options.data_arenas = {MemoryArena::low(0x58000, 0x58000 + c.data_bytes)};
    // The exchange window keeps its base and is cut to `window_bytes` bytes.
    options.exchange_limit = options.exchange_base + c.window_bytes;
    EXPECT_EQ(memory_message(plan_memory(graph, layouts, phases, options)), c.expected)
        << c.name << ", w on " << w_tile_count << " tiles";
  }
}

}  // namespace
}  // namespace trelm
