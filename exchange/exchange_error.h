// The exchange encoding library's error: every failure of topology lookups,
// instruction-word encoding, plans and the program builder.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "support/debug_format_spec.h"
#include "support/static_text.h"

namespace trelm::exchange {

struct ExchangeError {
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  struct Schedule {
    StaticText reason;
    bool operator==(const Schedule&) const = default;
  };
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };
  using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  Variant value;

  bool operator==(const ExchangeError&) const = default;

  // The display text, e.g. "exchange count 0 is outside 1..=4148".
  std::string display() const;
  // The debug form, e.g. `Count(0)`, `DuplicateTile`, `Schedule("reason")`.
  std::string debug_form() const;
};

}  // namespace trelm::exchange

template <>
struct fmt::formatter<trelm::exchange::ExchangeError> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::exchange::ExchangeError& error, fmt::format_context& context) const;
};
