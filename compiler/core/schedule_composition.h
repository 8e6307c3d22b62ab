// Schedule composition: joining a child schedule, planned on its own with
// phase indices counted from 0, onto the end of a parent schedule.
//
// Planners that build a child schedule of their own renumber its tensors from
// the parent's `AllocationStore::next_tensor_id` first, so that tensor
// identifiers of parent and child never collide; composition moves phases only.
#pragma once

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"

namespace trelm {

// Shifts every phase index of the child (finite lifetimes, staging phases,
// compute operation identifiers) by the parent's phase count, moves the
// child's allocations and phases to the end of the parent and keeps the larger
// peak per tile. A resident allocation and an end at the end of the program
// stay as they are. After an overflow error the parent is unchanged but the
// child is partly shifted and must not be reused. Passing one schedule as
// both parent and child is a defect.
Result<void> append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace trelm
