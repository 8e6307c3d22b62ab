// The allocation store's indexed queries against plain scans of its list, over
// random sequences of adding, retiming (empty lifetimes and the end value
// included), appending, filtering and rewriting. Every query after every step
// must equal the scan; a difference, a defect or a crash is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/occupied_intervals.h"
#include "fuzz/fuzz_draws.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace {

using namespace trelm;
using trelm::fuzz::Draws;
using trelm::fuzz::require;

// The small tile count and the tensor numbers below 16 make random allocations often share a tile
// or tensor, so queries have hits.
constexpr std::uint16_t TILES = 6;

std::uint64_t random_phase(Draws& draws) {
  return draws.chance(16) ? LIVE_FOREVER : draws.below(24);
}

Allocation random_allocation(Draws& draws) {
  // live_from can exceed live_until or be LIVE_FOREVER itself, which gives empty lifetimes.
  const std::uint64_t from = draws.chance(8) ? LIVE_FOREVER : draws.below(20);
  const std::uint64_t until = draws.chance(80) ? LIVE_FOREVER : draws.below(24);
  // Some addresses lie within 256 bytes of the top of the 32-bit space, so address plus size can
  // pass 2^32 and saturating_end has to saturate.
  const auto address = static_cast<std::uint32_t>(draws.chance(8) ? 0xFFFFFF00 + draws.below(0x100)
                                                                   : draws.below(0x400) * 16);
  AllocationKind kind = AllocationKind::home();
  if (draws.chance(48)) {
    kind = AllocationKind::home_alias(TensorId{draws.below(16)});
  } else if (draws.chance(48)) {
    kind = AllocationKind::exchange_staging(draws.below(24));
  }
  // Some tensor identifiers are large multiples of 4096, well above the usual range, and some
  // sizes are zero, which gives allocations that occupy no interval.
  return Allocation{TensorId{draws.chance(4) ? draws.word() * 4096 : draws.below(16)},
                    static_cast<std::uint16_t>(draws.below(TILES)), address,
                    static_cast<std::uint32_t>(draws.chance(16) ? 0 : draws.below(0x80) * 8), from, until, kind};
}

std::vector<std::uint64_t> random_positions(Draws& draws, const AllocationStore& store) {
  std::vector<std::uint64_t> positions;
  // Positions can repeat; an empty store yields an empty list, which is still passed to the
  // setters.
  for (std::uint64_t count = draws.between(1, 3); count > 0 && !store.empty(); --count) {
    positions.push_back(draws.below(store.size()));
  }
  return positions;
}

void step(Draws& draws, AllocationStore& store) {
  switch (draws.below(10)) {
    case 0:
    case 1:
      store.push(random_allocation(draws));
      break;
    case 2: {
      // The list can be empty, so extend is also called with no allocations.
      std::vector<Allocation> more(draws.below(4));
      for (Allocation& allocation : more) {
        allocation = random_allocation(draws);
      }
      store.extend(more);
      break;
    }
    case 3:
      store.set_live_until(random_positions(draws, store), random_phase(draws));
      break;
    case 4:
      store.set_live_from(random_positions(draws, store), random_phase(draws));
      break;
    case 5:
      store.set_resident(random_positions(draws, store));
      break;
    case 6: {
      std::vector<Allocation> more(draws.below(4));
      for (Allocation& allocation : more) {
        allocation = random_allocation(draws);
      }
      AllocationStore other(more);
      // Sometimes the other store is queried before it is appended, so append sees operands both
      // with and without an earlier query.
      if (draws.chance(128)) {
        static_cast<void>(other.maximum_tensor_id());
      }
      store.append(other);
      break;
    }
    case 7:
      if (draws.chance(32)) {
        const std::uint64_t dropped = draws.below(TILES);
        // Either drops every allocation of one tile, or rewrites one entry directly through the
        // value list.
        store.retain([dropped](const Allocation& allocation) { return allocation.tile != dropped; });
      } else if (!store.empty()) {
        const std::uint64_t position = draws.below(store.size());
        const Allocation replacement = random_allocation(draws);
        store.with_mutable_values([&](std::vector<Allocation>& values) { values[position] = replacement; });
      }
      break;
    default: {
      // In and out of the live-forever set many times: stale entries pile up until compaction.
      if (store.empty()) {
        break;
      }
      const std::vector<std::uint64_t> flipped = {draws.below(store.size())};
      // Up to 700 round trips on one position, always ending on a finite phase below 20.
      for (std::uint64_t flip = draws.between(1, 700); flip > 0; --flip) {
        store.set_live_until(flipped, LIVE_FOREVER);
        store.set_live_until(flipped, flip % 20);
      }
      break;
    }
  }
}

bool overlaps(const Allocation& allocation, std::uint64_t from, std::uint64_t until) {
  // Half-open on both sides, and an empty query range never overlaps anything, not even lifetimes
  // that reach LIVE_FOREVER.
  return from < until && allocation.live_from < until && allocation.live_until > from;
}

void compare(Draws& draws, const AllocationStore& store) {
  const std::uint64_t from = draws.below(26);
  const std::uint64_t until = draws.chance(96) ? LIVE_FOREVER : draws.below(28);
  const auto base = static_cast<std::uint32_t>(draws.below(0x500) * 8);
  // limit is never below base; equal values give an empty window.
  const auto limit = static_cast<std::uint32_t>(draws.chance(32) ? 0xFFFFFFFF : base + draws.below(0x500) * 8);

  std::vector<std::uint64_t> overlapping;
  OccupiedIntervalsByTile occupied(TILES);
  for (std::uint64_t position = 0; position < store.size(); ++position) {
    const Allocation& allocation = store[position];
    if (!overlaps(allocation, from, until)) {
      continue;
    }
    overlapping.push_back(position);
    const std::uint32_t start = std::max(allocation.address, base);
    // Clipped to [base, limit); zero-size allocations and ones wholly outside the window add no
    // interval.
    const std::uint32_t end = std::min(allocation.saturating_end(), limit);
    if (start < end) {
      occupied[allocation.tile].emplace_back(start, end);
    }
  }
  // Merged so that the scan is in the same normalized form as the indexed result it is compared
  // with.
  merge_occupied_intervals(occupied);

  const OverlappingPositions positions = store.overlapping_indices(from, until);
  require(positions == overlapping,
          fmt::format("overlap over {}..{}: index {} scan {}", from, until,
                      debug(std::vector<std::uint64_t>(positions.begin(), positions.end())), debug(overlapping)));
  const OverlappingAllocations listed = store.overlapping_allocations(from, until);
  // Only the count is compared here; the positions themselves were checked just above.
  require(listed.size() == overlapping.size(), "the overlapping allocations match their positions");
  const OccupancyByTile indexed = store.occupied_intervals_by_tile(TILES, from, until, base, limit);
  require(indexed == occupied, fmt::format("occupancy over {}..{} in [{:#x}, {:#x}): index {:?} scan {}", from,
                                           until, base, limit, indexed, debug(occupied)));

  const TensorId tensor{draws.below(16)};
  const auto tile = static_cast<std::uint16_t>(draws.below(TILES));
  const std::uint64_t phase = draws.below(26);
  // Liveness counts live_from as live and live_until as no longer live.
  const bool live = std::ranges::any_of(store, [&](const Allocation& allocation) {
    return allocation.tensor == tensor && allocation.tile == tile && allocation.live_from <= phase &&
           phase < allocation.live_until;
  });
  require(store.is_live_at(tensor, tile, phase) == live, "is_live_at matches the scan");

  std::optional<std::uint64_t> maximum;
  std::vector<std::uint64_t> of_tensor;
  for (std::uint64_t position = 0; position < store.size(); ++position) {
    // maximum stays empty only for an empty store; value_or(0) seeds the first comparison.
    maximum = std::max(maximum.value_or(0), store[position].tensor.value);
    if (store[position].tensor == tensor) {
      of_tensor.push_back(position);
    }
  }
  require(store.maximum_tensor_id() == maximum, "the largest tensor identifier matches the scan");
  require(store.indices_for_tensors({tensor}) == of_tensor, "the positions of a tensor match the scan");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each round mutates the store once and then checks every query, so a divergence is traced to
  // the step that caused it.
  Draws draws(data, size);
  try {
    AllocationStore store;
    while (!draws.exhausted()) {
      step(draws, store);
      compare(draws, store);
    }
  } catch (const Defect& defect) {
    trelm::fuzz::finding(fmt::format("defect: {}", defect.what()));
  }
  return 0;
}
