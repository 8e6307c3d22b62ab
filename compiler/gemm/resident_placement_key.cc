/*
 * Builds a multiply's placement key by copying its shape, blocking, tile count and data window,
 * and reducing its data type to the unscaled placement type chosen by variant index.
 */
#include "compiler/gemm/resident_placement_key.h"

#include <array>
#include <variant>

#include "compiler/gemm/gemm_data_type.h"

namespace trelm {

namespace {

// Per variant of GemmDataType, in variant order: the same type without its scales.
constexpr std::array<GemmPlacementType, 4> PLACEMENT_TYPES = {
    GemmPlacementType::F16, GemmPlacementType::F16F8Weights, GemmPlacementType::F8F143, GemmPlacementType::F32};
// Fails the build if the variant count and the table size diverge, so index() always stays inside
// the table.
static_assert(std::variant_size_v<GemmDataType::Variant> == PLACEMENT_TYPES.size());

}  // namespace

ResidentPlacementKey resident_placement_key(const BlockedGemmConfig& config) {
  return ResidentPlacementKey{
      .rows = config.rows,
      .inner_dimension = config.inner_dimension,
      .columns = config.columns,
      .block_dimension = config.block_dimension,
      .inner_block_dimension = config.inner_block_dimension,
      .row_block_dimension = config.row_block_dimension,
      .tile_count = config.tile_count,
      .data_base = config.data_base,
      .data_limit = config.data_limit,
      .data_type = PLACEMENT_TYPES[config.data_type.value.index()],
  };
}

}  // namespace trelm
