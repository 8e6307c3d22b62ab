// The last stage of exchange lowering for one exchange phase: the phase's
// fan-out groups, coloured into slots and ordered as exchange_slots.h lays
// them, are encoded as instruction rows on the phase's one static timeline,
// which gives the phase's epoch and cost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/exchange_slots.h"
#include "compiler/lowering/exchange_resolution.h"
#include "compiler/lowering/lowered_program.h"
#include "exchange/topology.h"

namespace trelm {

struct EncodedExchangePhase {
  std::vector<LoweredExchangeEpoch> epochs;  // none without groups, else one
  ExchangeCost cost;

  bool operator==(const EncodedExchangePhase&) const = default;
};

// Colours, orders and encodes the groups of exchange phase `phase`.
Result<EncodedExchangePhase> encode_exchange_phase(std::span<const PendingGroup> groups, std::uint64_t phase,
                                                   const exchange::Topology& topology, bool retain_groups);

}  // namespace trelm
