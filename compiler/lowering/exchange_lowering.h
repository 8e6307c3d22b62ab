// Exchange lowering: every exchange phase of a finished schedule becomes at
// most one epoch of statically timed instruction rows, one row per tile that
// sends or receives, with the groups that produced them and the phase's cost.
// Tile-program lowering runs it beside its per-tile work; the self-checks and
// tools call it directly.
//
// The phases are lowered in runs of consecutive exchange phases, each run with
// its own staging availability advanced from the first phase, so that runs can
// be lowered at once on the worker pool. Whatever the runs, the result, the
// error (that of the earliest failing phase) and the reported counts are those
// of one pass over the phases in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "compiler/core/allocation_index.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/exchange_resolution.h"
#include "compiler/lowering/exchange_timeline.h"
#include "compiler/lowering/lowered_program.h"
#include "exchange/topology.h"

namespace trelm {

// One record per exchange phase, in phase order, every epoch carrying its
// groups. Builds its own allocation index over the schedule.
Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule, const exchange::Topology& topology);

// As lower_exchanges over an index built on this schedule's allocations. Without
// retained groups the epochs carry no groups, and an exchange phase whose
// transfers resolve like an earlier one's is served from that phase's result.
Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(const Schedule& schedule,
                                                                     const exchange::Topology& topology,
                                                                     const AllocationIndex& index, bool retain_groups);

// One lowered exchange phase. Phases served from the cache share their encoding with the phase that
// first resolved alike.
struct SharedExchangePhase {
  std::uint64_t phase = 0;
  // Read only while shared; its last holder may take it apart.
  std::shared_ptr<EncodedExchangePhase> encoded;
};

// Exchange lowering cut into runs that may be lowered at the same time. It refers to the schedule,
// the topology and the index, which must outlive it unchanged.
class ExchangeLoweringRuns {
public:
  // At most `maximum_runs` runs (at least one), of about equal numbers of transfers. Fails when the
  // topology has fewer tiles than the schedule.
  static Result<std::unique_ptr<ExchangeLoweringRuns>> prepare(const Schedule& schedule,
                                                               const exchange::Topology& topology,
                                                               const AllocationIndex& index, bool retain_groups,
                                                               std::size_t maximum_runs);

  std::size_t size() const { return runs_.size(); }
  // Lowers the run's phases in order, up to its first failure. Distinct runs may be lowered at once;
  // each run once.
  void lower(std::size_t run);
  // The phases the run has lowered, in order.
  std::span<const SharedExchangePhase> lowered(std::size_t run) const;
  // Once every run is lowered: every exchange phase in order, or the earliest failing phase's error.
  // Reports the lowering's counts.
  Result<std::vector<SharedExchangePhase>> finish();

  ExchangeLoweringRuns(const ExchangeLoweringRuns&) = delete;
  ExchangeLoweringRuns& operator=(const ExchangeLoweringRuns&) = delete;
  ~ExchangeLoweringRuns();

private:
  struct Cache;
  struct CacheEntry {
    std::uint64_t first_phase = 0;  // the earliest phase that looked this key up
    std::shared_ptr<EncodedExchangePhase> encoded;
  };
  struct Run {
    std::uint64_t first_phase = 0;  // schedule phases [first_phase, end_phase)
    std::uint64_t end_phase = 0;
    std::vector<SharedExchangePhase> lowered;
    std::vector<const CacheEntry*> entries;  // per lowered phase, when the cache serves
    // The phase at which the run stopped, with its error or the defect it raised.
    std::optional<std::uint64_t> failed_phase;
    std::optional<CompileError> error;
    std::exception_ptr defect;
  };

  ExchangeLoweringRuns(const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
                       bool retain_groups);
  Result<SharedExchangePhase> lower_phase(Run& run, std::uint64_t phase, const StagingAvailability& availability);

  const Schedule& schedule_;
  const exchange::Topology& topology_;
  const AllocationIndex& index_;
  bool retain_groups_ = true;
  std::vector<Run> runs_;
  // Encodings by resolved transfers when groups are not retained; shared by the runs.
  std::unique_ptr<Cache> cache_;
};

}  // namespace trelm
