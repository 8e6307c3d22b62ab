/*
 * Out-of-line parts of the lowered-program types: the fresh inactive row, a tile's row lookup
 * within an epoch, two equality operators that compare their shared members by value, and fmt
 * formatters that print each lowered type as a debug struct. The formatters nest: an epoch prints
 * its groups and cost, and a tile program prints its steps, through the formatters defined here.
 */
#include "compiler/lowering/lowered_program.h"

#include <fmt/format.h>

#include "support/shared_value.h"

namespace trelm {

// Each call builds a new vector from the INACTIVE_ROW array, so the caller owns a full plan row of
// exchange::ROW_WORDS words that it may change without touching the constant.
ExchangeWords inactive_row() { return ExchangeWords(INACTIVE_ROW.begin(), INACTIVE_ROW.end()); }

// Returns a copy of the row from tile_rows; a tile absent from the map gets a fresh inactive row.
// For example, with rows only for tiles 3 and 7, row_for(5) yields the inactive row.
ExchangeWords LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto row = tile_rows.find(tile);
  return row == tile_rows.end() ? inactive_row() : row->second;
}

// Written by hand so that the command is compared through shared_values_equal rather than as a
// handle; every other member is compared directly.
bool LoweredComputeCommand::operator==(const LoweredComputeCommand& other) const {
  return op == other.op && phase == other.phase && phase_tile_command_index == other.phase_tile_command_index &&
         shared_values_equal(command, other.command) && output_address == other.output_address &&
         input_addresses == other.input_addresses;
}

// The row is compared through shared_values_equal rather than as a handle, as in the compute
// command above.
bool LoweredTileStep::Exchange::operator==(const Exchange& other) const {
  return phase == other.phase && epoch == other.epoch && shared_values_equal(row, other.row);
}

}  // namespace trelm

using trelm::debug_struct;

// Fields are printed in declaration order under the name ExchangeCost.
fmt::format_context::iterator fmt::formatter<trelm::ExchangeCost>::format(const trelm::ExchangeCost& cost,
                                                                         fmt::format_context& context) const {
  return debug_struct(context.out(), "ExchangeCost")
      .field("launches", cost.launches)
      .field("estimated_cycles", cost.estimated_cycles)
      .field("payload_words", cost.payload_words)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ExchangeAddressing>::format(
    trelm::ExchangeAddressing addressing, fmt::format_context& context) const {
  // Only two names are printed: any value that is not Relative is shown as Absolute.
  return fmt::format_to(context.out(), "{}",
                        addressing == trelm::ExchangeAddressing::Relative ? "Relative" : "Absolute");
}

fmt::format_context::iterator fmt::formatter<trelm::LoweredExchangeGroup>::format(
    const trelm::LoweredExchangeGroup& group, fmt::format_context& context) const {
  return debug_struct(context.out(), "LoweredExchangeGroup")
      .field("source_tile", group.source_tile)
      .field("destination_tiles", group.destination_tiles)
      .field("tensor", group.tensor)
      .field("bytes", group.bytes)
      .field("addressing", group.addressing)
      .field("sender", group.sender)
      .field("receivers", group.receivers)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::LoweredExchangeEpoch>::format(
    const trelm::LoweredExchangeEpoch& epoch, fmt::format_context& context) const {
  return debug_struct(context.out(), "LoweredExchangeEpoch")
      .field("groups", epoch.groups)
      .field("tile_rows", epoch.tile_rows)
      .field("cost", epoch.cost)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::LoweredExchangePhase>::format(
    const trelm::LoweredExchangePhase& phase, fmt::format_context& context) const {
  return debug_struct(context.out(), "LoweredExchangePhase")
      .field("phase", phase.phase)
      .field("epochs", phase.epochs)
      .field("cost", phase.cost)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::LoweredComputeCommand>::format(
    const trelm::LoweredComputeCommand& command, fmt::format_context& context) const {
  return debug_struct(context.out(), "LoweredComputeCommand")
      .field("op", command.op)
      .field("phase", command.phase)
      .field("phase_tile_command_index", command.phase_tile_command_index)
      .field("command", command.command)
      .field("output_address", command.output_address)
      .field("input_addresses", std::span<const std::uint32_t>(command.input_addresses))
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::LoweredTileStep>::format(const trelm::LoweredTileStep& step,
                                                                            fmt::format_context& context) const {
  // The step is tested as Exchange, then as Compute; whatever remains is taken to be IdleCompute,
  // the third alternative of the variant, and is dereferenced without a further check.
  if (const auto* exchange = step.as_exchange()) {
    return debug_struct(context.out(), "Exchange")
        .field("phase", exchange->phase)
        .field("epoch", exchange->epoch)
        .field("row", exchange->row)
        .finish();
  }
  if (const auto* compute = step.as_compute()) {
    // A compute step prints as Compute(...) around the debug form of its lowered command, rather
    // than as a struct of its own.
    return fmt::format_to(context.out(), "Compute({:?})", compute->command);
  }
  const auto* idle = step.as_idle_compute();
  return debug_struct(context.out(), "IdleCompute").field("op", idle->op).field("phase", idle->phase).finish();
}

fmt::format_context::iterator fmt::formatter<trelm::LoweredTileProgram>::format(
    const trelm::LoweredTileProgram& program, fmt::format_context& context) const {
  return debug_struct(context.out(), "LoweredTileProgram")
      .field("tile", program.tile)
      .field("steps", program.steps)
      .finish();
}
