#include "exchange/exchange_plan.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <limits>
#include <string>

#include <fmt/core.h>

#include "exchange/topology.h"
#include "support/debug_format.h"
#include "support/defect.h"
#include "support/events.h"

namespace trelm::exchange {

namespace {

// Words per send word; longer transfers continue with one send-off word.
constexpr std::uint32_t SEND_WORD_LIMIT = 64;
// Every receiver's first XPIC wait, counted from its entry word.
constexpr std::uint32_t POINT_RECEIVER_FIRST_WAIT = 112;
// A sender issues its first send word at 112 - time_to_mux, so that the data
// passes the receiver's mux as the receiver's first wait ends.
constexpr std::int64_t POINT_SENDER_DELAY_BASE = 111;
// The c field of every receiver's second XPIC word.
constexpr std::uint32_t RECEIVER_XPIC_TAG = 1600;
// Multicast PIC words carry the word address of the exchange window from the start.
constexpr std::uint32_t WINDOW_BASE_WORD = EXCHANGE_WINDOW_BASE / 4;
// Multicast timing fields hold 12 bits.
constexpr std::int64_t MAX_MULTICAST_CYCLE = 4095;
// Receiver sets up to this size are checked for repeats pairwise, larger ones
// with a bitmap over all 16-bit tile numbers; neither allocates.
constexpr std::size_t PAIRWISE_RECEIVER_CHECK = 32;

// Fills a row word by word; a plan never needs more than ROW_WORDS words.
class RowWriter {
public:
  void push(std::uint32_t word) {
    checked_at(row_, next_) = word;
    ++next_;
  }
  const Row& row() const { return row_; }

private:
  Row row_{};
  std::size_t next_ = 0;
};

std::uint32_t receiver_phase(std::uint32_t physical) { return (physical >> 6) * 2; }

// The sender row shared by both plans: an optional lead delay of d + 1 cycles
// (none when d is -1), the sends, and for short sends a trailing delay that
// makes the row's advances add up to 6.
ExchangeResult<Row> sender_row(std::int64_t d, std::uint32_t count, std::uint32_t first_direction,
                               std::uint32_t continuation_direction) {
  TRELM_ASSERT(d >= -1 && d <= 0x7FFFF, "sender delay {} outside the delay field", d);
  RowWriter writer;
  writer.push(ENTRY_WORD);
  if (d >= 0) {
    writer.push(delay(static_cast<std::uint32_t>(d)));
  }
  TRELM_TRY_ASSIGN(const std::uint32_t send, encode_send(std::min(count, SEND_WORD_LIMIT) - 1, first_direction, 0));
  writer.push(send);
  if (count > SEND_WORD_LIMIT) {
    writer.push(send_off(count - SEND_WORD_LIMIT - 1, continuation_direction, 0));
  }
  const std::int64_t trailing = 4 - d - static_cast<std::int64_t>(count);
  if (trailing >= 0) {
    writer.push(delay(static_cast<std::uint32_t>(trailing)));
  }
  writer.push(RETURN_WORD);
  return writer.row();
}

// The receiver's waits after its first XPIC word, up to the return word. The
// PIC word waits out the receiver's phase; in every branch the waits take
// 57 + receiver_phase + count cycles. `merge_single_word` drops the one-cycle
// XPIC word of a one-word transfer and lengthens the PIC word by that cycle
// instead.
void push_receiver_waits(RowWriter& writer, std::uint32_t count, std::uint32_t phase, std::uint32_t pic_c,
                         bool merge_single_word) {
  if (count == 1 && merge_single_word) {
    writer.push(delay_pic(phase + 51, 0, 0) | pic_c);
    writer.push(delay(5));
  } else if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, RECEIVER_XPIC_TAG));
    writer.push(delay_pic(51 - count + phase, 0, 0) | pic_c);
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, 0) | pic_c);
    writer.push(delay_xpic(0, 0, RECEIVER_XPIC_TAG));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(phase + 51, 0, 0) | pic_c);
    writer.push(delay_xpic(count - 53, 0, RECEIVER_XPIC_TAG));
    writer.push(delay(56));
  }
  writer.push(RETURN_WORD);
}

// Non-empty, no repeats, not the sender, every tile in the topology.
bool receiver_set_is_valid(std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint64_t tile_count) {
  if (receivers.empty()) {
    return false;
  }
  if (receivers.size() <= PAIRWISE_RECEIVER_CHECK) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t receiver = receivers[i];
      if (receiver == sender || receiver >= tile_count ||
          std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i), receiver) !=
              receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
        return false;
      }
    }
    return true;
  }
  std::bitset<std::numeric_limits<std::uint16_t>::max() + 1> seen;
  seen.set(sender);
  for (const std::uint16_t receiver : receivers) {
    if (seen.test(receiver) || receiver >= tile_count) {
      return false;
    }
    seen.set(receiver);
  }
  return true;
}

}  // namespace

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  TRELM_TRY(validate_count(count));
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError{ExchangeError::DuplicateTile{}});
  }
  TRELM_TRY_ASSIGN(const std::uint32_t sender, physical(sender_logical));
  TRELM_TRY_ASSIGN(const std::uint32_t receiver, physical(receiver_logical));
  const std::uint32_t dir = direction(sender, receiver);
  const std::int32_t mux = time_to_mux(sender, receiver);

  const std::int64_t d = POINT_SENDER_DELAY_BASE - mux;
  if (d < -1 || d > 0x7FFFF) {
    return schedule_error("sender delay");
  }
  TRELM_TRY_ASSIGN(Row sender_words, sender_row(d, count, dir, dir));

  // The template is the receiver row shifted up by one word behind its patch
  // index, which names the first XPIC word (row word 1).
  RowWriter receiver_words;
  receiver_words.push(1);
  receiver_words.push(ENTRY_WORD);
  receiver_words.push(delay_xpic(POINT_RECEIVER_FIRST_WAIT, 0, 0));
  push_receiver_waits(receiver_words, count, receiver_phase(receiver), 0, false);

  TRELM_EVENT(EventLevel::Debug, EXCHANGE_TARGET, "assembled point-to-point exchange",
              {"sender_logical", std::uint64_t{sender_logical}}, {"receiver_logical", std::uint64_t{receiver_logical}},
              {"count", std::uint64_t{count}});
  return Plan{sender_words, receiver_words.row()};
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                                                  std::uint32_t schedule_offset) const {
  TRELM_TRY(validate_count(count));
  TRELM_TRY_ASSIGN(const std::uint32_t source, physical(sender_logical));
  if (!receiver_set_is_valid(sender_logical, receiver_logical, tile_count())) {
    return std::unexpected(ExchangeError{ExchangeError::ReceiverSet{}});
  }
  // Every receiver is in range now; time_to_mux is recomputed per receiver
  // below rather than kept, so that the plan allocates only its rows.
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receiver_logical) {
    minimum_mux = std::min(minimum_mux, time_to_mux(source, logical_to_physical_[receiver]));
  }

  // The first send waits until the earliest receiver can take it. In 64 bits
  // neither a large offset nor a negative mux wraps.
  const std::int64_t natural_start = std::max<std::int64_t>(-std::int64_t{minimum_mux}, 0);
  const std::int64_t start_cycle = natural_start + std::int64_t{schedule_offset};
  if (start_cycle > MAX_MULTICAST_CYCLE) {
    return schedule_error("multicast start cycle");
  }
  const std::uint32_t first_direction =
      receiver_logical.size() == 1 ? direction(source, logical_to_physical_[receiver_logical[0]]) : 3;
  TRELM_TRY_ASSIGN(Row sender_words, sender_row(start_cycle - 1, count, first_direction, 3));

  MulticastPlan plan{sender_words, {}};
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint32_t receiver_physical = logical_to_physical_[receiver];
    const std::int64_t receive_cycle = start_cycle + time_to_mux(source, receiver_physical);
    if (receive_cycle < 0 || receive_cycle > MAX_MULTICAST_CYCLE) {
      return schedule_error("multicast receive cycle");
    }
    RowWriter writer;
    writer.push(ENTRY_WORD);
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source));
    push_receiver_waits(writer, count, receiver_phase(receiver_physical), WINDOW_BASE_WORD, true);
    plan.receivers.push_back(writer.row());
  }

  TRELM_EVENT(EventLevel::Debug, EXCHANGE_TARGET, "assembled multicast exchange",
              {"sender_logical", std::uint64_t{sender_logical}},
              {"receiver_logical", fmt::format("{}", trelm::debug(receiver_logical))}, {"count", std::uint64_t{count}},
              {"schedule_offset", std::uint64_t{schedule_offset}});
  return plan;
}

ExchangeResult<Row> finalize_point_receiver(const Row& receiver_template, std::uint16_t source_physical) {
  const std::uint32_t patch_index = receiver_template[0];
  if (patch_index >= ROW_WORDS - 1 || source_physical > 0x1FFF) {
    return schedule_error("point receiver patch index");
  }
  Row row{};
  std::copy(receiver_template.begin() + 1, receiver_template.end(), row.begin());
  row[patch_index] = (row[patch_index] & 0xFFFFE000u) | source_physical;
  return row;
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  const auto unencodable = std::unexpected(ExchangeError{ExchangeError::Address{byte_address}});
  if (byte_address % 4 != 0 || byte_address / 4 > 0x3FFFF) {
    return unencodable;
  }
  // Only the send word carries the address; the send-off continues from it.
  const auto send = std::find_if(row.begin(), row.end(), [](std::uint32_t word) {
    return (word & 0xF8000000u) == 0x78000000u;
  });
  if (send == row.end()) {
    return unencodable;
  }
  *send = (*send & 0xFFE00007u) | ((byte_address / 4) << 3);
  return {};
}

ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  const auto unencodable = std::unexpected(ExchangeError{ExchangeError::Address{byte_address}});
  if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % 4 != 0) {
    return unencodable;
  }
  const std::uint32_t window_word = (byte_address - EXCHANGE_WINDOW_BASE) / 4;
  if (window_word > 0x1FFF) {
    return unencodable;
  }
  const auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t word) {
    return (word & 0xFC000000u) == 0x60000000u;
  });
  if (pic == row.end()) {
    return unencodable;
  }
  *pic = (*pic & 0xFFFEA000u) | WINDOW_BASE_WORD | window_word;
  return {};
}

ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) {
    return {};
  }
  if (row[0] != ENTRY_WORD) {
    return schedule_error("plan offset entry");
  }
  const auto end = static_cast<std::size_t>(std::find(row.begin(), row.end(), RETURN_WORD) - row.begin());
  if (end == ROW_WORDS) {
    return schedule_error("plan offset return");
  }
  if (end >= ROW_WORDS - 1 || cycles > MAX_DELAY_ADVANCE) {
    return schedule_error("plan offset range");
  }
  // The row grows by one word: the body moves up behind the new lead delay.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

}  // namespace trelm::exchange
