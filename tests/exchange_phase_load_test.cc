// The load that keeps an exchange phase encodable: what it admits, and that every phase it fills lowers
// while a phase it would have split does not.
#include "compiler/memory/exchange_phase_load.h"

#include <cstdint>
#include <algorithm>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/staging_window.h"
#include "support/defect.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

Transfer send(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor,
              std::uint32_t bytes = MAX_TRANSFER_BYTES) {
  return Transfer{source, destination, TensorId{tensor}, bytes, EXCHANGE_WINDOW_BASE};
}

TEST(ExchangePhaseLoad, TheLimitFollowsTheLargestChunk) {
  EXPECT_EQ(exchange_transfers_per_tile(MAX_TRANSFER_BYTES), 60U);
  EXPECT_EQ(exchange_transfers_per_tile(4 * MAX_TRANSFER_BYTES), 60U);
  EXPECT_EQ(exchange_transfers_per_tile(14336), 68U);
  EXPECT_EQ(exchange_transfers_per_tile(4), 1016U);
}

TEST(ExchangePhaseLoad, EveryTileTakesPartInAtMostTheLimit) {
  constexpr std::uint32_t LIMIT = 60;
  struct Case {
    const char* name;
    std::vector<Transfer> before;
    Transfer probe;
    bool admitted;
  };
  std::vector<Transfer> full_source;
  std::vector<Transfer> full_destination;
  std::vector<Transfer> wide_reach;
  for (std::uint16_t k = 0; k < LIMIT; ++k) {
    full_source.push_back(send(0, static_cast<std::uint16_t>(1 + k), k));
    full_destination.push_back(send(static_cast<std::uint16_t>(1 + k), 100, k));
  }
  // Tiles 1 and 2 each take part in LIMIT - 1 groups from elsewhere; tile 0 sends tensor 500 to tile 1
  // and tensor 501 to tile 5.
  for (std::uint16_t k = 0; k < LIMIT - 1; ++k) {
    wide_reach.push_back(send(static_cast<std::uint16_t>(10 + k), 1, 1000 + k));
    wide_reach.push_back(send(static_cast<std::uint16_t>(10 + k), 2, 2000 + k));
  }
  wide_reach.push_back(send(0, 1, 500));
  wide_reach.push_back(send(0, 5, 501));
  const std::vector<Case> cases{
      {"a source at its limit sends no more", full_source, send(0, 200, 99), false},
      {"a destination at its limit receives no more", full_destination, send(200, 100, 99), false},
      {"other tiles are unaffected", full_source, send(201, 200, 99), true},
      {"a repeated send adds nothing", full_source, send(0, 1, 0), true},
      {"another destination of a sent tensor counts only there", full_source, send(0, 200, 0), true},
      {"a chunk beyond the first counts again", {}, send(0, 1, 7, 2 * MAX_TRANSFER_BYTES), true},
      // Every tile stays within its limit, but the group would share tiles 0, 1 and 2 with
      // 1 + (LIMIT - 1) + (LIMIT - 1) others, more than a transfer between two tiles can.
      {"a group reaching crowded tiles", wide_reach, send(0, 2, 500), false},
      {"the same send to an idle tile", wide_reach, send(0, 3, 500), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangePhaseLoad load(256, 2 * MAX_TRANSFER_BYTES);
    for (const Transfer& transfer : c.before) {
      ASSERT_TRUE(load.try_add(transfer));
    }
    EXPECT_EQ(load.admits(c.probe), c.admitted);
    EXPECT_EQ(load.try_add(c.probe), c.admitted);
  }
  ExchangePhaseLoad load(4, MAX_TRANSFER_BYTES);
  EXPECT_TRUE(load.admits_alone(send(0, 1, 1)));
  EXPECT_THROW((void)load.admits(send(0, 4, 1)), Defect);
  EXPECT_THROW((void)load.admits(send(0, 1, 1, MAX_TRANSFER_BYTES + 4)), Defect);
}

// One phase per entry of `phases`, each sending its transfers. Every tile has one home; each tensor a
// transfer names is an alias of the home on the transfer's source tile.
Schedule exchange_schedule(std::uint16_t tile_count, const std::vector<std::vector<Transfer>>& phases) {
  constexpr std::uint64_t HOMES = 1'000'000;
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    schedule.allocations.push(testing::home(HOMES + tile, tile, 0x90000, MAX_TRANSFER_BYTES));
  }
  std::set<std::uint64_t> aliased;
  for (const std::vector<Transfer>& transfers : phases) {
    for (const Transfer& transfer : transfers) {
      if (aliased.insert(transfer.tensor.value).second) {
        schedule.allocations.push(testing::allocation(transfer.tensor.value, transfer.source_tile, 0x90000,
                                                      MAX_TRANSFER_BYTES, 0, LIVE_FOREVER,
                                                      AllocationKind::home_alias(TensorId{HOMES + transfer.source_tile})));
      }
    }
    schedule.phases.push_back(Phase::exchange_phase(transfers));
  }
  return schedule;
}

// First fit into phases, as a planner fills them: each phase with its load and its destinations'
// exchange windows. A phase that sends the tensor to the destination already is passed over, as
// lowering allows one send of a tensor to a tile per phase.
std::vector<std::vector<Transfer>> fill_phases(std::uint16_t tile_count, const std::vector<Transfer>& transfers) {
  std::vector<std::vector<Transfer>> phases;
  std::vector<ExchangePhaseLoad> loads;
  std::vector<StagingWindow> windows;
  for (Transfer transfer : transfers) {
    const auto repeats = [&transfer](const Transfer& sent) {
      return sent.tensor == transfer.tensor && sent.destination_tile == transfer.destination_tile;
    };
    std::size_t phase = 0;
    while (phase < loads.size() && (std::ranges::any_of(phases[phase], repeats) || !loads[phase].admits(transfer) ||
                                    !windows[phase].fits(transfer.destination_tile, transfer.bytes))) {
      ++phase;
    }
    if (phase == loads.size()) {
      loads.emplace_back(tile_count, MAX_TRANSFER_BYTES);
      windows.emplace_back();
      phases.emplace_back();
    }
    loads[phase].add(transfer);
    transfer.staging_address = windows[phase].reserve_fitting(transfer.destination_tile, transfer.bytes);
    phases[phase].push_back(transfer);
  }
  return phases;
}

// Tile 0 sends 150 full transfers, each of another tensor, to 150 tiles: one phase of them does not
// encode, and the phases the load fills do.
TEST(ExchangePhaseLoad, PhasesItFillsEncodeWhereOnePhaseWouldNot) {
  std::vector<Transfer> transfers;
  for (std::uint16_t k = 0; k < 150; ++k) {
    transfers.push_back(send(0, static_cast<std::uint16_t>(1 + k), k));
  }
  const ::testing::AssertionResult one_phase = testing::validates_and_lowers(exchange_schedule(151, {transfers}));
  ASSERT_FALSE(one_phase);
  EXPECT_NE(std::string_view(one_phase.message()).find("plan offset range"), std::string_view::npos)
      << one_phase.message();

  const std::vector<std::vector<Transfer>> phases = fill_phases(151, transfers);
  EXPECT_EQ(phases.size(), 3U);
  EXPECT_TRUE(testing::validates_and_lowers(exchange_schedule(151, phases)));
}

// Random sends of full chunks from 6 of 200 tiles to any other, some of one tensor to several tiles,
// packed first fit into phases: every phase lowers.
TEST(ExchangePhaseLoad, RandomPhasesItFillsEncode) {
  std::mt19937 random(31);
  constexpr std::uint16_t TILES = 200;
  std::vector<Transfer> transfers;
  for (int k = 0; k < 3000; ++k) {
    const auto source = static_cast<std::uint16_t>(random() % 6);
    auto destination = static_cast<std::uint16_t>(random() % (TILES - 1));
    destination = static_cast<std::uint16_t>(destination >= source ? destination + 1 : destination);
    transfers.push_back(send(source, destination, source * 8U + random() % 8U));
  }
  EXPECT_TRUE(testing::validates_and_lowers(exchange_schedule(TILES, fill_phases(TILES, transfers))));
}

}  // namespace
}  // namespace trelm
