#include "compiler/lowering/exchange_lowering.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "compiler/core/transfer_validation.h"
#include "compiler/lowering/exchange_resolution.h"
#include "compiler/lowering/exchange_timeline.h"
#include "exchange/exchange_error.h"
#include "support/events.h"
#include "support/hash.h"

namespace trelm {

namespace {

// What one transfer contributes to the phase cache's key. The resolved
// transfer alone does not decide the encoding: grouping and colouring also
// compare tensors, and dispatch asks whether the source already holds the
// tensor. The tensor enters as its rank among the phase's tensors, so that
// phases moving other tensors in the same pattern still share one entry.
struct CachedTransfer {
  ResolvedTransfer resolved;
  std::uint64_t tensor_rank = 0;
  bool source_ready = false;

  bool operator==(const CachedTransfer&) const = default;
};

using PhaseCacheKey = std::vector<CachedTransfer>;

struct PhaseCacheKeyHash {
  std::size_t operator()(const PhaseCacheKey& key) const noexcept {
    std::size_t seed = key.size();
    for (const CachedTransfer& entry : key) {
      seed = hash_mix(seed, ResolvedTransferHash{}(entry.resolved));
      seed = hash_mix(seed, entry.tensor_rank);
      seed = hash_mix(seed, entry.source_ready ? 1 : 0);
    }
    return seed;
  }
};

PhaseCacheKey phase_cache_key(std::span<const Transfer> transfers, const PhaseResolution& resolution) {
  std::vector<TensorId> tensors;
  tensors.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    tensors.push_back(transfer.tensor);
  }
  std::ranges::sort(tensors);
  const auto repeated = std::ranges::unique(tensors);
  tensors.erase(repeated.begin(), repeated.end());

  PhaseCacheKey key;
  key.reserve(transfers.size());
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const auto rank = std::ranges::lower_bound(tensors, transfers[position].tensor) - tensors.begin();
    key.push_back(CachedTransfer{resolution.transfers[position], static_cast<std::uint64_t>(rank),
                                 resolution.source_ready[position]});
  }
  return key;
}

// Grouping and colouring index tables by tile, so a tile the topology lacks is refused first.
Result<void> check_transfer_tiles(std::span<const Transfer> transfers, const exchange::Topology& topology) {
  for (const Transfer& transfer : transfers) {
    for (const std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= topology.tile_count()) {
        return exchange_error(exchange::ExchangeError{exchange::ExchangeError::Tile{tile}});
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations.values());
  return lower_exchanges_with_index(schedule, topology, index, true);
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(const Schedule& schedule,
                                                                     const exchange::Topology& topology,
                                                                     const AllocationIndex& index, bool retain_groups) {
  if (topology.tile_count() < schedule.tile_count) {
    return graph_error("exchange topology has too few tiles");
  }
  StagingAvailability availability(schedule.allocations.values(), schedule.phases.size());
  std::unordered_map<PhaseCacheKey, EncodedExchangePhase, PhaseCacheKeyHash> phase_cache;
  std::uint64_t phase_cache_hits = 0;
  std::uint64_t phase_cache_misses = 0;
  std::vector<LoweredExchangePhase> lowered;

  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    TRELM_TRY(availability.advance(phase));
    const Phase::Exchange* exchange_phase = schedule.phases[phase].as_exchange();
    if (exchange_phase == nullptr) {
      continue;
    }
    const std::span<const Transfer> transfers = exchange_phase->transfers;
    TRELM_TRY(validate_transfers(transfers));
    TRELM_TRY(check_transfer_tiles(transfers, topology));
    TRELM_TRY_ASSIGN(const PhaseResolution resolution,
                     resolve_transfers(schedule, index, phase, transfers, availability));

    PhaseCacheKey key;
    if (!retain_groups) {
      key = phase_cache_key(transfers, resolution);
      if (const auto cached = phase_cache.find(key); cached != phase_cache.end()) {
        ++phase_cache_hits;
        lowered.push_back(LoweredExchangePhase{phase, cached->second.epochs, cached->second.cost});
        continue;
      }
    }
    ++phase_cache_misses;

    TRELM_TRY_ASSIGN(const std::vector<PendingGroup> groups, group_transfers(transfers, resolution));
    TRELM_TRY_ASSIGN(EncodedExchangePhase encoded, encode_exchange_phase(groups, phase, topology, retain_groups));
    if (!retain_groups) {
      phase_cache.emplace(std::move(key), encoded);
    }
    lowered.push_back(LoweredExchangePhase{phase, std::move(encoded.epochs), encoded.cost});
  }

  std::uint64_t launches = 0;
  for (const LoweredExchangePhase& record : lowered) {
    launches += record.cost.launches;
  }
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "lowered exchange schedule", {"phases", std::uint64_t{lowered.size()}},
              {"launches", launches}, {"phase_cache_hits", phase_cache_hits},
              {"phase_cache_misses", phase_cache_misses});
  return lowered;
}

}  // namespace trelm
