/*
 * Writes allocation kinds and allocations in the debug struct style of `debug_struct`. An
 * Allocation's `kind` field is written by the AllocationKind formatter in this same unit.
 */
#include "compiler/core/allocation.h"

#include "support/debug_format.h"

fmt::format_context::iterator fmt::formatter<trelm::AllocationKind>::format(const trelm::AllocationKind& kind,
                                                                            fmt::format_context& context) const {
  // The alias and staging cases print their single field, and Home is written as its bare name
  // because it carries no data.
  if (const auto* alias = kind.alias()) {
    return trelm::debug_struct(context.out(), "HomeAlias").field("source", alias->source).finish();
  }
  if (const auto* staging = kind.staging()) {
    return trelm::debug_struct(context.out(), "ExchangeStaging").field("phase", staging->phase).finish();
  }
  return fmt::format_to(context.out(), "Home");
}

fmt::format_context::iterator fmt::formatter<trelm::Allocation>::format(const trelm::Allocation& allocation,
                                                                        fmt::format_context& context) const {
  // Fields follow the declaration order of Allocation, and the nested kind uses the formatter
  // above.
  return trelm::debug_struct(context.out(), "Allocation")
      .field("tensor", allocation.tensor)
      .field("tile", allocation.tile)
      .field("address", allocation.address)
      .field("size", allocation.size)
      .field("live_from", allocation.live_from)
      .field("live_until", allocation.live_until)
      .field("kind", allocation.kind)
      .finish();
}
