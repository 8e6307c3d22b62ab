// Self-checks of exchange lowering: small hand-built schedules with exact
// expectations, and randomised transfer sets with the invariants every
// lowering keeps.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/exchange_lowering.h"
#include "compiler/lowering/exchange_schedule_fixture.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/exchange_plan.h"
#include "exchange/instruction_words.h"
#include "exchange/program_builder.h"
#include "exchange/topology.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {
namespace {

// Without a staging address the transfer carries none of its own, and the fixture's allocations
// must supply one.
Transfer transfer(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor, std::uint32_t bytes,
                  StagingAddress staging_address = std::nullopt) {
  return Transfer{source, destination, TensorId{tensor}, bytes, staging_address};
}

// Lowers on the k840 topology and unwraps the result, so any lowering error fails the calling
// check.
std::vector<LoweredExchangePhase> lower(const Schedule& schedule) {
  return UNWRAP(lower_exchanges(schedule, exchange::Topology::k840()));
}

// Used to require exactly one ENTRY_WORD and one RETURN_WORD per row, that is, one timeline per
// tile even when the tile both sends and receives.
std::size_t count_word(const ExchangeWords& row, std::uint32_t word) {
  return static_cast<std::size_t>(std::ranges::count(row, word));
}

// Sums destinations over all groups; it equals the transfer count when fanout coalescing keeps
// every transfer's destination exactly once.
std::size_t destination_count(const LoweredExchangeEpoch& epoch) {
  std::size_t count = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    count += group.destination_tiles.size();
  }
  return count;
}

}  // namespace

TRELM_SELF_CHECK(lowering_uses_transfer_owned_staging_addresses) {
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64, 0x53A40)});
  // Confirms the fixture placed no staging allocation, so both lowerings below can succeed only by
  // using the address carried by the transfer.
  CHECK(std::ranges::none_of(schedule.allocations,
                             [](const Allocation& allocation) { return allocation.kind.staging() != nullptr; }));

  UNWRAP(lower_exchanges(schedule, exchange::Topology::k840()));
  UNWRAP(lower_tile_programs(schedule, exchange::Topology::k840()));
}

TRELM_SELF_CHECK(lowering_encodes_an_all_tile_matching_in_one_epoch) {
  std::vector<Transfer> transfers;
  // Pair p sends from tile 2p to tile 2p+1, so 736 pairs cover tiles 0..1471 and tile_count is
  // raised to 1472 to match. Each tile has one role, so all pairs fit one epoch, one group each,
  // and 736 one-word payloads.
  for (std::uint16_t pair = 0; pair < 736; ++pair) {
    transfers.push_back(
        transfer(static_cast<std::uint16_t>(2 * pair), static_cast<std::uint16_t>(2 * pair + 1), pair, 4));
  }
  Schedule schedule = exchange_schedule(std::move(transfers));
  schedule.tile_count = 1472;

  const auto lowered = lower(schedule);
  CHECK_EQ(lowered[0].epochs.size(), 1U);
  CHECK_EQ(lowered[0].epochs[0].groups.size(), 736U);
  CHECK_EQ(lowered[0].cost.payload_words, 736U);
}

TRELM_SELF_CHECK(lowering_coalesces_fanout_and_packs_disjoint_groups) {
  // Tile 0 sends tensor 0 to tiles 1 and 2, which must coalesce into one absolute-addressed group,
  // while 3→4 is disjoint and packs into the same epoch. The payload is 16 words for 64 bytes,
  // counted once despite the fanout, plus 32 for 128 bytes, giving 48; tiles 0..4 get the five
  // rows.
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)});

  const auto lowered = lower(schedule);
  CHECK_EQ(lowered.size(), 1U);
  CHECK_EQ(lowered[0].epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  CHECK_EQ(epoch.groups.size(), 2U);
  CHECK(std::ranges::any_of(epoch.groups, [](const LoweredExchangeGroup& group) {
    return group.destination_tiles.size() == 2 && group.addressing == ExchangeAddressing::Absolute;
  }));
  CHECK_EQ(lowered[0].cost.launches, 1U);
  CHECK_EQ(lowered[0].cost.payload_words, 48U);
  CHECK_EQ(epoch.tile_rows.size(), 5U);
  // Tile 15 has no transfer, so row_for yields its idle row, whose first two words are checked
  // against fixed values.
  const ExchangeWords idle = epoch.row_for(15);
  CHECK_EQ(idle[0], 0x40C00000U);
  CHECK_EQ(idle[1], 0x41800001U);
}

TRELM_SELF_CHECK(lowering_places_dependent_relay_rows_on_one_timeline) {
  Schedule schedule = exchange_schedule({transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)});
  // Replaces the fixture's tensor 0 allocation on tile 1 with exchange staging live over phases
  // 0..1, so tile 1 first receives from tile 3 and then relays the same data back to tile 3.
  schedule.allocations.retain(
      [](const Allocation& allocation) { return !(allocation.tensor == TensorId{0} && allocation.tile == 1); });
  schedule.allocations.push(Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});

  const auto lowered = lower(schedule);
  CHECK_EQ(lowered[0].cost.launches, 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  CHECK_EQ(epoch.groups.size(), 2U);
  std::vector<std::uint16_t> sources;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    sources.push_back(group.source_tile);
  }
  // The group sourced at tile 3 must come before the relay from tile 1 that depends on it.
  CHECK_EQ(sources, (std::vector<std::uint16_t>{3, 1}));

  const ExchangeWords relay = epoch.row_for(1);
  CHECK_EQ(count_word(relay, exchange::ENTRY_WORD), 1U);
  CHECK_EQ(count_word(relay, exchange::RETURN_WORD), 1U);
  const std::uint32_t cycles = UNWRAP(exchange::plan_event_cycles(relay));
  CHECK_LE(std::uint64_t{cycles}, lowered[0].cost.estimated_cycles);
}

TRELM_SELF_CHECK(lowering_selects_live_staging_as_a_later_phase_source) {
  Schedule schedule;
  // Tile 1's staging copy lives until phase 2, so in phase 1 it is live and can serve as the
  // source for tile 2 instead of the home on tile 0; a row for tile 1 in phase 1 shows it was
  // chosen.
  schedule.phases = {Phase::exchange_phase({transfer(0, 1, 0, 64)}), Phase::exchange_phase({transfer(1, 2, 0, 64)})};
  schedule.tile_count = 16;
  schedule.allocations.push(Allocation{TensorId{0}, 0, 0x62000, 64, 0, 2, AllocationKind::home()});
  schedule.allocations.push(Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)});
  schedule.allocations.push(Allocation{TensorId{0}, 2, 0x53000, 64, 1, 2, AllocationKind::exchange_staging(1)});

  const auto lowered = lower(schedule);
  CHECK_EQ(lowered.size(), schedule.phases.size());
  for (const LoweredExchangePhase& phase : lowered) {
    CHECK_EQ(phase.epochs.size(), 1U);
  }
  CHECK(lowered[1].epochs[0].tile_rows.contains(1));
}

TRELM_SELF_CHECK(lowering_assigns_distinct_times_to_tile_role_conflicts) {
  // Tiles 1 and 2 each receive in one transfer and send in another, so their two roles need
  // distinct times within the one launch; tile 1's row keeps a single entry and return and fits
  // the cost estimate.
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)});

  const auto lowered = lower(schedule);
  CHECK_EQ(lowered[0].epochs.size(), 1U);
  CHECK_EQ(lowered[0].cost.launches, 1U);
  const ExchangeWords row = lowered[0].epochs[0].row_for(1);
  CHECK_EQ(count_word(row, exchange::ENTRY_WORD), 1U);
  CHECK_EQ(count_word(row, exchange::RETURN_WORD), 1U);
  const std::uint32_t cycles = UNWRAP(exchange::plan_event_cycles(row));
  CHECK_LE(std::uint64_t{cycles}, lowered[0].cost.estimated_cycles);
}

TRELM_SELF_CHECK(lowering_splits_large_transfers_on_one_static_timeline) {
  // 4608 words is 18432 bytes, more than one group may carry, so the transfer splits into two
  // groups. Each group is at most MAX_TRANSFER_BYTES, together they sum back to 18432, and they
  // stay on one epoch and launch.
  const std::uint32_t words = 4608;
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 4 * words, 0x50000)});

  const auto lowered = lower(schedule);
  CHECK_EQ(lowered[0].cost.launches, 1U);
  CHECK_EQ(lowered[0].cost.payload_words, words);
  CHECK_EQ(lowered[0].epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  CHECK_EQ(epoch.groups.size(), 2U);
  std::uint32_t bytes = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    bytes += group.bytes;
    CHECK_LE(group.bytes, MAX_TRANSFER_BYTES);
  }
  CHECK_EQ(bytes, 18432U);
  UNWRAP(lower_tile_programs(schedule, exchange::Topology::k840()));
}

TRELM_SELF_CHECK(lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
  std::vector<Transfer> ring;
  // In the ring, each of 16 tiles sends once and receives once.
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    ring.push_back(transfer(tile, static_cast<std::uint16_t>((tile + 1) % 16), tile, 4));
  }
  const auto ring_lowered = lower(exchange_schedule(std::move(ring)));
  CHECK_EQ(ring_lowered[0].epochs.size(), 1U);
  CHECK_EQ(ring_lowered[0].cost.launches, 1U);

  std::vector<Transfer> all_to_all;
  // Each of 8 tiles sends its own one-word tensor to the other 7; coalescing per source leaves 8
  // payload words rather than 56.
  for (std::uint16_t source = 0; source < 8; ++source) {
    for (std::uint16_t destination = 0; destination < 8; ++destination) {
      if (destination != source) {
        all_to_all.push_back(transfer(source, destination, source, 4));
      }
    }
  }
  const auto all_to_all_lowered = lower(exchange_schedule(std::move(all_to_all)));
  CHECK_EQ(all_to_all_lowered[0].epochs.size(), 1U);
  CHECK_EQ(all_to_all_lowered[0].cost.launches, 1U);
  CHECK_EQ(all_to_all_lowered[0].cost.payload_words, 8U);
}

// A lone transfer with no dependence must come out exactly as the topology's point-to-point plan
// for 16 words, that is, 64 bytes. The sender row is patched with the read address and the
// receiver row is finalised for tile 0's physical location, then patched with the write address.
TRELM_SELF_CHECK(lowering_uses_point_schedule_for_an_independent_single_destination) {
  const exchange::Topology topology = exchange::Topology::k840();
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64)});
  const auto lowered = UNWRAP(lower_exchanges(schedule, topology));
  const LoweredExchangeGroup& group = lowered[0].epochs[0].groups[0];

  const exchange::Plan plan = UNWRAP(topology.point_to_point(0, 1, 16));
  exchange::Row sender = plan.sender;
  UNWRAP(exchange::patch_sender_address(sender, 0x62000));
  exchange::Row receiver = UNWRAP(exchange::finalize_point_receiver(plan.receiver, UNWRAP(topology.physical(0))));
  UNWRAP(exchange::patch_receiver_address(receiver, 0x52000));

  CHECK_EQ(group.sender, sender);
  CHECK_EQ(group.receivers, std::vector<exchange::Row>{receiver});
}

TRELM_SELF_CHECK(scheduler_is_deterministic_for_varied_transfer_graphs) {
  // A fixed seed makes the 64 random cases the same on every run, so a failure can be reproduced.
  std::mt19937_64 generator(0x5EED'0001'7A11'C0DEULL);
  const auto uniform = [&generator](std::uint32_t low, std::uint32_t high_inclusive) {
    return std::uniform_int_distribution<std::uint32_t>(low, high_inclusive)(generator);
  };
  for (int exchange_case = 0; exchange_case < 64; ++exchange_case) {
    std::vector<Transfer> transfers;
    for (std::uint64_t tensor = 0; tensor < 12; ++tensor) {
      const auto source = static_cast<std::uint16_t>(uniform(0, 15));
      auto destination = static_cast<std::uint16_t>(uniform(0, 15));
      // Moving an equal destination on by one modulo 16 keeps every transfer between distinct
      // tiles within 0..15.
      if (destination == source) {
        destination = static_cast<std::uint16_t>((destination + 1) % 16);
      }
      const std::uint32_t words = uniform(1, 64);
      transfers.push_back(transfer(source, destination, tensor, 4 * words));
    }
    const Schedule schedule = exchange_schedule(transfers);

    const auto first = UNWRAP(lower_exchanges(schedule, exchange::Topology::k840()));
    const auto second = UNWRAP(lower_exchanges(schedule, exchange::Topology::k840()));
    // Two lowerings of the same schedule must compare equal, which rules out dependence on hash or
    // iteration order; the destination count then checks that no transfer was lost.
    CHECK_EQ(first, second);
    CHECK_EQ(destination_count(first[0].epochs[0]), transfers.size());
  }
}

TRELM_SELF_CHECK(randomized_exchange_encoding_preserves_static_invariants) {
  const exchange::Topology topology = exchange::Topology::k840();
  std::mt19937_64 generator(0x5EED'0002'DA7A'F00DULL);
  // Draws from 0 to limit-1; it is called only with 96 and 10, the tile range and the size of
  // WORD_COUNTS.
  const auto below = [&generator](std::uint32_t limit) {
    return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(generator);
  };
  const auto between = [&generator](std::uint32_t low, std::uint32_t high_inclusive) {
    return std::uniform_int_distribution<std::uint32_t>(low, high_inclusive)(generator);
  };
  // Sizes sit on and either side of 16 and 64 words, plus 127 and 256.
  constexpr std::uint32_t WORD_COUNTS[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};

  for (int exchange_case = 0; exchange_case < 64; ++exchange_case) {
    std::vector<Transfer> transfers;
    for (std::uint64_t tensor = 0; tensor < 24; ++tensor) {
      const auto source = static_cast<std::uint16_t>(below(96));
      const std::uint32_t words = WORD_COUNTS[below(10)];
      const std::uint32_t fanout = between(1, 4);
      std::vector<std::uint16_t> destinations;
      // Redraws until there are fanout distinct destinations, none the source; with 95 candidates
      // and at most 4 needed, the loop ends.
      while (destinations.size() < fanout) {
        const auto tile = static_cast<std::uint16_t>(below(96));
        if (tile != source && std::ranges::find(destinations, tile) == destinations.end()) {
          destinations.push_back(tile);
        }
      }
      for (const std::uint16_t destination : destinations) {
        transfers.push_back(transfer(source, destination, tensor, 4 * words));
      }
    }
    const Schedule schedule = exchange_schedule(transfers);

    const auto first = UNWRAP(lower_exchanges(schedule, topology));
    const auto second = UNWRAP(lower_exchanges(schedule, topology));
    CHECK(first == second, "case={}", exchange_case);
    CHECK(first[0].epochs.size() == 1, "case={}", exchange_case);
    CHECK(first[0].cost.launches == 1, "case={}", exchange_case);
    const LoweredExchangeEpoch& epoch = first[0].epochs[0];
    CHECK(destination_count(epoch) == transfers.size(), "case={}", exchange_case);

    std::optional<std::uint64_t> longest;
    for (const auto& [tile, row] : epoch.tile_rows) {
      CHECK(count_word(row, exchange::ENTRY_WORD) == 1, "case={} tile={}", exchange_case, tile);
      CHECK(count_word(row, exchange::RETURN_WORD) == 1, "case={} tile={}", exchange_case, tile);
      const auto cycles = exchange::plan_event_cycles(row);
      CHECK(cycles.has_value(), "case={} tile={}", exchange_case, tile);
      CHECK(std::uint64_t{*cycles} <= first[0].cost.estimated_cycles, "case={} tile={}", exchange_case, tile);
      longest = std::max(longest.value_or(0), std::uint64_t{*cycles});
    }
    // The estimate must not merely bound every row; it must equal the longest row's planned
    // cycles.
    CHECK(longest == std::optional<std::uint64_t>(first[0].cost.estimated_cycles), "case={}", exchange_case);
  }
}

}  // namespace trelm::tests
