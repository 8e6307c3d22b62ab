// The schedule: the product of every planner and of the whole-graph compile
// driver.
//
// A schedule holds the ordered phases of a bulk-synchronous program for a
// number of tiles, the placement and lifetime of every piece of tensor data in
// tile memory and, for a compiled graph only, the layout of each graph tensor.
// It is a plain value built field by field and owned by whoever built it;
// planners append phases and allocations to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation_store.h"
#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "compiler/core/layout.h"
#include "compiler/core/memory_map.h"
#include "support/debug_format_spec.h"
#include "support/defect.h"

namespace trelm {

// A transfer's optional staging address in the destination's exchange window, in 4 bytes where
// std::optional takes 8. Invariant: 0xFFFFFFFF is never a staging address (the window ends well below
// the top of the 32-bit space), so it stands for "none"; constructing an address from it is a defect.
// Reads like std::optional<std::uint32_t> and prints its debug form: `Some(327680)` or `None`.
class StagingAddress {
public:
  constexpr StagingAddress() = default;
  constexpr StagingAddress(std::nullopt_t) {}
  StagingAddress(std::uint32_t address) : address_(address) {
    TRELM_ASSERT(address != NONE, "0x{:x} is not a staging address", address);
  }
  // From the optional address that callers may still hold: an empty optional is none.
  StagingAddress(std::optional<std::uint32_t> address) {
    if (address) {
      *this = StagingAddress(*address);
    }
  }

  constexpr bool has_value() const { return address_ != NONE; }
  constexpr explicit operator bool() const { return has_value(); }
  std::uint32_t value() const {
    TRELM_ASSERT(has_value(), "transfer has no staging address");
    return address_;
  }
  std::uint32_t operator*() const { return value(); }
  constexpr std::uint32_t value_or(std::uint32_t otherwise) const { return has_value() ? address_ : otherwise; }

  constexpr bool operator==(const StagingAddress&) const = default;

private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;
  static_assert(EXCHANGE_WINDOW_END - 1 < NONE, "the exchange window must lie below the \"none\" sentinel");

  std::uint32_t address_ = NONE;
};

// One copy of a tensor's bytes from one tile to another in an exchange phase.
// With a staging address the data lands there in the destination's exchange
// window; without one it lands in the destination's ExchangeStaging allocation
// of the tensor for that phase.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  StagingAddress staging_address;

  bool operator==(const Transfer&) const = default;
};
static_assert(sizeof(Transfer) == 24);

struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    // The graph operation in a compiled graph; the phase's own index in a planner's schedule.
    OpId op;
    std::vector<SharedKernelCommand> commands;
    // Commands compare by value, not by identity.
    bool operator==(const Compute& other) const;
  };
  using Variant = std::variant<Exchange, Compute>;

  Variant value = Exchange{};

  static Phase exchange_phase(std::vector<Transfer> transfers = {}) { return {Exchange{std::move(transfers)}}; }
  static Phase compute_phase(OpId op, std::vector<SharedKernelCommand> commands = {}) {
    return {Compute{op, std::move(commands)}};
  }

  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  bool is_compute() const { return std::holds_alternative<Compute>(value); }
  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  Exchange* as_exchange() { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  Compute* as_compute() { return std::get_if<Compute>(&value); }

  bool operator==(const Phase&) const = default;
};

// A half-open range [start, end) of phase indices.
struct PhaseRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool empty() const { return start >= end; }
  bool operator==(const PhaseRange&) const = default;
};

struct Schedule {
  std::vector<Layout> layouts;  // filled only by the compile driver
  std::vector<Phase> phases;    // in execution order; a phase's position is its index
  AllocationStore allocations;
  std::uint16_t tile_count = 0;  // tiles 0 to tile_count - 1
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // bytes in use per tile, as the producer measures it

  bool operator==(const Schedule&) const = default;
};

}  // namespace trelm

// `Some(327680)` or `None`, as the debug form of std::optional prints.
template <>
struct fmt::formatter<trelm::StagingAddress> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::StagingAddress address, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Transfer> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Transfer& transfer, fmt::format_context& context) const;
};

// `Exchange { transfers: [...] }` or `Compute { op: OpId(1), commands: [...] }`.
template <>
struct fmt::formatter<trelm::Phase> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Phase& phase, fmt::format_context& context) const;
};

// `2..4`
template <>
struct fmt::formatter<trelm::PhaseRange> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::PhaseRange& range, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Schedule> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Schedule& schedule, fmt::format_context& context) const;
};
