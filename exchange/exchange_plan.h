// Exchange plans: the statically timed instruction rows that move a block of
// words from one tile to one other (Plan) or to several (MulticastPlan), and
// the patches by which lowering writes addresses, the source tile and a time
// offset into them. Topology::point_to_point and Topology::multicast build
// plans; rows are plain values, patched in place before they are shared.
#pragma once

#include <cstdint>
#include <vector>

#include "exchange/exchange_result.h"
#include "exchange/instruction_words.h"

namespace trelm::exchange {

struct Plan {
  Row sender;
  // Word 0 is the index of the word that takes the source's physical number;
  // words 1-8 are the receiver's row without its last word. Only
  // finalize_point_receiver turns it into an executable row.
  Row receiver;

  bool operator==(const Plan&) const = default;
};

struct MulticastPlan {
  Row sender;
  // One executable row per receiver, in the order of the receiver list.
  std::vector<Row> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

// The executable receiver row of a point-to-point plan, with the source's
// physical number in the word named by the template's patch index.
ExchangeResult<Row> finalize_point_receiver(const Row& receiver_template, std::uint16_t source_physical);

// Writes the source byte address into the row's first send word.
ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes the landing byte address, which must lie in the exchange window, into
// the row's first PIC delay word.
ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Delays every event of the row by cycles (at most MAX_DELAY_ADVANCE) with one
// delay word after the entry word; 0 leaves the row as it is.
ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles);

}  // namespace trelm::exchange
