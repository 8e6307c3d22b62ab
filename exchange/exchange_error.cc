/*
 * Renders the exchange error variant in two ways: a readable sentence per alternative and a
 * compact debug form naming the alternative with its payload. The fmt formatter chooses between
 * the two from its parsed debug flag.
 */
#include "exchange/exchange_error.h"

#include "exchange/instruction_words.h"
#include "support/debug_format.h"

namespace trelm::exchange {

namespace {
// Merges the lambdas' call operators into one visitor, so std::visit picks the overload matching
// the held alternative.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
}  // namespace

// Count's text quotes the inclusive upper bound MAX_TRANSFER_WORDS, and Schedule's text appends
// its static reason.
std::string ExchangeError::display() const {
  return std::visit(
      Overloaded{
          [](const Tile& e) { return fmt::format("logical tile {} is out of range", e.tile); },
          [](const DuplicateTile&) { return std::string("exchange endpoints must be distinct"); },
          [](const Count& e) {
            return fmt::format("exchange count {} is outside 1..={}", e.count, MAX_TRANSFER_WORDS);
          },
          [](const ReceiverSet&) { return std::string("invalid multicast receiver set"); },
          [](const Schedule& e) { return fmt::format("exchange schedule is not encodable: {}", e.reason.view()); },
          [](const Address& e) { return fmt::format("tile address 0x{:x} is not encodable", e.address); },
          [](const HostPacket&) { return std::string("host exchange address or length is not encodable"); },
      },
      value);
}

// Alternatives without a payload print their bare name; Schedule's reason is formatted with {:?}.
std::string ExchangeError::debug_form() const {
  return std::visit(Overloaded{
                        [](const Tile& e) { return fmt::format("Tile({})", e.tile); },
                        [](const DuplicateTile&) { return std::string("DuplicateTile"); },
                        [](const Count& e) { return fmt::format("Count({})", e.count); },
                        [](const ReceiverSet&) { return std::string("ReceiverSet"); },
                        [](const Schedule& e) { return fmt::format("Schedule({:?})", e.reason.view()); },
                        [](const Address& e) { return fmt::format("Address({})", e.address); },
                        [](const HostPacket&) { return std::string("HostPacket"); },
                    },
                    value);
}

}  // namespace trelm::exchange

// The debug member, inherited from DebugFormatSpec, chooses debug_form over display.
fmt::format_context::iterator fmt::formatter<trelm::exchange::ExchangeError>::format(
    const trelm::exchange::ExchangeError& error, fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", debug ? error.debug_form() : error.display());
}
