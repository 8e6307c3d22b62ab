/*
 * Gives compute phases their value equality and the schedule types their fmt debug printing.
 * Compute equality compares commands by the values they share rather than by pointer. Each
 * formatter writes a named-struct form and nests the formatters of its fields, so a schedule
 * prints its phases, which print their transfers or commands.
 */
#include "compiler/core/schedule.h"

#include <algorithm>

#include "support/debug_format.h"
#include "support/shared_value.h"

namespace trelm {

bool Phase::Compute::operator==(const Compute& other) const {
  // The op must match, and both command lists must have the same length with pairwise-equal
  // values, so two phases holding separate copies of one command compare equal.
  return op == other.op && std::ranges::equal(commands, other.commands, [](const auto& left, const auto& right) {
           return shared_values_equal(left, right);
         });
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::StagingAddress>::format(trelm::StagingAddress address,
                                                                            fmt::format_context& context) const {
  // The sentinel never reaches the output: a missing address prints None, a present one its
  // decimal value, such as Some(327680).
  return address ? fmt::format_to(context.out(), "Some({})", *address) : fmt::format_to(context.out(), "None");
}

fmt::format_context::iterator fmt::formatter<trelm::Transfer>::format(const trelm::Transfer& transfer,
                                                                      fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "Transfer")
      .field("source_tile", transfer.source_tile)
      .field("destination_tile", transfer.destination_tile)
      .field("tensor", transfer.tensor)
      .field("bytes", transfer.bytes)
      .field("staging_address", transfer.staging_address)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::Phase>::format(const trelm::Phase& phase,
                                                                   fmt::format_context& context) const {
  // A phase holds exactly one alternative, so when it is not a compute phase, as_exchange is
  // non-null below.
  if (const auto* compute = phase.as_compute()) {
    return trelm::debug_struct(context.out(), "Compute")
        .field("op", compute->op)
        .field("commands", compute->commands)
        .finish();
  }
  return trelm::debug_struct(context.out(), "Exchange").field("transfers", phase.as_exchange()->transfers).finish();
}

fmt::format_context::iterator fmt::formatter<trelm::PhaseRange>::format(const trelm::PhaseRange& range,
                                                                        fmt::format_context& context) const {
  // Half-open, so 2..4 covers phases 2 and 3.
  return fmt::format_to(context.out(), "{}..{}", range.start, range.end);
}

fmt::format_context::iterator fmt::formatter<trelm::Schedule>::format(const trelm::Schedule& schedule,
                                                                      fmt::format_context& context) const {
  // peak_sram is a std::map and so prints in tile order.
  return trelm::debug_struct(context.out(), "Schedule")
      .field("layouts", schedule.layouts)
      .field("phases", schedule.phases)
      .field("allocations", schedule.allocations)
      .field("tile_count", schedule.tile_count)
      .field("peak_sram", schedule.peak_sram)
      .finish();
}
