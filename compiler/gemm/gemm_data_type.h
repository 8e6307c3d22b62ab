// The element types of one blocked matrix multiply C = A x B.
//
// Every multiply planner and the MLP carry a GemmDataType in their
// configuration; its properties give the byte widths from which blocks,
// exchange slots and scratch are sized, the scales of the two FP8 variants and
// the name of the multiply kernel for a block.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "support/debug_format.h"

namespace trelm {

struct GemmDataType {
  // FP16 left operand, weights and output.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // FP16 left operand; weights stored as FP8 and expanded to FP16 on the tile with `scale`.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // Native FP8: FP8 left operand and weights, FP16 output; the scales combine into one product scale.
  struct F8F143 {
    std::int8_t input_scale = 0;
    std::int8_t weight_scale = 0;
    bool operator==(const F8F143&) const = default;
  };
  // FP32 left operand, weights and output.
  struct F32 {
    bool operator==(const F32&) const = default;
  };
  using Variant = std::variant<F16, F16F8Weights, F8F143, F32>;

  Variant value = F16{};

  static GemmDataType f16() { return {F16{}}; }
  static GemmDataType f16_f8_weights(std::int8_t scale) { return {F16F8Weights{scale}}; }
  static GemmDataType f8_f143(std::int8_t input_scale, std::int8_t weight_scale) {
    return {F8F143{input_scale, weight_scale}};
  }
  static GemmDataType f32() { return {F32{}}; }

  bool operator==(const GemmDataType&) const = default;

  // Bytes of one element of the left operand, of the weights as stored, and of the output.
  std::uint32_t input_element_bytes() const;
  std::uint32_t weight_element_bytes() const;
  std::uint32_t output_element_bytes() const;
  // The output element size: what the multiply produces and later operators read.
  std::uint32_t element_bytes() const { return output_element_bytes(); }
  // Bytes past the end of the left operand that the multiply kernel may read.
  std::uint32_t left_access_tail_bytes() const;
  bool expands_weights() const { return std::holds_alternative<F16F8Weights>(value); }
  std::optional<std::int8_t> input_scale() const;
  std::int8_t weight_scale() const;
  // The sum of the two FP8 scales, widened so that it cannot overflow; F8F143 only.
  std::optional<std::int16_t> product_scale() const;
  // "gemm_{tag}_{init|accumulate}_{small|large}_rows": the multiply kernel of one output block and inner block.
  std::string_view kernel_operation(bool initialize, bool small_rows) const;
};

}  // namespace trelm

// `F16`, `F16F8Weights { scale: -7 }`, `F8F143 { input_scale: 1, weight_scale: 2 }`, `F32`.
template <>
struct fmt::formatter<trelm::GemmDataType> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::GemmDataType& data_type, fmt::format_context& context) const;
};
