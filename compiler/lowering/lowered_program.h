// What lowering hands back: the exchange phases as epochs of instruction rows
// with their cost, and one ordered program per tile with every kernel
// invocation's operands resolved to addresses. Plain values made by lowering;
// nothing changes them afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "exchange/instruction_words.h"
#include "support/debug_format.h"
#include "support/small_vector.h"

namespace trelm {

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 when the phase sends anything
  std::uint64_t estimated_cycles = 0;  // the length of the phase's timeline
  std::uint64_t payload_words = 0;     // each send group counted once, whatever its destinations

  bool operator==(const ExchangeCost&) const = default;
};

// How a group's rows address memory; lowering produces only Absolute.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

// One block of data one source tile sends in one plan to one or more destinations.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending, without repeats
  TensorId tensor;
  std::uint32_t bytes = 0;  // whole words, at most MAX_TRANSFER_BYTES
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::Row sender{};
  std::vector<exchange::Row> receivers;  // in the order of destination_tiles

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// A tile's program for one epoch: entry word first, return word last.
using ExchangeWords = std::vector<std::uint32_t>;
using SharedExchangeWords = std::shared_ptr<const ExchangeWords>;

// One launch of the exchange: groups that run together on one timeline.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;           // empty when lowered without retaining groups
  std::map<std::uint16_t, ExchangeWords> tile_rows;  // exactly the tiles that send or receive
  ExchangeCost cost;

  // A copy of the tile's row, or a fresh inactive row when the tile takes no part.
  ExchangeWords row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
  std::uint64_t phase = 0;  // index in the schedule's phase list
  std::vector<LoweredExchangeEpoch> epochs;  // none when the phase sends nothing, else one
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// The row of a tile without a role in an epoch: two untimed words and the
// return word, padded to a plan row; it takes no cycles of the epoch.
inline constexpr std::array<std::uint32_t, exchange::ROW_WORDS> INACTIVE_ROW = {
    0x40C00000, 0x41800001, exchange::RETURN_WORD, 0, 0, 0, 0, 0, 0};
ExchangeWords inactive_row();

// One kernel invocation on one tile with its operands resolved to tile addresses.
struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  std::uint64_t phase_tile_command_index = 0;  // among the phase's commands on the same tile
  SharedKernelCommand command;                 // the schedule's own command, not a copy
  std::uint32_t output_address = 0;
  SmallVector<std::uint32_t, 4> input_addresses;  // one per input, in input order

  // Reads as the command it wraps.
  const KernelCommand* operator->() const { return command.get(); }
  const KernelCommand& kernel() const { return *command; }

  bool operator==(const LoweredComputeCommand& other) const;
};

struct LoweredTileStep {
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;  // position in the phase's epochs
    SharedExchangeWords row;  // the tile's row, or the shared inactive row
    bool operator==(const Exchange& other) const;
  };
  struct Compute {
    LoweredComputeCommand command;
    bool operator==(const Compute&) const = default;
  };
  struct IdleCompute {
    OpId op;
    std::uint64_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };
  using Variant = std::variant<Exchange, Compute, IdleCompute>;

  Variant value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* as_idle_compute() const { return std::get_if<IdleCompute>(&value); }

  bool operator==(const LoweredTileStep&) const = default;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // in execution order

  bool operator==(const LoweredTileProgram&) const = default;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::ExchangeCost> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ExchangeCost& cost, fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::ExchangeAddressing> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::ExchangeAddressing addressing, fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::LoweredExchangeGroup> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::LoweredExchangeGroup& group, fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::LoweredExchangeEpoch> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::LoweredExchangeEpoch& epoch, fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::LoweredExchangePhase> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::LoweredExchangePhase& phase, fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::LoweredComputeCommand> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::LoweredComputeCommand& command,
                                       fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::LoweredTileStep> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::LoweredTileStep& step, fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::LoweredTileProgram> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::LoweredTileProgram& program, fmt::format_context& context) const;
};
