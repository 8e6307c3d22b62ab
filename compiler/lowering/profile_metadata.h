// Stripping of the descriptive data that no lowering step reads (a key's shape
// and role, a command's metadata), so that equal kernels end up as one shared
// specialisation key and can be recognised by identity.
#pragma once

#include "compiler/core/schedule.h"

namespace trelm {

// Over the compute phases of `phases`, clears every key's shape and role and
// every command's metadata, then makes commands whose keys have become equal
// share the key of the first of them. Commands and keys shared with other
// holders are copied before they change. A range outside the phase list is a
// defect.
void discard_profile_metadata(Schedule& schedule, PhaseRange phases);

}  // namespace trelm
