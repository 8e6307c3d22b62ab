// The exchange topology: the map from the logical tile numbers of schedules to
// the physical tile numbers that instruction words and timing use, and the
// closed formulas on pairs of physical numbers from which plans take their
// directions and delays. A topology is immutable, so lowering shares one
// between all its worker threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/exchange_plan.h"
#include "exchange/exchange_result.h"

namespace trelm::exchange {

// Physical number of a logical tile of the k840 layout; defined for 0 ..= 1471.
std::uint16_t k840_logical_to_physical(std::uint16_t logical);

inline constexpr std::uint16_t K840_TILES = 1472;

class Topology {
public:
  // Entry l is the physical number of logical tile l. The numbers must be
  // distinct and fit the plans' word fields: below 0x2000 for the source
  // fields and at most row 38 (physical number >> 6) for the PIC advance
  // field; anything else is a defect of the caller.
  explicit Topology(std::vector<std::uint16_t> logical_to_physical);

  // The 1472-tile topology: entry l is k840_logical_to_physical(l).
  static Topology k840();

  std::uint64_t tile_count() const { return logical_to_physical_.size(); }
  const std::vector<std::uint16_t>& logical_to_physical() const { return logical_to_physical_; }

  // Fails with ExchangeError::Tile when logical is not below the tile count.
  ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  // The sender row and receiver template that move count words from one tile
  // to another; addresses are patched in afterwards.
  ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const;

  // The sender row and one receiver row per receiver (in list order) that move
  // count words from one tile to several, starting no earlier than
  // schedule_offset cycles after the entry word.
  ExchangeResult<MulticastPlan> multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;

private:
  std::vector<std::uint16_t> logical_to_physical_;
};

// The pair functions read only bit fields of their arguments, so they are
// total on all 32-bit inputs and never compare source with destination.

// Signed route displacement from source to destination.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 2 when the displacement is below 1, else 1.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Signed cycles from a send on source until the data passes destination's mux.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace trelm::exchange
