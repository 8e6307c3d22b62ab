// Exchange lowering: staged-copy availability, transfer resolution and
// chunking, the order in which relays leave, the phase cache, the window and
// tile limits, and its errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation_index.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/compile.h"
#include "compiler/core/exchange_slots.h"
#include "compiler/core/encoder.h"
#include "compiler/lowering/exchange_lowering.h"
#include "compiler/lowering/exchange_resolution.h"
#include "compiler/lowering/exchange_schedule_fixture.h"
#include "compiler/lowering/exchange_timeline.h"
#include "exchange/program_builder.h"
#include "support/events.h"

namespace trelm {
namespace {

using tests::exchange_schedule;

// With no staging_address given, the transfer names no landing address of its own.
Transfer transfer(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor, std::uint32_t bytes,
                  StagingAddress staging_address = std::nullopt) {
  return Transfer{source, destination, TensorId{tensor}, bytes, staging_address};
}

// home and staging build the same Allocation with a fixed 0x100 in the fourth field and differ
// only in AllocationKind; staging also records the exchange phase that fills the copy.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t live_from,
                std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, 0x100, live_from, live_until, AllocationKind::home()};
}

Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t phase,
                   std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{
      TensorId{tensor}, tile, address, 0x100, live_from, live_until, AllocationKind::exchange_staging(phase)};
}

// The fixture's schedule with the homes that it gives relaying tiles removed: those tiles hold the
// tensor only once this phase delivers it.
Schedule relay_schedule(std::vector<Transfer> transfers, std::vector<std::pair<std::uint64_t, std::uint16_t>> relays) {
  Schedule schedule = exchange_schedule(std::move(transfers));
  // A home is dropped only when its (tensor, tile) pair is listed in relays; staging copies and
  // every other home stay.
  schedule.allocations.retain([&relays](const Allocation& allocation) {
    return !allocation.kind.is_home() ||
           std::ranges::find(relays, std::pair{allocation.tensor.value, allocation.tile}) == relays.end();
  });
  return schedule;
}

const exchange::Topology& k840() {
  // Built once on first use and shared by every test in this file.
  static const exchange::Topology topology = exchange::Topology::k840();
  return topology;
}

// The source tile of every group of the phase's epoch, in encoding order.
std::vector<std::uint16_t> group_sources(const LoweredExchangePhase& phase) {
  std::vector<std::uint16_t> sources;
  // Only epoch 0 is read, and at() throws if the phase has no epochs at all.
  for (const LoweredExchangeGroup& group : phase.epochs.at(0).groups) {
    sources.push_back(group.source_tile);
  }
  return sources;
}

// Every row of the epoch holds one entry and one return word and fits the phase's estimate, which the
// longest row reaches.
void expect_one_static_timeline(const LoweredExchangePhase& phase) {
  // ASSERT here returns only from this helper, so the calling test goes on after a failure.
  ASSERT_EQ(phase.epochs.size(), 1u);
  std::uint64_t longest = 0;
  for (const auto& [tile, row] : phase.epochs[0].tile_rows) {
    SCOPED_TRACE(tile);
    EXPECT_EQ(std::ranges::count(row, exchange::ENTRY_WORD), 1);
    EXPECT_EQ(std::ranges::count(row, exchange::RETURN_WORD), 1);
    // The cycle count of a row must be computable, or the row could not run as a static timeline.
    const auto cycles = exchange::plan_event_cycles(row);
    ASSERT_TRUE(cycles.has_value());
    EXPECT_LE(*cycles, phase.cost.estimated_cycles);
    longest = std::max<std::uint64_t>(longest, *cycles);
  }
  // Equality means the estimate is tight: it is no longer than the longest row.
  EXPECT_EQ(longest, phase.cost.estimated_cycles);
}

std::string outcome(const Result<std::vector<LoweredExchangePhase>>& result) {
  // Turning errors into their debug text lets the error cases compare a whole cause, such as
  // "Graph(\"...\")", as one string.
  return result ? std::string("ok") : fmt::format("{:?}", result.error());
}

TEST(StagingAvailability, ACopyIsReadableFromThePhaseAfterItsExchangeUntilItsEnd) {
  struct Case {
    const char* name;
    std::vector<Allocation> copies;
    std::vector<bool> available;  // at phases 0 to 7
  };
  // A copy filled at phase p and live until u is readable at phases p+1 up to u-1. Staged at 3 and
  // live until 6, it is readable at 4 and 5. Live until 4, it is never readable. The two
  // overlapping copies cover 2..3 and 3..5, which join into 2..5.
  const std::vector<Case> cases = {
      {"staged by phase 3, live 3..6", {staging(0, 1, 0x50000, 3, 3, 6)}, {0, 0, 0, 0, 1, 1, 0, 0}},
      {"staged by phase 3, live to the end", {staging(0, 1, 0x50000, 3, 0, LIVE_FOREVER)}, {0, 0, 0, 0, 1, 1, 1, 1}},
      {"ends with its own phase", {staging(0, 1, 0x50000, 3, 0, 4)}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"two copies overlap",
       {staging(0, 1, 0x50000, 1, 1, 4), staging(0, 1, 0x51000, 2, 2, 6)},
       {0, 0, 1, 1, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The availability is sized for 8 phases, and advance is called once per phase in ascending
    // order before contains is asked.
    StagingAvailability availability(c.copies, 8);
    for (std::uint64_t phase = 0; phase < 8; ++phase) {
      ASSERT_TRUE(availability.advance(phase).has_value());
      // The query is for tensor 0 on tile 1, the only pair any case stages.
      EXPECT_EQ(availability.contains({TensorId{0}, 1}), c.available[phase]) << "phase " << phase;
    }
  }
}

// Transfer lists reach tiles in any order of tensors: each transfer resolves as in an ascending list,
// both where it lands and where its source sends from.
TEST(TransferResolution, ResolvesAlikeWhateverTheOrderOfTheList) {
  // Tiles 0 and 1 send tensors 0 to 3 from a home of their own; every copy lands at its own address.
  std::vector<Allocation> allocations;
  std::vector<Transfer> ascending;
  for (std::uint64_t tensor = 0; tensor < 4; ++tensor) {
    for (std::uint16_t source = 0; source < 2; ++source) {
      // Homes sit at 0x60000 + (tensor*2 + source)*0x100, so each (tensor, source) pair gets its
      // own slot; tensor 2 on tile 1 is at 0x60500.
      allocations.push_back(home(tensor, source, static_cast<std::uint32_t>(0x60000 + (tensor * 2 + source) * 0x100),
                                 0, 1));
    }
    for (std::uint16_t destination = 2; destination < 5; ++destination) {
      // Tiles 2 and 4 receive from tile 0, and tile 3 receives from tile 1.
      const auto source = static_cast<std::uint16_t>(destination % 2);
      // Landings use stride 8 per tensor, so none collide; tensor 1 on tile 3 lands at 0x50000 +
      // 11*0x100 = 0x50B00.
      const auto landing = static_cast<std::uint32_t>(0x50000 + (tensor * 8 + destination) * 0x100);
      allocations.push_back(staging(tensor, destination, landing, 0, 0, 1));
      ascending.push_back(transfer(source, destination, tensor, 64));
    }
  }
  Schedule schedule;
  schedule.tile_count = 8;
  schedule.phases = {Phase::exchange_phase(ascending)};
  schedule.allocations = AllocationStore(allocations);
  const AllocationIndex index(schedule.allocations.values());
  StagingAvailability availability(schedule.allocations.values(), 1);
  ASSERT_TRUE(availability.advance(0).has_value());
  // The resolution of the ascending list is the reference that each reordering must match.
  const auto expected = resolve_transfers(schedule, index, 0, ascending, availability);
  ASSERT_TRUE(expected.has_value());

  std::vector<std::size_t> order(ascending.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::reverse(order);
  // Seed 0 keeps the plain reversed order, and seeds 1 to 3 shuffle it with a fixed seed.
  for (const std::size_t seed : {0, 1, 2, 3}) {
    SCOPED_TRACE(seed);
    if (seed > 0) {
      std::ranges::shuffle(order, std::mt19937(static_cast<std::mt19937::result_type>(seed)));
    }
    std::vector<Transfer> listed;
    for (const std::size_t position : order) {
      listed.push_back(ascending[position]);
    }
    const auto resolved = resolve_transfers(schedule, index, 0, listed, availability);
    ASSERT_TRUE(resolved.has_value());
    for (std::size_t k = 0; k < order.size(); ++k) {
      // Results come back in list order: entry k belongs to listed[k], which is
      // ascending[order[k]].
      EXPECT_EQ(resolved->transfers[k], expected->transfers[order[k]]) << "transfer " << order[k];
    }
  }
}

TEST(ExchangeLowering, ALaterPhaseReadsTheStagedCopyBeforeALiveHome) {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {Phase::exchange_phase({transfer(0, 1, 0, 64)}), Phase::exchange_phase({transfer(1, 2, 0, 64)})};
  // Tile 1 holds tensor 0 twice during phase 1: a live home at 0x64000 and a copy staged by phase
  // 0 at 0x52000.
  schedule.allocations = AllocationStore({home(0, 0, 0x62000, 0, 2), home(0, 1, 0x64000, 0, 2),
                                          staging(0, 1, 0x52000, 0, 0, 2), staging(0, 2, 0x53000, 1, 1, 2)});
  const auto lowered = lower_exchanges(schedule, k840());
  ASSERT_TRUE(lowered.has_value()) << outcome(lowered);
  // The plan moves 16 words, the transfer's 64 bytes, from tile 1 to tile 2.
  const exchange::Plan plan = *k840().point_to_point(1, 2, 16);
  exchange::Row sender = plan.sender;
  ASSERT_TRUE(exchange::patch_sender_address(sender, 0x52000).has_value());
  // The sender of phase 1 must read 0x52000, so the staged copy wins over the live home.
  EXPECT_EQ((*lowered)[1].epochs[0].groups[0].sender, sender);
}

TEST(TransferGrouping, ChunksAndFanOutsFormGroups) {
  // Tensor 7 is listed to tile 5 before tile 2, but its grouped destinations come out in ascending
  // tile order.
  const std::vector<Transfer> transfers = {transfer(0, 5, 7, 40000), transfer(0, 2, 7, 40000),
                                           transfer(0, 3, 8, 40000)};
  PhaseResolution resolution;
  resolution.transfers = {
      {0, 5, 40000, 0x60000, 0x50000}, {0, 2, 40000, 0x60000, 0x50100}, {0, 3, 40000, 0x60000, 0x50200}};
  resolution.source_ready = {true, true, true};
  const auto groups = group_transfers(transfers, resolution);
  ASSERT_TRUE(groups.has_value());

  // Tensor 7 to tiles 5 and 2 shares its chunks; tensor 8 from the same address never joins them.
  std::vector<PendingGroup> expected;
  for (const std::uint64_t tensor : {7, 8}) {
    // 40000 bytes split into chunks of 16592, 16592 and 6816, because 2*16592 = 33184 and 40000 -
    // 33184 = 6816.
    for (const std::uint32_t offset : {0u, 16592u, 33184u}) {
      const std::uint32_t bytes = offset == 33184 ? 6816 : 16592;
      // The last field repeats the transfer's source_ready flag.
      PendingGroup group{0, TensorId{tensor}, bytes, 0x60000 + offset, {}, true};
      if (tensor == 7) {
        group.destinations = {{2, 0x50100 + offset}, {5, 0x50000 + offset}};
      } else {
        group.destinations = {{3, 0x50200 + offset}};
      }
      expected.push_back(group);
    }
  }
  EXPECT_EQ(*groups, expected);
}

TEST(TransferGrouping, SplitAddressesThatPass32BitsFail) {
  const std::vector<Transfer> transfers = {transfer(0, 1, 0, 20000)};
  // 20000 bytes split into 16592 and 3408, and the second chunk's source would start at 0xFFFFF000
  // + 16592, which is past 2^32.
  PhaseResolution resolution{{{0, 1, 20000, 0xFFFFF000, 0x50000}}, {true}};
  EXPECT_EQ(fmt::format("{}", group_transfers(transfers, resolution).error()),
            "SRAM allocation failed: split exchange source address overflow");
  // The same split applied on the landing side overflows the destination address.
  resolution.transfers[0] = {0, 1, 20000, 0x60000, 0xFFFFF000};
  EXPECT_EQ(fmt::format("{}", group_transfers(transfers, resolution).error()),
            "SRAM allocation failed: split exchange destination address overflow");
}

// A relay of tensor 0 from tile 5 through tile 3 to tile 1: the leg from tile 3 has the smaller source
// and is coloured first, yet must leave after the leg that feeds it.
TEST(ExchangeLowering, ARelayLeavesAfterTheLegThatFeedsIt) {
  const auto lowered =
      lower_exchanges(relay_schedule({transfer(5, 3, 0, 64), transfer(3, 1, 0, 64)}, {{0, 3}}), k840());
  ASSERT_TRUE(lowered.has_value()) << outcome(lowered);
  EXPECT_EQ(group_sources((*lowered)[0]), (std::vector<std::uint16_t>{5, 3}));
  expect_one_static_timeline((*lowered)[0]);
  // The relaying tile sends from where the feed lands, the fixture's staging buffer.
  const LoweredExchangeGroup& relay = (*lowered)[0].epochs[0].groups[1];
  const LoweredExchangeGroup& feed = (*lowered)[0].epochs[0].groups[0];
  // The feed ends when the longer of its sender row and its one receiver row ends.
  const std::uint32_t feed_cycles =
      std::max(*exchange::plan_event_cycles(feed.sender), *exchange::plan_event_cycles(feed.receivers[0]));
  exchange::Row feed_sender = k840().point_to_point(5, 3, 16)->sender;
  ASSERT_TRUE(exchange::patch_sender_address(feed_sender, 0x62000).has_value());
  EXPECT_EQ(feed.sender, feed_sender) << "the feed leaves first, on the point-to-point plan";
  exchange::MulticastPlan plan = *k840().multicast(3, std::vector<std::uint16_t>{1}, 16, 0);
  // The relay is expected to start one cycle after that end.
  ASSERT_TRUE(exchange::offset_plan(plan.sender, feed_cycles + 1).has_value());
  // 0x52000 is where the fixture stages tensor 0 on tile 3.
  ASSERT_TRUE(exchange::patch_sender_address(plan.sender, 0x52000).has_value());
  EXPECT_EQ(relay.sender, plan.sender) << "the relay follows on a shifted one-receiver plan";
}

// A relay of a transfer cut into two chunks leaves only once both chunks have arrived.
TEST(ExchangeLowering, AChunkedRelayWaitsForEveryChunk) {
  const auto lowered = lower_exchanges(
      relay_schedule({transfer(5, 3, 0, 20000, 0x50000), transfer(3, 1, 0, 20000, 0x50000)}, {{0, 3}}), k840());
  ASSERT_TRUE(lowered.has_value()) << outcome(lowered);
  EXPECT_EQ(group_sources((*lowered)[0]), (std::vector<std::uint16_t>{5, 5, 3, 3}));
  expect_one_static_timeline((*lowered)[0]);
}

// Tile 3 has a home of the relayed tensor, but not at this phase: it holds nothing to send until the feed arrives.
TEST(ExchangeLowering, AHomeThatIsNotLiveDoesNotMakeARelayReady) {
  // The home on tile 3 is live over 0..1 or 2..3, and neither span covers phase 1, where the relay
  // runs.
  for (const auto& [live_from, live_until] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {2, 3}}) {
    SCOPED_TRACE(fmt::format("home of the relay tile live {}..{}", live_from, live_until));
    Schedule schedule;
    schedule.tile_count = 16;
    schedule.phases = {Phase::exchange_phase(), Phase::exchange_phase({transfer(5, 3, 0, 64), transfer(3, 1, 0, 64)})};
    schedule.allocations = AllocationStore({home(0, 5, 0x62000, 0, 3), home(0, 3, 0x64000, live_from, live_until),
                                            staging(0, 3, 0x52000, 1, 1, 2), staging(0, 1, 0x52000, 1, 1, 2)});
    const auto lowered = lower_exchanges(schedule, k840());
    ASSERT_TRUE(lowered.has_value()) << outcome(lowered);
    EXPECT_EQ(group_sources((*lowered)[1]), (std::vector<std::uint16_t>{5, 3}));
    const LoweredExchangeGroup& relay = (*lowered)[1].epochs[0].groups[1];
    exchange::Row sender = relay.sender;
    // Patching to 0x52000 must leave the row unchanged, which means it already reads the landing
    // buffer and not the home at 0x64000.
    ASSERT_TRUE(exchange::patch_sender_address(sender, 0x52000).has_value());
    EXPECT_EQ(relay.sender, sender) << "the relay sends from its landing buffer, not from the dead home";
  }
}

// Relays A 0 -> 1 -> 2 and B 5 -> 4 -> 3 colour into slots {0->1, 4->3} and {1->2, 5->4}, neither
// ready whole; the ready groups go first. Two legs that need each other still fail.
TEST(ExchangeLowering, IndependentRelaysLeaveGroupByGroupAndOnlyATrueCycleFails) {
  const auto relays = lower_exchanges(
      relay_schedule({transfer(0, 1, 0, 64), transfer(1, 2, 0, 64), transfer(5, 4, 1, 64), transfer(4, 3, 1, 64)},
                     {{0, 1}, {1, 4}}),
      k840());
  ASSERT_TRUE(relays.has_value()) << outcome(relays);
  // Each feed leaves before its relay: 0 before 1, and 5 before 4.
  EXPECT_EQ(group_sources((*relays)[0]), (std::vector<std::uint16_t>{0, 1, 5, 4}));
  expect_one_static_timeline((*relays)[0]);

  // Tile 0 and tile 1 each send tensor 0 to the other, and with every allocation cleared neither
  // has a source, so each leg waits on the other. The error names both waiting pairs.
  Schedule cycle = exchange_schedule({transfer(0, 1, 0, 64, 0x50000), transfer(1, 0, 0, 64, 0x50000)});
  cycle.allocations = AllocationStore();
  EXPECT_EQ(outcome(lower_exchanges(cycle, k840())),
            "Graph(\"exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on tile 0, "
            "tensor 0 on tile 1\")");
}

// Two phases whose resolved transfers are equal but which must encode differently; the cached
// lowering gives the rows that lowering each phase afresh gives.
TEST(ExchangeLowering, ThePhaseCacheServesOnlyPhasesThatEncodeAlike) {
  struct Case {
    const char* name;
    std::vector<Transfer> first;
    std::vector<Transfer> second;
    std::vector<Allocation> allocations;
  };
  // In the first case, one tensor fans out to tiles 1 and 2, and then two tensors leave from the
  // same home address to the same places, as two groups. In the second, tile 3 first waits for the
  // feed as a relay, and then owns a home at the landing address and is ready at once.
  const std::vector<Case> cases = {
      {"one tensor fans out, then two tensors from the same address",
       {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64)},
       {transfer(0, 1, 1, 64), transfer(0, 2, 2, 64)},
       {home(0, 0, 0x62000, 0, 1), home(1, 0, 0x62000, 1, 2), home(2, 0, 0x62000, 1, 2),
        staging(0, 1, 0x52000, 0, 0, 1), staging(0, 2, 0x52000, 0, 0, 1), staging(1, 1, 0x52000, 1, 1, 2),
        staging(2, 2, 0x52000, 1, 1, 2)}},
      {"a relay, then a send from a home at the landing address",
       {transfer(5, 3, 0, 64), transfer(3, 1, 0, 64)},
       {transfer(5, 3, 1, 64), transfer(3, 1, 1, 64)},
       {home(0, 5, 0x62000, 0, 1), staging(0, 3, 0x52000, 0, 0, 1), staging(0, 1, 0x52000, 0, 0, 1),
        home(1, 5, 0x62000, 1, 2), home(1, 3, 0x52000, 1, 2), staging(1, 3, 0x52000, 1, 1, 2),
        staging(1, 1, 0x52000, 1, 1, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 16;
    schedule.phases = {Phase::exchange_phase(c.first), Phase::exchange_phase(c.second)};
    schedule.allocations = AllocationStore(c.allocations);

    const auto fresh = lower_exchanges(schedule, k840());
    ASSERT_TRUE(fresh.has_value()) << outcome(fresh);
    // Guard: if the two phases encoded alike, the case would not test the cache at all.
    ASSERT_NE((*fresh)[0].epochs[0].tile_rows, (*fresh)[1].epochs[0].tile_rows) << "the phases encode alike";
    const AllocationIndex index(schedule.allocations.values());
    // With false as the last argument, groups are not kept; the retained-groups test below checks
    // this.
    const auto cached = lower_exchanges_with_index(schedule, k840(), index, false);
    ASSERT_TRUE(cached.has_value()) << outcome(cached);
    for (std::size_t phase = 0; phase < 2; ++phase) {
      EXPECT_EQ((*cached)[phase].epochs[0].tile_rows, (*fresh)[phase].epochs[0].tile_rows) << "phase " << phase;
      EXPECT_EQ((*cached)[phase].cost, (*fresh)[phase].cost) << "phase " << phase;
    }
  }
}

// Keeps the fields of "lowered exchange schedule" events only. Both record and fields take mutex_,
// and fields hands back a copy.
class RecordingSink : public EventSink {
public:
  void record(const Event& event) override {
    const std::lock_guard lock(mutex_);
    if (event.message == "lowered exchange schedule") {
      fields_.push_back(event.fields);
    }
  }
  std::vector<std::vector<EventField>> fields() const {
    const std::lock_guard lock(mutex_);
    return fields_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::vector<EventField>> fields_;
};

TEST(ExchangeLowering, RepeatedPhasesAreEncodedOnceWithoutRetainedGroups) {
  // Phases 0 and 3 move the same bytes between the same places; phase 2 moves nothing.
  const std::vector<Transfer> transfers = {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64)};
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases = {Phase::exchange_phase(transfers), Phase::compute_phase(OpId{1}), Phase::exchange_phase(),
                     Phase::exchange_phase(transfers)};
  // Phase 3 stages the same tiles at the same addresses as phase 0, so the two phases match in
  // every byte moved.
  schedule.allocations = AllocationStore({home(0, 0, 0x62000, 0, 4), home(1, 2, 0x62000, 0, 4),
                                          staging(0, 1, 0x52000, 0, 0, 1), staging(1, 3, 0x52000, 0, 0, 1),
                                          staging(0, 1, 0x52000, 3, 3, 4), staging(1, 3, 0x52000, 3, 3, 4)});

  RecordingSink sink;
  // install_event_sink returns the sink it replaces, which is restored below.
  EventSink* previous = install_event_sink(&sink);
  const auto retained = lower_exchanges(schedule, k840());
  const AllocationIndex index(schedule.allocations.values());
  const auto cached = lower_exchanges_with_index(schedule, k840(), index, false);
  // This restore comes before any ASSERT, so a failing assertion cannot leave the local sink
  // installed after it is gone.
  install_event_sink(previous);
  ASSERT_TRUE(retained.has_value()) << outcome(retained);
  ASSERT_TRUE(cached.has_value()) << outcome(cached);

  const auto u = [](std::uint64_t value) { return EventValue{value}; };
  // Three exchange phases (0, 2 and 3) give two launches, because phase 2 moves nothing. Without
  // the cache all three miss; with it, phase 3 hits on phase 0.
  EXPECT_EQ(sink.fields(),
            (std::vector<std::vector<EventField>>{
                {{"phases", u(3)}, {"launches", u(2)}, {"phase_cache_hits", u(0)}, {"phase_cache_misses", u(3)}},
                {{"phases", u(3)}, {"launches", u(2)}, {"phase_cache_hits", u(1)}, {"phase_cache_misses", u(2)}}}));
  std::vector<std::uint64_t> phases;
  for (std::size_t position = 0; position < cached->size(); ++position) {
    phases.push_back((*cached)[position].phase);
    EXPECT_EQ((*cached)[position].cost, (*retained)[position].cost);
    if (!(*cached)[position].epochs.empty()) {
      EXPECT_TRUE((*cached)[position].epochs[0].groups.empty());
      EXPECT_EQ((*cached)[position].epochs[0].tile_rows, (*retained)[position].epochs[0].tile_rows);
    }
  }
  // The compute phase yields no entry, so output positions 0, 1 and 2 stand for phases 0, 2 and 3.
  EXPECT_EQ(phases, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_TRUE((*cached)[1].epochs.empty());
  EXPECT_EQ((*cached)[1].cost, ExchangeCost{});
  // The cache hit makes phase 3's epochs equal phase 0's.
  EXPECT_EQ((*cached)[2].epochs, (*cached)[0].epochs);
}

TEST(ExchangeLowering, TheEncoderLowersOneLaunchPerExchangePhaseWithOrWithoutTheCache) {
  // Compiles the default encoder graph and checks that each of its exchange phases needs exactly
  // one launch.
  const auto schedule = compile(*encoder_graph(EncoderConfig{}), CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  const auto retained = lower_exchanges(*schedule, k840());
  ASSERT_TRUE(retained.has_value()) << outcome(retained);
  const AllocationIndex index(schedule->allocations.values());
  const auto cached = lower_exchanges_with_index(*schedule, k840(), index, false);
  ASSERT_TRUE(cached.has_value()) << outcome(cached);
  ASSERT_FALSE(retained->empty());
  ASSERT_EQ(cached->size(), retained->size());
  for (std::size_t position = 0; position < retained->size(); ++position) {
    SCOPED_TRACE((*retained)[position].phase);
    EXPECT_EQ((*retained)[position].cost.launches, 1u);
    expect_one_static_timeline((*retained)[position]);
    EXPECT_EQ((*cached)[position].epochs[0].tile_rows, (*retained)[position].epochs[0].tile_rows);
  }
}

TEST(ExchangeLowering, ErrorsNameTheirCause) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::string error;
  };
  Schedule too_many_tiles = exchange_schedule({transfer(0, 1, 0, 64)});
  // Tile 1472 is out of range for k840 below, so 1473 tiles is one more than the topology has.
  too_many_tiles.tile_count = 1473;
  Schedule no_staging = exchange_schedule({transfer(0, 1, 0, 64)});
  // All staging copies are removed, so tile 1 has nowhere to land tensor 0.
  no_staging.allocations.retain([](const Allocation& allocation) { return allocation.kind.staging() == nullptr; });
  Schedule no_source = exchange_schedule({transfer(0, 1, 0, 64)});
  const auto producer = make_shared_value<KernelCommand>(KernelCommand{
      0,
      TensorId{0},
      {},
      {},
      make_shared_value<SpecializationKey>(SpecializationKey{"produce", {}, 1, "body", 16, KernelAbi::generic()}),
      {}});
  // A compute phase is put in front, which moves the exchange to phase 1. Tile 0's only home is
  // live from 3 to 4, so at phase 1 nothing can send. The error lists that home and the producer
  // "produce".
  no_source.phases.insert(no_source.phases.begin(), Phase::compute_phase(OpId{0}, {producer}));
  no_source.allocations = AllocationStore({home(0, 0, 0x62000, 3, 4), staging(0, 1, 0x52000, 1, 1, 2)});
  std::vector<Transfer> long_sends;
  // 130 maximal sends on one link make the timeline too long for its offsets to be encoded.
  for (std::uint64_t tensor = 0; tensor < 130; ++tensor) {
    long_sends.push_back(transfer(0, 1, tensor, MAX_TRANSFER_BYTES));
  }

  // Tensor 8 is sent to tile 2 from two tiles, and that comes before the self-send 4 -> 4. In the
  // next case, the self-send 5 -> 5 comes first and decides the error.
  const std::vector<Case> cases = {
      {"topology too small", too_many_tiles, "Graph(\"exchange topology has too few tiles\")"},
      {"validation", exchange_schedule({transfer(0, 0, 0, 64)}), "Graph(\"invalid exchange transfer\")"},
      // The first faulty transfer in list order decides, whichever order a tile's tensors come in.
      {"a repeated target before a later transfer's fault",
       exchange_schedule({transfer(0, 2, 8, 64), transfer(0, 2, 7, 64), transfer(1, 2, 8, 64), transfer(4, 4, 0, 64)}),
       "Graph(\"multiple sends target one tensor region in an epoch\")"},
      {"a transfer's fault before a later repeated target",
       exchange_schedule({transfer(0, 2, 7, 64), transfer(5, 5, 0, 64), transfer(1, 2, 7, 64)}),
       "Graph(\"invalid exchange transfer\")"},
      {"source tile beyond the topology", exchange_schedule({transfer(1472, 1, 0, 64)}), "Exchange(Tile(1472))"},
      {"destination tile beyond the topology", exchange_schedule({transfer(0, 2000, 0, 64)}), "Exchange(Tile(2000))"},
      {"no staging address", no_staging, "Memory(\"missing staging address for tensor 0 on tile 1\")"},
      {"no source", no_source,
       "Memory(\"missing source allocation for tensor 0 on tile 0 at phase 1; homes: 0x62000/3..4/Home; producers: "
       "produce/0\")"},
      {"part of a word", exchange_schedule({transfer(0, 1, 0, 6)}),
       "Graph(\"tensor 0 exchange size is not whole words\")"},
      {"landing ends past the window", exchange_schedule({transfer(0, 1, 0, 68, 0x57FC0)}),
       "Exchange(Address(360384))"},
      {"a later chunk lands past the window", exchange_schedule({transfer(0, 1, 0, 0x8004, 0x50000)}),
       "Exchange(Address(344272))"},
      {"timeline longer than a delay can shift", exchange_schedule(long_sends),
       "Exchange(Schedule(\"plan offset range\"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(lower_exchanges(c.schedule, k840())), c.error);
  }
  // 0x57FC0 + 64 = 0x58000, so the last byte lands just inside the window.
  EXPECT_EQ(outcome(lower_exchanges(exchange_schedule({transfer(0, 1, 0, 64, 0x57FC0)}), k840())), "ok")
      << "a landing that ends exactly at the window's end fits";
}

// What a planner asks of a phase before appending it, time_exchange_phase, is what lowering meets
// when it encodes the phase: the same horizon, or the same error at the same group.
TEST(ExchangeLowering, ThePhaseTimingPlannersAskIsTheTimingLoweringEncodes) {
  // `count` copies of 8 words, each of its own tensor, from tile 777 to tile k mod 7: one slot each.
  const auto from_777 = [](std::uint32_t count) {
    std::vector<PendingGroup> groups;
    for (std::uint32_t k = 0; k < count; ++k) {
      // Sources step by 32 bytes per copy. Each destination k mod 7 receives consecutive 32-byte
      // landings at 0x50000 + 32*(k/7).
      groups.push_back(PendingGroup{777, TensorId{k}, 32, 0x60000 + 32 * k,
                                    {{static_cast<std::uint16_t>(k % 7), 0x50000 + 32 * (k / 7)}}, true});
    }
    return groups;
  };
  // A relay, a fan-out and a transfer cut into two chunks.
  const std::vector<PendingGroup> mixed{
      PendingGroup{5, TensorId{0}, 64, 0x62000, {{3, 0x52000}}, true},
      PendingGroup{3, TensorId{0}, 64, 0x52000, {{1, 0x52000}}, false},
      PendingGroup{9, TensorId{1}, 128, 0x62000, {{2, 0x50000}, {700, 0x50000}, {1400, 0x50000}}, true},
      PendingGroup{9, TensorId{2}, MAX_TRANSFER_BYTES, 0x64000, {{3, 0x50100}}, true},
      PendingGroup{9, TensorId{2}, 64, 0x64000 + MAX_TRANSFER_BYTES, {{3, 0x50100 + MAX_TRANSFER_BYTES}}, true},
  };
  struct Case {
    const char* name;
    std::vector<PendingGroup> groups;
    bool encodes;
  };
  const std::vector<Case> cases{
      {"relay, fan-out and chunks", mixed, true},
      {"3004 slots from tile 777", from_777(3004), true},
      {"3005 slots from tile 777", from_777(3005), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Timing succeeds even when encoding cannot; the failure is kept in unencodable, not returned
    // as an error.
    const Result<ExchangePhaseTiming> timing = time_exchange_phase(c.groups, 4, k840());
    ASSERT_TRUE(timing.has_value());
    const Result<EncodedExchangePhase> encoded = encode_exchange_phase(c.groups, 4, k840(), false);
    ASSERT_EQ(encoded.has_value(), c.encodes);
    ASSERT_EQ(timing->unencodable.has_value(), !c.encodes);
    // 3004 one-slot copies still encode, and one more slot pushes the horizon to at least
    // MAX_DELAY_ADVANCE, where encoding fails.
    if (c.encodes) {
      EXPECT_EQ(timing->horizon, encoded->cost.estimated_cycles);
    } else {
      EXPECT_EQ(timing->unencodable->second, encoded.error());
      EXPECT_EQ(fmt::format("{}", encoded.error()),
                "exchange lowering failed: exchange schedule is not encodable: plan offset range");
      EXPECT_GE(timing->horizon, exchange::MAX_DELAY_ADVANCE);
    }
  }
}

}  // namespace
}  // namespace trelm
