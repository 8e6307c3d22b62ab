// Proof that a finished schedule's tile-memory placement is sound: every
// allocation lies on a tile of the schedule and ends within data memory,
// every alias view lies inside live data of its source that is ultimately a
// home, and no two pieces of data live at the same time share a byte of one
// tile's memory. The planners' self-checks run it on the schedules they compose.
#pragma once

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"

namespace trelm {

// Success, or a Memory error naming the first fault in full: per allocation in
// list order (tile, address range, end within data memory, alias backing), then
// the overlap sweep tile by tile. Reads the schedule only.
Result<void> validate_allocations(const Schedule& schedule);

}  // namespace trelm
