/*
 * Checks each field against its bit width before packing the argument words of the reblock
 * kernels, so an out-of-range value becomes a graph error rather than a word whose bits spill into
 * the next field.
 */
#include "compiler/gemm/reblock_packing.h"

namespace trelm {
namespace {

// Row counts and offsets travel in ten-bit fields.
constexpr std::uint32_t REBLOCK_FIELD_LIMIT = 1024;

// The quantising reblock reads its input scale as a signed six-bit field.
constexpr std::int8_t REBLOCK_SCALE_MIN = -32;
constexpr std::int8_t REBLOCK_SCALE_MAX = 31;

}  // namespace

Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  if (first >= REBLOCK_FIELD_LIMIT || second >= REBLOCK_FIELD_LIMIT) {
    return graph_error("row reblocking supports per-shard dimensions and offsets below {}", REBLOCK_FIELD_LIMIT);
  }
  // For example, first 5 and second 3 give 5 | (3 << 10) = 3077.
  return std::uint32_t{first} | (std::uint32_t{second} << 10U);
}

Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale) {
  if (copy_rows >= REBLOCK_FIELD_LIMIT) {
    return graph_error("row reblocking supports copy counts below {}", REBLOCK_FIELD_LIMIT);
  }
  // With 64 columns the count field holds 64 / 16 = 4 without a scale and 64 / 32 = 2 with one.
  const std::uint32_t column_group = input_scale ? 32 : 16;
  if (columns == 0 || columns % column_group != 0) {
    return graph_error("A16 reblocking requires columns divisible by {}", column_group);
  }
  if (input_scale && (*input_scale < REBLOCK_SCALE_MIN || *input_scale > REBLOCK_SCALE_MAX)) {
    return graph_error("A16 reblocking input scale {} is outside the kernel's signed six-bit range",
                       int{*input_scale});
  }
  // The uint8 cast and mask keep the low six two's-complement bits: -1 packs as 0x3F and -32 as
  // 0x20.
  const std::uint32_t scale_bits = input_scale ? std::uint32_t{static_cast<std::uint8_t>(*input_scale)} & 0x3FU : 0U;
  return std::uint32_t{copy_rows} | (scale_bits << 10U) | ((columns / column_group) << 16U);
}

}  // namespace trelm
