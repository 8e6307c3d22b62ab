// Exchange lowering: every exchange phase of a finished schedule becomes at
// most one epoch of statically timed instruction rows, one row per tile that
// sends or receives, with the groups that produced them and the phase's cost.
// Tile-program lowering runs it once before its per-tile work; the self-checks
// and tools call it directly.
#pragma once

#include <vector>

#include "compiler/core/allocation_index.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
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

}  // namespace trelm
