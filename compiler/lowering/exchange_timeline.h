// The last stages of exchange lowering for one exchange phase: conflict
// colouring puts the phase's fan-out groups into time slots in which no tile
// takes part twice, the slots are ordered so that a relayed copy leaves only
// after all of it has arrived, and every group is encoded as instruction rows
// laid on the phase's one static timeline, which gives the phase's epoch and cost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/lowering/exchange_resolution.h"
#include "compiler/lowering/lowered_program.h"
#include "exchange/topology.h"

namespace trelm {

// Group positions per slot; slot c holds the groups of colour c in group order.
using ExchangeSlots = std::vector<std::vector<std::uint32_t>>;

// Colours the groups by saturation degree so that groups sharing a tile differ;
// every tile of every group must lie below tile_count.
Result<ExchangeSlots> colour_exchange_groups(std::span<const PendingGroup> groups, std::uint64_t tile_count);

// The slots in the order in which they are encoded: a group leaves once its
// source holds the tensor, from the start of the phase or by every delivery of
// it in this phase. A slot that cannot leave whole lets its ready groups go
// first when no other slot can leave whole.
Result<ExchangeSlots> order_exchange_slots(std::span<const PendingGroup> groups, const ExchangeSlots& slots,
                                           std::uint64_t phase);

struct EncodedExchangePhase {
  std::vector<LoweredExchangeEpoch> epochs;  // none without groups, else one
  ExchangeCost cost;

  bool operator==(const EncodedExchangePhase&) const = default;
};

// Colours, orders and encodes the groups of exchange phase `phase`.
Result<EncodedExchangePhase> encode_exchange_phase(std::span<const PendingGroup> groups, std::uint64_t phase,
                                                   const exchange::Topology& topology, bool retain_groups);

}  // namespace trelm
