/*
 * Equality and fmt output for the resident placement types. Each enum prints as the name of its
 * value, and each record prints through debug_struct as its type name with one field per member,
 * in declaration order. Nested records reuse each other's formatters: a decision prints its key
 * through the key's formatter, and a key prints its data type through the data type's formatter.
 */
#include "compiler/memory/resident_placement.h"

#include <string_view>

#include <fmt/format.h>

#include "support/shared_value.h"

namespace trelm {

bool ResidentPlacementDecision::operator==(const ResidentPlacementDecision& other) const {
  // Key and rotation compare by value. A defaulted == would compare the shared_ptr by address, so
  // the byte lists go through shared_values_equal instead.
  return key == other.key && rotation == other.rotation &&
         shared_values_equal(resident_bytes, other.resident_bytes);
}

}  // namespace trelm

namespace {

std::string_view name_of(trelm::GemmPlacementType type) {
  // The switch has no default label, so a value outside the four enumerators reaches the "?"
  // return after it.
  switch (type) {
    case trelm::GemmPlacementType::F16:
      return "F16";
    case trelm::GemmPlacementType::F16F8Weights:
      return "F16F8Weights";
    case trelm::GemmPlacementType::F8F143:
      return "F8F143";
    case trelm::GemmPlacementType::F32:
      return "F32";
  }
  return "?";
}

}  // namespace

fmt::format_context::iterator fmt::formatter<trelm::GemmPlacementType>::format(trelm::GemmPlacementType type,
                                                                              fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", name_of(type));
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentPlacementKey>::format(
    const trelm::ResidentPlacementKey& key, fmt::format_context& context) const {
  // Fields follow the member order of ResidentPlacementKey, so a new member must be added here to
  // appear in messages.
  return trelm::debug_struct(context.out(), "ResidentPlacementKey")
      .field("rows", key.rows)
      .field("inner_dimension", key.inner_dimension)
      .field("columns", key.columns)
      .field("block_dimension", key.block_dimension)
      .field("inner_block_dimension", key.inner_block_dimension)
      .field("row_block_dimension", key.row_block_dimension)
      .field("tile_count", key.tile_count)
      .field("data_base", key.data_base)
      .field("data_limit", key.data_limit)
      .field("data_type", key.data_type)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentPlacementDecision>::format(
    const trelm::ResidentPlacementDecision& decision, fmt::format_context& context) const {
  // The key is nested through the ResidentPlacementKey formatter, and rotation prints as the
  // stored 16-bit number.
  return trelm::debug_struct(context.out(), "ResidentPlacementDecision")
      .field("key", decision.key)
      .field("rotation", decision.rotation)
      .field("resident_bytes", decision.resident_bytes)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentOwnerKind>::format(trelm::ResidentOwnerKind,
                                                                              fmt::format_context& context) const {
  // The argument is ignored because the kind has one enumerator; adding a kind means printing by
  // value here.
  return fmt::format_to(context.out(), "AffineLayerNorm");
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentOwnerKey>::format(const trelm::ResidentOwnerKey& key,
                                                                             fmt::format_context& context) const {
  // Prints the kind through the formatter above, and bytes as the per-instance count.
  return trelm::debug_struct(context.out(), "ResidentOwnerKey").field("kind", key.kind).field("bytes", key.bytes).finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentOwnerDecision>::format(
    const trelm::ResidentOwnerDecision& decision, fmt::format_context& context) const {
  // tile is the owner tile as stored, without any instance offset.
  return trelm::debug_struct(context.out(), "ResidentOwnerDecision")
      .field("key", decision.key)
      .field("tile", decision.tile)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentPlacementMode>::format(
    trelm::ResidentPlacementMode mode, fmt::format_context& context) const {
  // Any value other than Record prints as Replay.
  return fmt::format_to(context.out(), "{}", mode == trelm::ResidentPlacementMode::Record ? "Record" : "Replay");
}

fmt::format_context::iterator fmt::formatter<trelm::ResidentTileAssignment>::format(
    trelm::ResidentTileAssignment assignment, fmt::format_context& context) const {
  // Any value other than Balanced prints as Fixed.
  return fmt::format_to(context.out(), "{}",
                        assignment == trelm::ResidentTileAssignment::Balanced ? "Balanced" : "Fixed");
}
