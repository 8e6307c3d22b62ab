// Allocation records: bytes of one tile's memory that hold data of one tensor
// during a half-open range of phases.
#pragma once

#include <cstdint>
#include <variant>

#include <fmt/core.h>

#include "compiler/core/ids.h"
#include "support/checked_arithmetic.h"
#include "support/debug_format_spec.h"

namespace trelm {

// The end of a lifetime that lasts to the end of the program.
inline constexpr std::uint64_t LIVE_FOREVER = UINT64_MAX;

// True when the half-open phase ranges [a_start, a_end) and [b_start, b_end)
// share a phase; an empty or inverted range overlaps nothing.
constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                                 std::uint64_t b_end) {
  if (a_start >= a_end || b_start >= b_end) {
    return false;
  }
  return a_start < b_end && b_start < a_end;
}

struct AllocationKind {
  // The tensor's own storage on the tile.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  // A view of another tensor's data lying inside a home of `source` on the same tile for its whole lifetime.
  struct HomeAlias {
    TensorId source;
    bool operator==(const HomeAlias&) const = default;
  };
  // The landing buffer of exchange phase `phase`, usable as a source while it is live.
  struct ExchangeStaging {
    std::uint64_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };
  using Variant = std::variant<Home, HomeAlias, ExchangeStaging>;

  Variant value = Home{};

  static AllocationKind home() { return {Home{}}; }
  static AllocationKind home_alias(TensorId source) { return {HomeAlias{source}}; }
  static AllocationKind exchange_staging(std::uint64_t phase) { return {ExchangeStaging{phase}}; }

  bool is_home() const { return std::holds_alternative<Home>(value); }
  const HomeAlias* alias() const { return std::get_if<HomeAlias>(&value); }
  const ExchangeStaging* staging() const { return std::get_if<ExchangeStaging>(&value); }
  // True for Home and HomeAlias: the allocation holds the tensor's own addressable data.
  bool has_home_address() const { return !std::holds_alternative<ExchangeStaging>(value); }

  bool operator==(const AllocationKind&) const = default;
};

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;  // exclusive; LIVE_FOREVER lasts to the end of the program
  AllocationKind kind;

  bool operator==(const Allocation&) const = default;

  bool is_live_forever() const { return live_until == LIVE_FOREVER; }
  bool is_resident() const { return live_from == 0 && live_until == LIVE_FOREVER; }
  // One past the last byte; saturates at 0xFFFFFFFF so that a range at the top of memory never wraps.
  std::uint32_t saturating_end() const { return saturating_add(address, size); }
};

}  // namespace trelm

// `Home`, `HomeAlias { source: TensorId(3) }`, `ExchangeStaging { phase: 5 }`.
template <>
struct fmt::formatter<trelm::AllocationKind> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::AllocationKind& kind, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Allocation> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Allocation& allocation, fmt::format_context& context) const;
};
