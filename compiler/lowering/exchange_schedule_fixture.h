// The one-phase schedule on which the exchange-lowering checks and tests lower
// hand-written transfer lists.
#pragma once

#include <vector>

#include "compiler/core/schedule.h"

namespace trelm::tests {

// A 16-tile schedule with one exchange phase holding `transfers`. Walking the
// transfers in order, the first transfer of a tensor from a tile gives that tile
// a Home of it at 0x62000, and the first transfer of a tensor to a tile without
// its own staging address gives that tile an ExchangeStaging buffer of phase 0
// at 0x52000; both are sized by that transfer and live over phases [0, 1).
Schedule exchange_schedule(std::vector<Transfer> transfers);

}  // namespace trelm::tests
