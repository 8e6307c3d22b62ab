// The first stages of exchange lowering: which exchange-staged copies can be
// read at each phase and the source and landing address of every transfer of
// one exchange phase, which group_transfers (exchange_groups.h) then cuts into
// chunks merged into fan-out groups for the timeline stages (exchange_timeline.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_index.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/exchange_groups.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "compiler/core/tensor_on_tile.h"
#include "compiler/core/tile_runs.h"

namespace trelm {

// A tensor's data on one tile.
using StagingLocation = TensorOnTile;
using StagingLocationHash = TensorOnTileHash;

// Landing addresses by (tensor, tile): a flat table grouped by tile and
// ordered by tensor within each tile, so that a phase's millions of lookups
// read short, cache-resident runs.
class StagingAddresses {
public:
  struct Entry {
    TensorId tensor;
    std::uint32_t address = 0;
    std::uint16_t tile = 0;
  };

  StagingAddresses() = default;
  // Of several entries at one location, the first in the given order is kept.
  explicit StagingAddresses(std::span<const Entry> entries);

  std::optional<std::uint32_t> find(const StagingLocation& location) const;
  // The tile's entries, ascending by tensor, one per tensor.
  std::span<const Entry> on(std::uint16_t tile) const { return entries_.on(tile); }
  // One past the largest tile with an entry.
  std::size_t tile_bound() const { return entries_.tile_bound(); }

private:
  TileRuns<Entry> entries_;
};

// The schedule's exchange-staged copies, read once per lowering: which
// locations hold a readable copy at the current phase, and which buffers each
// exchange phase fills. A copy staged by exchange phase p is readable from
// max(live_from, p + 1) until its live_until.
class StagingAvailability {
public:
  StagingAvailability(std::span<const Allocation> allocations, std::uint64_t phase_count);

  // Applies the phase's removals, then its additions. Called for every phase in order.
  Result<void> advance(std::uint64_t phase);

  bool contains(const StagingLocation& location) const { return counts_.contains(location); }

  // The address of the first ExchangeStaging allocation, in list order, that
  // exchange phase `phase` fills at each location.
  const StagingAddresses& filled_by(std::uint64_t phase) const;

private:
  std::vector<std::vector<StagingLocation>> additions_;  // by phase, phase_count + 1 entries
  std::vector<std::vector<StagingLocation>> removals_;
  std::vector<StagingAddresses> filled_;  // by staging phase
  // Copies per location; a location is available exactly while it has an entry.
  std::unordered_map<StagingLocation, std::uint64_t, StagingLocationHash> counts_;
};

// Resolves every transfer of exchange phase `phase`; the transfers have passed validate_transfers.
Result<PhaseResolution> resolve_transfers(const Schedule& schedule, const AllocationIndex& index, std::uint64_t phase,
                                          std::span<const Transfer> transfers, const StagingAvailability& availability);

}  // namespace trelm
