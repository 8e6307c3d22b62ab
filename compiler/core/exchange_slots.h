// The order and timing of one exchange phase, as lowering encodes it: conflict
// colouring puts the phase's fan-out groups (exchange_groups.h) into time slots
// in which no tile takes part twice, the slots are ordered so that a relayed
// copy leaves only after all of it has arrived, and every slot starts on the
// phase's one timeline after every event of the slots before it. Lowering
// encodes every phase through these, and a planner that must know whether its
// phase encodes asks them, so that the two cannot differ.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/exchange_groups.h"
#include "exchange/exchange_plan.h"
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

// A group's rows on the phase's timeline, before any address is written into them.
struct TimedExchangeRows {
  exchange::Row sender{};
  std::vector<exchange::Row> receivers;  // in destination order
  std::uint32_t words = 0;
};

// The phase's one timeline, slot by slot in dispatch order. The first slot starts at cycle 0 and
// every later one a cycle after the last event of the slots before it; one delay word holds the
// wait, so a phase whose last slot would start after MAX_DELAY_ADVANCE cycles does not encode.
class ExchangeTimeline {
public:
  explicit ExchangeTimeline(const exchange::Topology& topology) : topology_(&topology) {}

  // Opens the next slot.
  void begin_slot();
  // The rows of a group of the open slot, whose destination tiles, in order, the caller passes: a
  // point-to-point plan when the group has one destination and the slot starts at cycle 0, otherwise
  // a multicast plan shifted to the slot's start. Graph "tensor {} exchange size is not whole words",
  // or the exchange library's error (a slot starting too late: "plan offset range").
  Result<TimedExchangeRows> rows(const PendingGroup& group, std::span<const std::uint16_t> destination_tiles) const;
  // Extends the open slot to the last event of the group's rows; writing addresses into them does
  // not change when their events happen.
  Result<void> place(const TimedExchangeRows& rows);

  // The cycle at which the last event placed so far ends.
  std::uint32_t horizon() const { return slot_horizon_; }

private:
  const exchange::Topology* topology_;
  std::uint32_t offset_ = 0;        // where the open slot starts
  std::uint32_t slot_horizon_ = 0;  // the last event so far, the open slot's included
};

// How the timeline takes a phase of these groups, coloured and ordered as lowering does: the phase's
// horizon, or the first group in encoding order whose rows do not fit, with the error lowering meets
// there. Colouring and ordering errors are returned as such.
struct ExchangePhaseTiming {
  std::uint32_t horizon = 0;
  std::optional<std::pair<std::uint32_t, CompileError>> unencodable;  // group position, error
};
Result<ExchangePhaseTiming> time_exchange_phase(std::span<const PendingGroup> groups, std::uint64_t phase,
                                                const exchange::Topology& topology);

}  // namespace trelm
