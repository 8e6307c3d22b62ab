// Self-checks of the free-region allocators, the Trelm21 policy and the allocation store's indexed
// queries against full scans.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/ids.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/memory/free_region.h"
#include "compiler/memory/memory_policy.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {

namespace {

// Uniform draws from a fixed-seeded generator. The bounded draw is our own, so the sequence is the
// same with every standard library.
class SeededDraws {
public:
  // std::mt19937_64 is fully specified by the standard, so a given seed yields the same raw
  // sequence everywhere.
  explicit SeededDraws(std::uint64_t seed) : generator_(seed) {}

  // Uniform in [low, high); high > low.
  std::uint64_t below(std::uint64_t low, std::uint64_t high) { return low + bounded(high - low); }
  // Uniform in [low, high]; high >= low.
  std::uint64_t through(std::uint64_t low, std::uint64_t high) {
    const std::uint64_t span = high - low;
    // When low is 0 and high is UINT64_MAX the span is UINT64_MAX, and span + 1 would wrap to 0
    // and make bounded divide by zero, so the full range takes the raw draw instead.
    return span == UINT64_MAX ? generator_() : low + bounded(span + 1);
  }
  bool coin() { return bounded(2) == 0; }

private:
  // Uniform in [0, bound) by rejection: raw values below 2^64 mod bound would favour small results.
  std::uint64_t bounded(std::uint64_t bound) {
    // Unsigned 0 - bound wraps to 2^64 - bound, whose remainder equals 2^64 mod bound. For bound 3
    // that is 1, so only raw 0 is rejected and the 2^64 - 1 accepted values split evenly over 0, 1
    // and 2. A power-of-two bound rejects nothing; bound must be non-zero.
    const std::uint64_t rejected = (0 - bound) % bound;
    for (;;) {
      const std::uint64_t value = generator_();
      if (value >= rejected) {
        return value % bound;
      }
    }
  }

  std::mt19937_64 generator_;
};

// Every caller passes a high of at most 2^32, so the cast keeps the whole draw.
std::uint32_t draw_u32(SeededDraws& draws, std::uint64_t low, std::uint64_t high) {
  return static_cast<std::uint32_t>(draws.below(low, high));
}

Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

}  // namespace

// The first block lives [0, 1) on tile 0. A request sharing that lifetime on tile 0 must sit
// beside it. A request starting at step 1, after the half-open lifetime has ended, and one on tile
// 1 both see an empty window and so get the first address back.
TRELM_SELF_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
  const MemoryConstraint constraint{0x50000, 0x54000, 32, MemoryPlacement::High};
  const std::uint32_t first = UNWRAP(find_free_region({}, 0, 256, 0, 1, constraint));
  const std::vector<Allocation> block = {home(0, 0, first, 256, 0, 1)};
  const std::uint32_t concurrent = UNWRAP(find_free_region(block, 0, 256, 0, 1, constraint));
  const std::uint32_t reused = UNWRAP(find_free_region(block, 0, 256, 1, 2, constraint));
  const std::uint32_t other = UNWRAP(find_free_region(block, 1, 256, 0, 1, constraint));
  for (const std::uint32_t address : {first, concurrent, reused, other}) {
    CHECK_EQ(address % 32, 0u);
    CHECK_GE(address, 0x50000u);
    CHECK_LE(address + 256, 0x54000u);
  }
  CHECK(concurrent + 256 <= first || first + 256 <= concurrent, "live blocks overlap: 0x{:x} and 0x{:x}", first,
        concurrent);
  CHECK_EQ(reused, first);
  CHECK_EQ(other, first);
}

// The 64-byte window holds exactly the exchange-staging block, whose lifetime [3, 5) meets the
// request's [4, 6) at step 4, so no 32-byte slot is left and the search must fail; the block
// counts although it is not a Home allocation.
TRELM_SELF_CHECK(constrained_allocator_reports_exhaustion) {
  const MemoryConstraint constraint{0x50000, 0x50040, 32, MemoryPlacement::Low};
  const std::vector<Allocation> allocations = {
      {TensorId{0}, 7, 0x50000, 64, 3, 5, AllocationKind::exchange_staging(3)},
  };
  CHECK(!find_free_region(allocations, 7, 32, 4, 6, constraint).has_value());
}

// The first arena is wholly occupied. In the second, [0x58000, 0x80000), the range crossing its
// limit is clipped to [0x7AB00, 0x80000) and swallows the nested range, so the highest 32-aligned
// 4096-byte slot ends at 0x7AB00 and starts at 0x79B00. The input list is unsorted and
// overlapping, which this allocator accepts.
TRELM_SELF_CHECK(occupied_allocator_clips_ranges_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {
      MemoryArena::high(0x88000, 0xE8000),
      MemoryArena::high(0x58000, 0x80000),
      MemoryArena::high(0x80000, 0x88000),
  };
  OccupiedIntervals occupied = {{0x7AB00, 0x85100}, {0x7C000, 0x7D000}, {0x88000, 0xE8000}};
  CHECK_EQ(UNWRAP(allocate_from_occupied_arenas(occupied, 4096, arenas, 32)), 0x79B00u);
}

// The first Low arena is full, so the block must land in the second, and the list must come back
// sorted with no overlaps after the spill.
TRELM_SELF_CHECK(occupied_allocator_spills_without_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1040), MemoryArena::low(0x2000, 0x2080)};
  OccupiedIntervals occupied = {{0x1000, 0x1040}};
  const std::uint32_t address = UNWRAP(allocate_from_occupied_arenas(occupied, 32, arenas, 16));
  CHECK_EQ(address % 16, 0u);
  CHECK(std::ranges::any_of(arenas,
                            [&](const MemoryArena& arena) {
                              return arena.base <= address && address + 32 <= arena.limit;
                            }),
        "0x{:x} lies outside every arena", address);
  // Touching ranges pass; only overlap or disorder fails.
  for (std::size_t position = 1; position < occupied.size(); ++position) {
    CHECK_LE(occupied[position - 1].second, occupied[position].first);
  }
}

// Reference model: clip the list to each arena in order, run the single-window allocator on the
// clipped copy, and take the first success; the arena allocator must return the same address and
// leave the same list.
TRELM_SELF_CHECK(arena_allocator_matches_clipped_interval_reference) {
  SeededDraws draws(0x7E1A5EED0A11C8ULL);
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1800), MemoryArena::high(0x2000, 0x2C00)};
  for (int round = 0; round < 1000; ++round) {
    const std::uint64_t count = draws.below(0, 40);
    OccupiedIntervals occupied;
    for (std::uint64_t interval = 0; interval < count; ++interval) {
      // Starts run from below the Low arena to past the High one, so ranges cross both arena edges
      // or lie outside them; masking with ~7 makes each start a multiple of 8.
      const std::uint32_t start = draw_u32(draws, 0x800, 0x3400) & ~7u;
      occupied.emplace_back(start, start + draw_u32(draws, 1, 0x300));
    }
    // Normalised first, so each clipped copy below is sorted and disjoint too, and both lists
    // start equal.
    normalize_occupied_intervals(occupied);
    OccupiedIntervals reference = occupied;
    const std::uint32_t size = draw_u32(draws, 1, 0x500);
    // Alignment is 1, 2, 4, up to 64.
    const std::uint32_t alignment = 1u << draws.below(0, 7);

    std::optional<std::uint32_t> expected;
    for (const MemoryArena& arena : arenas) {
      OccupiedIntervals clipped;
      for (const auto& [start, end] : reference) {
        const std::uint32_t clipped_start = std::max(start, arena.base);
        const std::uint32_t clipped_end = std::min(end, arena.limit);
        if (clipped_start < clipped_end) {
          clipped.emplace_back(clipped_start, clipped_end);
        }
      }
      // Only the clipped copy changes here; the chosen block enters the reference list once,
      // below.
      const Result<std::uint32_t> address =
          allocate_from_occupied(clipped, size, MemoryConstraint{arena.base, arena.limit, alignment, arena.placement});
      if (address) {
        expected = *address;
        break;
      }
    }
    // When no arena fits, the reference stays as drawn, so a failing allocator must also leave its
    // list untouched.
    if (expected) {
      insert_occupied_interval(reference, {*expected, *expected + size});
    }

    const Result<std::uint32_t> result = allocate_from_occupied_arenas(occupied, size, arenas, alignment);
    const std::optional<std::uint32_t> actual = result ? std::optional(*result) : std::nullopt;
    CHECK_EQ(actual, expected);
    CHECK_EQ(occupied, reference);
  }
}

TRELM_SELF_CHECK(trelm21_policy_maps_named_regions_without_overlap) {
  // 0x4C000 + 7 × 0x4000 = 0x68000; trelm21 accepts it only when it lies below the interleaved
  // base.
  const std::uint32_t ordinary_low_base = 0x4C000 + 7 * 0x4000;
  const std::vector<Trelm21MemoryRegion> regions = {
      Trelm21MemoryRegion::OrdinaryHigh,
      Trelm21MemoryRegion::OrdinaryLow,
      Trelm21MemoryRegion::Interleaved,
  };
  const MemoryPolicy policy = UNWRAP(MemoryPolicy::trelm21(ordinary_low_base, 0xE8000, regions, regions));
  CHECK_EQ(policy.resident.size(), 3u);
  for (std::size_t later = 0; later < policy.resident.size(); ++later) {
    const MemoryArena& arena = policy.resident[later];
    CHECK_LT(arena.base, arena.limit);
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const MemoryArena& before = policy.resident[earlier];
      // OrdinaryLow ends where Interleaved begins and Interleaved ends where OrdinaryHigh begins,
      // so arenas may touch and the check allows equal ends.
      CHECK(before.limit <= arena.base || arena.limit <= before.base, "arenas {:?} and {:?} overlap", before, arena);
    }
  }
  const std::vector<Trelm21MemoryRegion> twice = {Trelm21MemoryRegion::OrdinaryHigh, Trelm21MemoryRegion::OrdinaryHigh};
  // A list naming a region twice fails unique_trelm21_regions, so trelm21 refuses the policy even
  // though the transient list is valid.
  CHECK(!MemoryPolicy::trelm21(ordinary_low_base, 0xE8000, twice, regions).has_value());
}

// The home block on tile 0 lived [0, 1). A request for [1, 2) no longer overlaps it and gets
// 0x1000 back; a resident request from step 0 to LIVE_FOREVER overlaps it and must go elsewhere in
// the arena.
TRELM_SELF_CHECK(resident_allocation_does_not_reuse_expired_transient_storage) {
  const std::vector<MemoryArena> arena = {MemoryArena::low(0x1000, 0x1100)};
  const std::vector<Allocation> expired = {home(1, 0, 0x1000, 64, 0, 1)};
  const std::uint32_t transient = UNWRAP(find_free_region_in_arenas(expired, 0, 64, 1, 2, arena, 16));
  CHECK_EQ(transient, 0x1000u);
  const std::uint32_t resident = UNWRAP(find_free_region_in_arenas(expired, 0, 64, 0, LIVE_FOREVER, arena, 16));
  CHECK_NE(resident, transient);
}

namespace {

// A Home allocation drawn as the index check draws it; its tensor lies in [offset, offset + 256).
Allocation random_allocation(SeededDraws& draws, std::uint64_t offset) {
  // Lifetimes start in [0, 64); half never end and the rest end before step 96. Addresses start in
  // [0x50000, 0x98000).
  const std::uint64_t live_from = draws.below(0, 64);
  const std::uint64_t tensor = offset + draws.below(0, 256);
  const auto tile = static_cast<std::uint16_t>(draws.below(0, 16));
  const std::uint32_t address = 0x50000 + draw_u32(draws, 0, 0x48000);
  const std::uint32_t size = draw_u32(draws, 1, 0x1000);
  const std::uint64_t live_until = draws.coin() ? LIVE_FOREVER : draws.below(live_from + 1, 96);
  return home(tensor, tile, address, size, live_from, live_until);
}

// The store's answer read tile by tile, as ranges, against the full scan.
template <class Answer>
void check_same_occupancy(const Answer& answer, const OccupiedIntervalsByTile& expected) {
  for (std::size_t tile = 0; tile < expected.size(); ++tile) {
    // Copies the answer's tile into ranges so both sides compare with one equality.
    const OccupiedIntervals actual(answer[tile].begin(), answer[tile].end());
    CHECK_EQ(actual, expected[tile]);
  }
}

}  // namespace

TRELM_SELF_CHECK(allocation_indexes_match_full_scans_after_lifetime_and_append_updates) {
  constexpr std::uint16_t TILES = 16;
  SeededDraws draws(0xA110CA7E5CA11EDULL);
  std::vector<Allocation> initial;
  for (int count = 0; count < 4096; ++count) {
    initial.push_back(random_allocation(draws, 0));
  }
  AllocationStore store = AllocationStore::collect(std::move(initial));
  // Builds the index, so that the updates below must keep it current.
  static_cast<void>(store.maximum_tensor_id());

  // Every 19th allocation is cut to a one-step lifetime after the index exists, so the indexed
  // queries must follow changed lifetimes.
  for (std::size_t position = 0; position < store.size(); position += 19) {
    store.set_live_until({position}, store[position].live_from + 1);
  }
  std::vector<std::uint64_t> made_resident;
  for (std::size_t position = 1; position < store.size(); position += 23) {
    made_resident.push_back(position);
  }
  store.set_resident(made_resident);
  std::vector<Allocation> appended;
  // Appended tensors lie in [1024, 1280), above every initial tensor in [0, 256), so the maximum
  // tensor id must move with extend.
  for (int count = 0; count < 512; ++count) {
    appended.push_back(random_allocation(draws, 1024));
  }
  store.extend(std::move(appended));

  std::optional<std::uint64_t> scanned_maximum;
  for (const Allocation& allocation : store) {
    scanned_maximum = std::max(scanned_maximum.value_or(0), allocation.tensor.value);
  }
  CHECK_EQ(store.maximum_tensor_id(), scanned_maximum);

  // Queries start at the first step, mid-range, the last drawn start, and 95, which is at or past
  // the end of every finite lifetime drawn above; the window covers every drawn start address.
  for (const std::uint64_t live_from : {0u, 31u, 63u, 95u}) {
    check_same_occupancy(store.occupied_intervals_by_tile(TILES, live_from, LIVE_FOREVER, 0x50000, 0x98000),
                         occupied_intervals_by_tile(store.values(), TILES, live_from, LIVE_FOREVER, 0x50000, 0x98000));
  }

  for (int round = 0; round < 128; ++round) {
    const std::uint64_t live_from = draws.below(0, 80);
    // through, not below, so that LIVE_FOREVER itself can be drawn as an end.
    const std::uint64_t live_until = draws.through(live_from + 1, LIVE_FOREVER);
    // Windows start in [0x50000, 0x70000) and span 0x1000 to 0x28000 bytes, so allocations are
    // clipped at either edge.
    const std::uint32_t base = 0x50000 + draw_u32(draws, 0, 0x20000);
    const std::uint32_t limit = base + draw_u32(draws, 0x1000, 0x28000);
    check_same_occupancy(store.occupied_intervals_by_tile(TILES, live_from, live_until, base, limit),
                         occupied_intervals_by_tile(store.values(), TILES, live_from, live_until, base, limit));

    // The queried pair comes from the store, so liveness is asked of a tensor and tile that exist;
    // the scan applies the half-open lifetime rule.
    const Allocation& allocation = store[draws.below(0, store.size())];
    const bool scanned_live = std::ranges::any_of(store, [&](const Allocation& other) {
      return other.tensor == allocation.tensor && other.tile == allocation.tile && other.live_from <= live_from &&
             live_from < other.live_until;
    });
    CHECK_EQ(store.is_live_at(allocation.tensor, allocation.tile, live_from), scanned_live);
  }
}

}  // namespace trelm::tests
