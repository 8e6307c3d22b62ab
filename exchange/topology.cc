/*
 * Builds and checks the map from logical to physical tile numbers, and computes the closed pair
 * formulas that plans use for routing. The constructor checks each physical number once, for range
 * against the exchange word fields and for duplicates. Topology::k840 applies
 * k840_logical_to_physical to every logical tile and passes the result through the same checks.
 * route_displacement decodes the column, half and lane bits of both numbers, and direction and
 * time_to_mux are built on its result.
 */
#include "exchange/topology.h"

#include <cstdlib>
#include <utility>

#include "support/defect.h"

namespace trelm::exchange {

namespace {

// Plans put a physical number in 13-bit source fields and twice its row plus
// 51 in the 7-bit PIC advance field; row 38 is the last that fits both.
constexpr std::uint32_t MAX_ENCODABLE_ROW = 38;
// (38 + 1) << 6 = 2496 bounds every physical number in rows 0-38, and it is also below the 0x2000
// limit of the source fields.
constexpr std::uint32_t ENCODABLE_PHYSICAL_LIMIT = (MAX_ENCODABLE_ROW + 1) << 6;

// Bits 2-5 mirrored so that both halves of a row count columns from the centre.
std::int32_t column_of_raw(std::int32_t raw) { return raw > 7 ? raw ^ 15 : raw; }

// For raw 0-15 this is four times column_of_raw(raw); raw 9 gives 36 ^ 60 = 24 = 4 * 6.
std::int32_t edge_of_raw(std::int32_t raw) { return raw > 7 ? (raw * 4) ^ 60 : raw * 4; }

}  // namespace

std::uint16_t k840_logical_to_physical(std::uint16_t logical) {
  TRELM_ASSERT(logical < K840_TILES, "k840 has no logical tile {}", logical);
  // Below 1472 every intermediate fits 16 bits; the arithmetic runs in 32.
  const std::uint32_t pair = logical / 2U;
  const std::uint32_t lane = logical & 1U;
  // Each block holds 23 pairs, so the 1472 tiles fill 32 blocks, and every row index stays below
  // 23.
  const std::uint32_t block = pair / 23;
  std::uint32_t row = pair % 23;
  // Odd blocks walk the rows backwards, so consecutive blocks snake up and down.
  if ((block & 1) != 0) {
    row = 22 - row;
  }
  const std::uint32_t column = (block / 2) * 4 + (block & 1);
  // Example: logical 47 gives pair 23, lane 1 and block 1, so row 0 becomes row 22, column 1, and
  // the physical number is 22 * 64 + 1 + 2 = 1411.
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

Topology::Topology(std::vector<std::uint16_t> logical_to_physical)
    : logical_to_physical_(std::move(logical_to_physical)) {
  // Indexed by physical number; the range assert runs before the lookup, so seen is never read out
  // of bounds.
  std::vector<bool> seen(ENCODABLE_PHYSICAL_LIMIT, false);
  for (const std::uint16_t physical : logical_to_physical_) {
    TRELM_ASSERT(physical < ENCODABLE_PHYSICAL_LIMIT, "physical tile {} does not fit the exchange words", physical);
    TRELM_ASSERT(!seen[physical], "physical tile {} appears twice in the topology", physical);
    seen[physical] = true;
  }
}

Topology Topology::k840() {
  std::vector<std::uint16_t> map(K840_TILES);
  for (std::uint16_t logical = 0; logical < K840_TILES; ++logical) {
    map[logical] = k840_logical_to_physical(logical);
  }
  return Topology(std::move(map));
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) {
    return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical_[logical];
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15);
  const std::int32_t source_column = column_of_raw(source_raw);
  const std::int32_t destination_column = column_of_raw(destination_raw);
  // Raw bit 3 (source bit 5) is the half; the mux lies one column further when the half differs
  // from source bit 0.
  const std::int32_t source_mux = source_column + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  // Each column of distance counts six, and the destination's low two bits and half then add 1, 2,
  // 4 or 5.
  const std::int32_t base = (destination_column - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t destination_half = destination_raw >> 3;
  // Example: source 0 to destination 4 gives mux 0 and destination column 1, so base is 6; lane 0
  // is in half 0, so the result is 7.
  if (destination_lane <= 1) {
    return destination_half == destination_lane ? base + 1 : base + 5;
  }
  return destination_half == static_cast<std::int32_t>(destination & 1) ? base + 2 : base + 4;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  // Source 0 to destination 0 has displacement 1, because the base is 0 and lane 0 is in half 0,
  // so its direction is 1 and not 2.
  return route_displacement(source, destination) < 1 ? 2 : 1;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = edge_of_raw(source_raw);
  const std::int32_t destination_edge = edge_of_raw(destination_raw);
  // Bit 5 of the source moved to bit 3, beside bits 3-4.
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  // Whether the two numbers agree in bit 5 decides whether the turn counts up from source_low or
  // down from 16.
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta =
      (static_cast<std::int32_t>((source >> 6) & 31) - static_cast<std::int32_t>((destination >> 6) & 31)) * 2;
  // The sum is signed and not clamped, so a negative value reaches the caller unchanged.
  return crossing + source_edge + turn - destination_edge + group_delta + std::abs(displacement) - 34;
}

}  // namespace trelm::exchange
