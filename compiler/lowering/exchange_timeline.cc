/*
 * Encodes one exchange phase into per-tile exchange programs. Groups are coloured into slots, and
 * the slots are ordered. Each group in each slot gets timed sender and receiver rows from a shared
 * timeline, has its addresses patched in, and is appended to the builder of every tile it touches.
 * The rows are then placed on the timeline before the next group. Once all slots are done, every
 * builder is finished against the timeline's final horizon. At most one epoch is emitted, and only
 * when some slot was scheduled.
 */
#include "compiler/lowering/exchange_timeline.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/memory_map.h"
#include "exchange/program_builder.h"
#include "support/debug_format.h"
#include "support/events.h"

namespace trelm {

namespace {

std::string debug_text(const auto& value) {
  return fmt::format("{}", debug(value));
}

}  // namespace

Result<EncodedExchangePhase> encode_exchange_phase(std::span<const PendingGroup> groups, std::uint64_t phase,
                                                   const exchange::Topology& topology, bool retain_groups) {
  // Colouring fails the whole phase on error, before any row is built; ordering then works on
  // those slots.
  TRELM_TRY_ASSIGN(const ExchangeSlots slots, colour_exchange_groups(groups, topology.tile_count()));
  TRELM_TRY_ASSIGN(const ExchangeSlots order, order_exchange_slots(groups, slots, phase));

  EncodedExchangePhase encoded;
  ExchangeCost& cost = encoded.cost;
  // One launch covers the whole phase; an empty order means nothing is sent, and no epoch is
  // emitted below.
  cost.launches = order.empty() ? 0 : 1;
  std::vector<LoweredExchangeGroup> lowered_groups;
  std::map<std::uint16_t, exchange::PlanProgramBuilder> builders;
  ExchangeTimeline timeline(topology);

  for (const auto& slot : order) {
    // Every group's rows in this slot are timed against the slot just begun.
    timeline.begin_slot();
    for (const std::uint32_t position : slot) {
      const PendingGroup& group = groups[position];
      std::vector<std::uint16_t> destination_tiles;
      std::vector<std::uint32_t> destination_addresses;
      destination_tiles.reserve(group.destinations.size());
      destination_addresses.reserve(group.destinations.size());
      // Split into parallel arrays; destination_tiles[k], destination_addresses[k] and
      // receivers[k] refer to the same destination.
      for (const auto& [tile, address] : group.destinations) {
        destination_tiles.push_back(tile);
        destination_addresses.push_back(address);
      }
      TRELM_TRY_ASSIGN(TimedExchangeRows rows, timeline.rows(group, destination_tiles));
      exchange::Row& sender = rows.sender;
      std::vector<exchange::Row>& receivers = rows.receivers;

      TRELM_TRY(exchange::patch_sender_address(sender, group.source_address));
      for (std::size_t k = 0; k < receivers.size(); ++k) {
        const std::uint32_t address = destination_addresses[k];
        TRELM_TRY(exchange::patch_receiver_address(receivers[k], address));
        // The landing address alone is checked by the patch; the whole chunk must fit the window too.
        if (std::uint64_t{address} + group.bytes > EXCHANGE_WINDOW_END) {
          return exchange_error(exchange::ExchangeError{exchange::ExchangeError::Address{address}});
        }
      }
      TRELM_EVENT(EventLevel::Debug, COMPILER_TARGET, "lowered multicast rows", {"source", std::uint64_t{group.source}},
                  {"destinations", debug_text(destination_tiles)},
                  {"destination_addresses", debug_text(destination_addresses)}, {"sender", debug_text(sender)},
                  {"receivers", debug_text(receivers)});

      // operator[] creates a tile's builder the first time that tile sends or receives.
      TRELM_TRY(builders[group.source].append_scheduled_row(sender));
      for (std::size_t k = 0; k < receivers.size(); ++k) {
        TRELM_TRY(builders[destination_tiles[k]].append_scheduled_row(receivers[k]));
      }

      TRELM_TRY(timeline.place(rows));
      cost.payload_words += rows.words;

      // destination_tiles and receivers are moved only here, after their last use in this
      // iteration.
      if (retain_groups) {
        lowered_groups.push_back(LoweredExchangeGroup{group.source, std::move(destination_tiles), group.tensor,
                                                      group.bytes, ExchangeAddressing::Absolute, sender,
                                                      std::move(receivers)});
      }
    }
  }

  const std::uint32_t horizon = timeline.horizon();
  cost.estimated_cycles = horizon;
  std::map<std::uint16_t, ExchangeWords> tile_rows;
  for (auto& [tile, builder] : builders) {
    // All builders are finished with the same horizon, the cycle estimate of the whole phase.
    TRELM_TRY_ASSIGN(ExchangeWords row, std::move(builder).finish(horizon));
    // std::map iterates tiles in ascending order, so hinting at the end inserts each row without a
    // search.
    tile_rows.emplace_hint(tile_rows.end(), tile, std::move(row));
  }
  TRELM_EVENT(EventLevel::Debug, COMPILER_TARGET, "composed exchange programs", {"horizon", std::uint64_t{horizon}},
              {"tile_rows", debug_text(tile_rows)});
  if (cost.launches != 0) {
    encoded.epochs.push_back(LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
  }
  return encoded;
}

}  // namespace trelm
