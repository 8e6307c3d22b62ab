// The checks every exchange phase's transfer list passes, shared by the compile
// driver and by exchange lowering.
#pragma once

#include <span>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"

namespace trelm {

// Fails with the first fault, transfer by transfer, then once for the whole
// list: a transfer to its own tile or of no bytes, a staging address that is not
// word aligned or whose end passes 32 bits, a second send of one tensor to one
// tile, and direct staging ranges that overlap on one tile.
Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace trelm
