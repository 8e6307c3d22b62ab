// Exchange lowering on random schedules of up to 64 tiles: random exchange and
// compute phases, transfers (fan-outs, relays, long transfers, own staging
// addresses, now and then a tile beyond the topology) and random homes and
// staging buffers. Lowering either fails with an error or succeeds with every
// static invariant of its encoding; a defect or a crash is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "compiler/core/allocation_index.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/exchange_lowering.h"
#include "exchange/program_builder.h"
#include "exchange/topology.h"
#include "support/defect.h"

namespace {

using namespace trelm;

// Draws small numbers from the fuzzer's bytes; zeros once they run out.
class Draws {
public:
  Draws(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint32_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  bool exhausted() const { return position_ >= size_; }
  // Three bytes make the word, so it stays below 2^24 and below never reaches a larger limit.
  std::uint32_t word() { return byte() | byte() << 8 | byte() << 16; }
  // Uniform enough in [0, limit).
  std::uint32_t below(std::uint32_t limit) { return limit == 0 ? 0 : word() % limit; }
  // Never once the bytes have run out, so that a short input draws plain cases.
  bool chance(std::uint32_t in_256) { return !exhausted() && byte() < in_256; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

[[noreturn]] void finding(const std::string& what) {
  fmt::print(stderr, "invariant broken: {}\n", what);
  // Aborting lets the fuzzer keep the input that broke the invariant.
  std::abort();
}

// Unlike the shared helper, this one takes only a fixed message.
void require(bool condition, const char* what) {
  if (!condition) {
    finding(what);
  }
}

std::uint16_t tile(Draws& draws, std::uint16_t tile_count) {
  // Now and then a tile the k840 topology does not have.
  if (draws.chance(2)) {
    // These ids lie in 1472 to 1535.
    return static_cast<std::uint16_t>(1472 + draws.below(64));
  }
  return static_cast<std::uint16_t>(draws.below(tile_count));
}

std::uint32_t transfer_bytes(Draws& draws) {
  if (draws.chance(8)) {
    return 1 + draws.below(64);  // any size, whole words or not
  }
  if (draws.chance(32)) {
    // Sizes lie in 16000 to 35996 bytes; this case is tried only after the draw for arbitrary
    // sizes failed.
    return 4 * (4000 + draws.below(5000));  // across one or more chunk boundaries
  }
  // The plain case is whole words, 4 to 1024 bytes.
  return 4 * (1 + draws.below(256));
}

Schedule random_schedule(Draws& draws) {
  Schedule schedule;
  // Tile counts lie in 2 to 64, tensors in 1 to 8 and phases in 1 to 4.
  schedule.tile_count = static_cast<std::uint16_t>(2 + draws.below(63));
  const std::uint32_t tensors = 1 + draws.below(8);
  const std::uint32_t phase_count = 1 + draws.below(4);
  for (std::uint32_t phase = 0; phase < phase_count; ++phase) {
    if (draws.chance(48)) {
      // About 48 in 256 phases compute, with the phase index as their op id.
      schedule.phases.push_back(Phase::compute_phase(OpId{phase}));
      continue;
    }
    std::vector<Transfer> transfers;
    // This set holds each (destination tile, tensor) pair already sent in this phase.
    std::set<std::pair<std::uint16_t, TensorId>> targets;
    const std::uint32_t count = draws.below(24);
    // The loop stops when the bytes run out, so short inputs make few transfers.
    for (std::uint32_t n = 0; n < count && !draws.exhausted(); ++n) {
      // Braced initialisers run left to right, so the source tile is drawn before the destination.
      Transfer transfer{tile(draws, schedule.tile_count), tile(draws, schedule.tile_count),
                        TensorId{draws.below(tensors)}, transfer_bytes(draws), std::nullopt};
      if (transfer.destination_tile == transfer.source_tile && !draws.chance(4)) {
        // A transfer to its own tile is kept only about 4 times in 256; otherwise it moves to the
        // next tile, wrapping: source 63 of 64 goes to 0, and a source of 1500 among 10 tiles goes
        // to 1.
        transfer.destination_tile = static_cast<std::uint16_t>((transfer.source_tile + 1) % schedule.tile_count);
      }
      // One tensor reaches a tile once per phase, except in the cases that test the refusal.
      if (!targets.emplace(transfer.destination_tile, transfer.tensor).second && !draws.chance(4)) {
        continue;
      }
      if (draws.chance(64)) {
        // Staging lands in 0x50000 to 0x57FFE, in word steps, and half the time two bytes off a
        // word boundary.
        transfer.staging_address = 0x50000 + 4 * draws.below(0x2000) + (draws.chance(2) ? 2 : 0);
      }
      transfers.push_back(transfer);
    }
    // A phase whose count was zero becomes an exchange phase without transfers.
    schedule.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  }

  // Homes and staging buffers mostly where and when the transfers need them; now and then
  // missing, elsewhere, dead, not yet live or staged by another phase.
  std::vector<Allocation> allocations;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Exchange* exchange_phase = schedule.phases[phase].as_exchange();
    if (exchange_phase == nullptr) {
      continue;
    }
    // One more than the phase count, so a lifetime may start after the last phase.
    const auto phases = static_cast<std::uint32_t>(phase_count + 1);
    const auto lifetime = [&](Allocation allocation) {
      allocation.live_from = draws.chance(40) ? draws.below(phases) : 0;
      // About 40 in 256 lifetimes end within phases of their start and may be empty; of the rest,
      // some are forever and the others end one or two past this phase's index.
      allocation.live_until = draws.chance(40)   ? allocation.live_from + draws.below(phases)
                              : draws.chance(64) ? LIVE_FOREVER
                                                 : phase + 1 + draws.below(2);
      return allocation;
    };
    for (const Transfer& transfer : exchange_phase->transfers) {
      // About 40 in 256 transfers get no source home at all.
      if (!draws.chance(40)) {
        const std::uint32_t address = draws.chance(24)
                                          ? 0x60000 + 0x100 * draws.below(16)
                                          : 0x60000 + 0x100 * static_cast<std::uint32_t>(transfer.tensor.value);
        allocations.push_back(
            lifetime({transfer.tensor, transfer.source_tile, address, transfer.bytes, 0, 0, AllocationKind::home()}));
      }
      if (!draws.chance(40)) {
        // About 32 in 256 staging buffers name some phase of the schedule instead of this one.
        const std::uint64_t staged_by = draws.chance(32) ? draws.below(phase_count) : phase;
        // Staging sits on the destination tile at one of 32 slots 0x400 bytes apart from 0x50000.
        allocations.push_back(lifetime({transfer.tensor, transfer.destination_tile, 0x50000 + 0x400 * draws.below(32),
                                        transfer.bytes, 0, 0, AllocationKind::exchange_staging(staged_by)}));
      }
    }
  }
  schedule.allocations = AllocationStore(std::move(allocations));
  return schedule;
}

std::uint64_t chunk_count(std::uint32_t bytes) {
  // Ceiling division: zero bytes need no chunk, and one byte past a multiple of the limit needs
  // one more.
  return (bytes + MAX_TRANSFER_BYTES - 1) / MAX_TRANSFER_BYTES;
}

void check_invariants(const Schedule& schedule, const std::vector<LoweredExchangePhase>& lowered) {
  // Records exist only for exchange phases, so the record position advances only on those.
  std::size_t position = 0;
  for (std::uint64_t index = 0; index < schedule.phases.size(); ++index) {
    const Phase::Exchange* exchange_phase = schedule.phases[index].as_exchange();
    if (exchange_phase == nullptr) {
      continue;
    }
    require(position < lowered.size(), "one record per exchange phase");
    const LoweredExchangePhase& record = lowered[position++];
    require(record.phase == index, "records carry their phase index");
    if (exchange_phase->transfers.empty()) {
      require(record.epochs.empty() && record.cost == ExchangeCost{}, "a phase without transfers lowers to nothing");
      continue;
    }
    // Every non-empty exchange phase lowers to exactly one epoch, launched once.
    require(record.epochs.size() == 1 && record.cost.launches == 1, "one epoch and one launch per phase");
    const LoweredExchangeEpoch& epoch = record.epochs[0];
    require(epoch.cost == record.cost, "the epoch's cost is the phase's");

    std::uint64_t chunks = 0;
    for (const Transfer& transfer : exchange_phase->transfers) {
      // This sum is the number of chunk deliveries the lowering must make.
      chunks += chunk_count(transfer.bytes);
    }
    std::uint64_t destinations = 0;
    std::uint64_t payload = 0;
    std::set<std::uint16_t> tiles;
    for (const LoweredExchangeGroup& group : epoch.groups) {
      require(group.bytes != 0 && group.bytes % 4 == 0 && group.bytes <= MAX_TRANSFER_BYTES,
              "groups carry whole words within the transfer limit");
      require(group.addressing == ExchangeAddressing::Absolute, "groups are absolute");
      require(std::ranges::is_sorted(group.destination_tiles) &&
                  std::ranges::adjacent_find(group.destination_tiles) == group.destination_tiles.end(),
              "destinations ascend without repeats");
      require(group.receivers.size() == group.destination_tiles.size(), "one receiver row per destination");
      // A group sends one chunk from its source to several tiles, so it accounts for one delivery
      // per destination.
      destinations += group.destination_tiles.size();
      // Payload counts a group's words once, however many tiles receive them.
      payload += group.bytes / 4;
      tiles.insert(group.source_tile);
      tiles.insert(group.destination_tiles.begin(), group.destination_tiles.end());
    }
    // Equal totals mean that the fan-outs together deliver each chunk of each transfer exactly
    // once.
    require(destinations == chunks, "every chunk of every transfer reaches its tile exactly once");
    require(payload == record.cost.payload_words, "payload counts every group once");

    std::uint64_t longest = 0;
    std::set<std::uint16_t> row_tiles;
    for (const auto& [row_tile, row] : epoch.tile_rows) {
      row_tiles.insert(row_tile);
      require(std::ranges::count(row, exchange::ENTRY_WORD) == 1, "one entry word per row");
      require(std::ranges::count(row, exchange::RETURN_WORD) == 1, "one return word per row");
      require(row.front() == exchange::ENTRY_WORD && row.back() == exchange::RETURN_WORD, "rows open and close");
      // The cycle count of a row must be computable; require aborts otherwise, so the value is
      // only read when present.
      const auto cycles = exchange::plan_event_cycles(row);
      require(cycles.has_value() && *cycles <= record.cost.estimated_cycles, "no row outlasts the estimate");
      longest = std::max<std::uint64_t>(longest, *cycles);
    }
    // Together with the check above, the estimate is exactly the longest row, not a looser bound.
    require(longest == record.cost.estimated_cycles, "the longest row is the estimate");
    // The tile rows come from a map, so each tile has at most one row, and the set comparison also
    // rules out rows for idle tiles.
    require(row_tiles == tiles, "exactly the tiles that send or receive have rows");
  }
  require(position == lowered.size(), "no record beyond the exchange phases");
}

bool same_outcome(const Result<std::vector<LoweredExchangePhase>>& left,
                  const Result<std::vector<LoweredExchangePhase>>& right) {
  if (left.has_value() != right.has_value()) {
    return false;
  }
  // Two successes must give equal records, two failures equal errors.
  return left ? *left == *right : left.error() == right.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The topology is built once per process and shared by all inputs.
  static const exchange::Topology topology = exchange::Topology::k840();
  Draws draws(data, size);
  const Schedule schedule = random_schedule(draws);
  try {
    // Lowering the same schedule twice must give the same outcome.
    const auto lowered = lower_exchanges(schedule, topology);
    const auto again = lower_exchanges(schedule, topology);
    require(same_outcome(lowered, again), "lowering is deterministic");
    // The index is built over the schedule's allocations for the cached lowering below.
    const AllocationIndex index(schedule.allocations.values());
    const auto cached = lower_exchanges_with_index(schedule, topology, index, false);
    require(lowered.has_value() == cached.has_value(), "the phase cache changes no outcome");
    if (!lowered) {
      require(lowered.error() == cached.error(), "the phase cache changes no error");
      return 0;
    }
    // Invariants are checked on the fresh lowering; the cached one is compared with it phase by
    // phase below.
    check_invariants(schedule, *lowered);
    require(lowered->size() == cached->size(), "the phase cache lowers every phase");
    for (std::size_t position = 0; position < lowered->size(); ++position) {
      const LoweredExchangePhase& fresh = (*lowered)[position];
      const LoweredExchangePhase& served = (*cached)[position];
      require(fresh.phase == served.phase && fresh.cost == served.cost && fresh.epochs.size() == served.epochs.size(),
              "the phase cache serves what lowering computes");
      // Only the first epoch is compared, since a phase lowers to one epoch or to none; served
      // epochs carry rows but no groups.
      if (!fresh.epochs.empty()) {
        require(fresh.epochs[0].tile_rows == served.epochs[0].tile_rows && served.epochs[0].groups.empty(),
                "the phase cache serves the rows lowering computes");
      }
    }
  } catch (const Defect& defect) {
    finding(fmt::format("defect: {}", defect.what()));
  }
  return 0;
}
