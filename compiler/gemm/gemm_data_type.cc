/*
 * Maps each GemmDataType alternative to its operand and output element sizes, left access tail,
 * FP8 scales and multiply kernel name, and formats the type for debug output. Every lookup table
 * is indexed by value.index(), so the tables' row order must match the variant's alternative
 * order; reordering one without the other returns another type's values. Scale accessors use
 * get_if, so variants without scales fall back to nullopt or 0.
 */
#include "compiler/gemm/gemm_data_type.h"

#include <array>

#include <fmt/format.h>

namespace trelm {

namespace {

// Per variant, in variant order: F16, F16F8Weights, F8F143, F32.
constexpr std::array<std::uint32_t, 4> INPUT_ELEMENT_BYTES = {2, 2, 1, 4};
// Only F16F8Weights differs from its input size: weights take one byte while inputs stay two.
constexpr std::array<std::uint32_t, 4> WEIGHT_ELEMENT_BYTES = {2, 1, 1, 4};
// F8F143 outputs two bytes per element, so FP8 multiplies write FP16 results.
constexpr std::array<std::uint32_t, 4> OUTPUT_ELEMENT_BYTES = {2, 2, 2, 4};
constexpr std::array<std::uint32_t, 4> LEFT_ACCESS_TAIL_BYTES = {16, 16, 16, 32};

// Indexed by variant, then by (initialize, small_rows) as 2 * !initialize + !small_rows.
constexpr std::array<std::array<std::string_view, 4>, 4> KERNEL_OPERATIONS = {{
    {"gemm_f16_init_small_rows", "gemm_f16_init_large_rows", "gemm_f16_accumulate_small_rows",
     "gemm_f16_accumulate_large_rows"},
    {"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows", "gemm_f16_f8w_accumulate_small_rows",
     "gemm_f16_f8w_accumulate_large_rows"},
    {"gemm_f8_init_small_rows", "gemm_f8_init_large_rows", "gemm_f8_accumulate_small_rows",
     "gemm_f8_accumulate_large_rows"},
    {"gemm_f32_init_small_rows", "gemm_f32_init_large_rows", "gemm_f32_accumulate_small_rows",
     "gemm_f32_accumulate_large_rows"},
}};

}  // namespace

std::uint32_t GemmDataType::input_element_bytes() const { return INPUT_ELEMENT_BYTES[value.index()]; }
std::uint32_t GemmDataType::weight_element_bytes() const { return WEIGHT_ELEMENT_BYTES[value.index()]; }
std::uint32_t GemmDataType::output_element_bytes() const { return OUTPUT_ELEMENT_BYTES[value.index()]; }
std::uint32_t GemmDataType::left_access_tail_bytes() const { return LEFT_ACCESS_TAIL_BYTES[value.index()]; }

std::optional<std::int8_t> GemmDataType::input_scale() const {
  if (const auto* f8 = std::get_if<F8F143>(&value)) {
    return f8->input_scale;
  }
  return std::nullopt;
}

// F16 and F32 give 0 here, which cannot be told apart from a real zero scale.
std::int8_t GemmDataType::weight_scale() const {
  if (const auto* f8_weights = std::get_if<F16F8Weights>(&value)) {
    return f8_weights->scale;
  }
  if (const auto* f8 = std::get_if<F8F143>(&value)) {
    return f8->weight_scale;
  }
  return 0;
}

std::optional<std::int16_t> GemmDataType::product_scale() const {
  if (const auto* f8 = std::get_if<F8F143>(&value)) {
    // Both scales are widened to int16 before adding, so the sum cannot overflow: -6 + -9 = -15,
    // and even -128 + -128 = -256 fits.
    return static_cast<std::int16_t>(std::int16_t{f8->input_scale} + std::int16_t{f8->weight_scale});
  }
  return std::nullopt;
}

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // For example, initialize = false and small_rows = true give form 2, which for F32 picks
  // gemm_f32_accumulate_small_rows.
  const std::size_t form = (initialize ? 0U : 2U) + (small_rows ? 0U : 1U);
  return KERNEL_OPERATIONS[value.index()][form];
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::GemmDataType>::format(const trelm::GemmDataType& data_type,
                                                                         fmt::format_context& context) const {
  using trelm::GemmDataType;
  if (const auto* f8_weights = std::get_if<GemmDataType::F16F8Weights>(&data_type.value)) {
    return trelm::debug_struct(context.out(), "F16F8Weights").field("scale", int{f8_weights->scale}).finish();
  }
  if (const auto* f8 = std::get_if<GemmDataType::F8F143>(&data_type.value)) {
    return trelm::debug_struct(context.out(), "F8F143")
        .field("input_scale", int{f8->input_scale})
        .field("weight_scale", int{f8->weight_scale})
        .finish();
  }
  // After the two tests above only F16 and F32 remain among the four alternatives, so
  // holds_alternative on F16 alone picks the name.
  return fmt::format_to(context.out(), "{}", std::holds_alternative<GemmDataType::F16>(data_type.value) ? "F16" : "F32");
}
