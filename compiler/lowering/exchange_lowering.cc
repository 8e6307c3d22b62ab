#include "compiler/lowering/exchange_lowering.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <tbb/global_control.h>

#include "compiler/core/transfer_validation.h"
#include "exchange/exchange_error.h"
#include "support/defect.h"
#include "support/events.h"
#include "support/hash.h"
#include "support/worker_pool.h"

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

// Below this many transfers in all, lowering the runs one after another on the calling thread is
// quicker than waking the pool.
constexpr std::size_t PARALLEL_TRANSFERS_MINIMUM = 4096;

// The threads the pool may run at once here.
std::size_t pool_parallelism() {
  return std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace

struct ExchangeLoweringRuns::Cache {
  std::mutex mutex;
  std::unordered_map<PhaseCacheKey, CacheEntry, PhaseCacheKeyHash> entries;
};

ExchangeLoweringRuns::ExchangeLoweringRuns(const Schedule& schedule, const exchange::Topology& topology,
                                           const AllocationIndex& index, bool retain_groups)
    : schedule_(schedule),
      topology_(topology),
      index_(index),
      retain_groups_(retain_groups),
      cache_(std::make_unique<Cache>()) {}

ExchangeLoweringRuns::~ExchangeLoweringRuns() = default;

Result<std::unique_ptr<ExchangeLoweringRuns>> ExchangeLoweringRuns::prepare(const Schedule& schedule,
                                                                            const exchange::Topology& topology,
                                                                            const AllocationIndex& index,
                                                                            bool retain_groups,
                                                                            std::size_t maximum_runs) {
  if (topology.tile_count() < schedule.tile_count) {
    return graph_error("exchange topology has too few tiles");
  }
  std::unique_ptr<ExchangeLoweringRuns> runs(new ExchangeLoweringRuns(schedule, topology, index, retain_groups));
  std::uint64_t exchange_phases = 0;
  std::uint64_t transfers = 0;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      ++exchange_phases;
      transfers += exchange->transfers.size();
    }
  }
  // Each run after the first starts at an exchange phase; every run advances the availability from
  // phase 0 to its end, and the last run to the end of the schedule, as one pass does.
  const std::uint64_t count = std::max<std::uint64_t>(1, std::min<std::uint64_t>(maximum_runs, exchange_phases));
  runs->runs_.reserve(count);
  runs->runs_.emplace_back().first_phase = 0;
  std::uint64_t transfers_so_far = 0;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Exchange* exchange = schedule.phases[phase].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    // A new run begins once the ones so far hold their share of the transfers.
    const std::uint64_t started = runs->runs_.size();
    if (started < count && transfers_so_far > 0 && transfers_so_far * count >= transfers * started) {
      runs->runs_.back().end_phase = phase;
      runs->runs_.emplace_back().first_phase = phase;
    }
    transfers_so_far += exchange->transfers.size();
  }
  runs->runs_.back().end_phase = schedule.phases.size();
  return runs;
}

Result<SharedExchangePhase> ExchangeLoweringRuns::lower_phase(Run& run, std::uint64_t phase,
                                                              const StagingAvailability& availability) {
  const std::span<const Transfer> transfers = schedule_.phases[phase].as_exchange()->transfers;
  TRELM_TRY(validate_transfers(transfers));
  TRELM_TRY(check_transfer_tiles(transfers, topology_));
  TRELM_TRY_ASSIGN(const PhaseResolution resolution,
                   resolve_transfers(schedule_, index_, phase, transfers, availability));

  CacheEntry* entry = nullptr;
  if (!retain_groups_) {
    PhaseCacheKey key = phase_cache_key(transfers, resolution);
    const std::lock_guard lock(cache_->mutex);
    const auto found = cache_->entries.try_emplace(std::move(key), CacheEntry{phase, nullptr}).first;
    entry = &found->second;
    entry->first_phase = std::min(entry->first_phase, phase);
    run.entries.push_back(entry);
    if (entry->encoded != nullptr) {
      return SharedExchangePhase{phase, entry->encoded};
    }
  }
  // A phase whose key another run is still encoding encodes it too: the encodings are equal.
  TRELM_TRY_ASSIGN(const std::vector<PendingGroup> groups, group_transfers(transfers, resolution));
  TRELM_TRY_ASSIGN(EncodedExchangePhase encoded, encode_exchange_phase(groups, phase, topology_, retain_groups_));
  auto shared = std::make_shared<EncodedExchangePhase>(std::move(encoded));
  if (entry != nullptr) {
    const std::lock_guard lock(cache_->mutex);
    if (entry->encoded == nullptr) {
      entry->encoded = shared;
    }
  }
  return SharedExchangePhase{phase, std::move(shared)};
}

void ExchangeLoweringRuns::lower(std::size_t position) {
  Run& run = checked_at(runs_, position);
  // A defect is kept with its phase like an error: an earlier phase's error still comes first.
  std::uint64_t phase = 0;
  try {
    StagingAvailability availability(schedule_.allocations.values(), schedule_.phases.size());
    for (; phase < run.end_phase; ++phase) {
      if (Result<void> advanced = availability.advance(phase); !advanced) {
        run.failed_phase = phase;
        run.error = std::move(advanced).error();
        return;
      }
      if (phase < run.first_phase || !schedule_.phases[phase].is_exchange()) {
        continue;
      }
      Result<SharedExchangePhase> lowered = lower_phase(run, phase, availability);
      if (!lowered) {
        run.failed_phase = phase;
        run.error = std::move(lowered).error();
        return;
      }
      run.lowered.push_back(std::move(*lowered));
    }
  } catch (...) {
    run.failed_phase = phase;
    run.defect = std::current_exception();
  }
}

std::span<const SharedExchangePhase> ExchangeLoweringRuns::lowered(std::size_t run) const {
  return checked_at(runs_, run).lowered;
}

Result<std::vector<SharedExchangePhase>> ExchangeLoweringRuns::finish() {
  // One pass stops at the first failing phase, so the earliest failure is the one it reports.
  const Run* failed = nullptr;
  for (const Run& run : runs_) {
    if (run.failed_phase && (failed == nullptr || *run.failed_phase < *failed->failed_phase)) {
      failed = &run;
    }
  }
  if (failed != nullptr) {
    if (failed->defect) {
      std::rethrow_exception(failed->defect);
    }
    return std::unexpected(*failed->error);
  }
  std::vector<SharedExchangePhase> lowered;
  std::uint64_t launches = 0;
  std::uint64_t phase_cache_hits = 0;
  std::uint64_t phase_cache_misses = 0;
  for (Run& run : runs_) {
    TRELM_ASSERT(retain_groups_ || run.entries.size() == run.lowered.size(), "{} phases lowered with {} cache entries",
                 run.lowered.size(), run.entries.size());
    for (std::size_t k = 0; k < run.lowered.size(); ++k) {
      // A phase is served from the cache exactly when an earlier phase resolved alike.
      const bool hit = !retain_groups_ && run.entries[k]->first_phase < run.lowered[k].phase;
      phase_cache_hits += hit ? 1 : 0;
      phase_cache_misses += hit ? 0 : 1;
      launches += run.lowered[k].encoded->cost.launches;
      lowered.push_back(std::move(run.lowered[k]));
    }
    run.lowered.clear();
    run.entries.clear();
  }
  // The list alone now holds the encodings.
  cache_->entries.clear();
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "lowered exchange schedule", {"phases", std::uint64_t{lowered.size()}},
              {"launches", launches}, {"phase_cache_hits", phase_cache_hits},
              {"phase_cache_misses", phase_cache_misses});
  return lowered;
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations.values());
  return lower_exchanges_with_index(schedule, topology, index, true);
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(const Schedule& schedule,
                                                                     const exchange::Topology& topology,
                                                                     const AllocationIndex& index, bool retain_groups) {
  std::uint64_t transfers = 0;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      transfers += exchange->transfers.size();
    }
  }
  const bool parallel = transfers >= PARALLEL_TRANSFERS_MINIMUM;
  TRELM_TRY_ASSIGN(
      const std::unique_ptr<ExchangeLoweringRuns> runs,
      ExchangeLoweringRuns::prepare(schedule, topology, index, retain_groups, parallel ? pool_parallelism() : 1));
  if (runs->size() == 1) {
    runs->lower(0);
  } else {
    const std::atomic<bool> never_stop{false};
    pool_for_each(runs->size(), never_stop, [&](std::size_t run) { runs->lower(run); });
  }
  TRELM_TRY_ASSIGN(std::vector<SharedExchangePhase> shared, runs->finish());

  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(shared.size());
  for (SharedExchangePhase& phase : shared) {
    // The last phase holding an encoding takes it; the phases served from it before take copies.
    const std::shared_ptr<EncodedExchangePhase> encoded = std::move(phase.encoded);
    if (encoded.use_count() == 1) {
      lowered.push_back(LoweredExchangePhase{phase.phase, std::move(encoded->epochs), encoded->cost});
    } else {
      lowered.push_back(LoweredExchangePhase{phase.phase, encoded->epochs, encoded->cost});
    }
  }
  return lowered;
}

}  // namespace trelm
