// The transformer encoder layer the system builds itself, and its reference
// evaluation on the host in single precision.
//
// The graph's attention is single-head and unscaled (scores are q × kᵀ over the
// whole hidden width); the reference splits the width into heads and scales
// every score by 1/√(head size). Nothing compares the two: the graph feeds the
// compiler, the reference pins down the arithmetic of the kernels it names.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/graph.h"
#include "support/debug_format_spec.h"

namespace trelm {

struct EncoderConfig {
  std::uint64_t sequence = 32;  // rows (tokens)
  std::uint64_t hidden = 64;    // model width
  std::uint64_t heads = 4;
  std::uint64_t feed_forward = 256;

  bool operator==(const EncoderConfig&) const = default;
};

// A pre-normalisation encoder layer with `ffn_residual` as its only output.
// Fails with "invalid encoder dimensions" for a zero sequence, width or head
// count, or a width that the heads do not divide.
Result<Graph> encoder_graph(const EncoderConfig& config);

// The weight matrices of the reference, row-major.
struct EncoderWeights {
  std::vector<float> wq;  // hidden × hidden
  std::vector<float> wk;  // hidden × hidden
  std::vector<float> wv;  // hidden × hidden
  std::vector<float> wo;  // hidden × hidden
  std::vector<float> w1;  // hidden × feed_forward
  std::vector<float> w2;  // feed_forward × hidden

  bool operator==(const EncoderWeights&) const = default;

  // Weights from a fixed formula: small integers from -50 to 50 spread over
  // each matrix, scaled by 1/√(50 × rows).
  static EncoderWeights deterministic(const EncoderConfig& config);
};

// The encoder layer on the `sequence` × `hidden` input, in single precision
// with every sum taken in ascending order. Fails with "encoder input size
// mismatch" for an input of another length. The configuration must be one that
// `encoder_graph` accepts and the weights must have the sizes `deterministic`
// gives for it; anything else is the caller's defect.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights);

// The rows × columns product of a rows × inner and an inner × columns matrix.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::uint64_t rows,
                          std::uint64_t inner, std::uint64_t columns);

// Every row normalised to mean 0 and variance 1 (no scale or shift).
std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon);

// Replaces every row by its softmax; NaN values never become a row's maximum.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns);

// The tanh approximation of GeLU.
float gelu(float x);

}  // namespace trelm

template <>
struct fmt::formatter<trelm::EncoderConfig> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::EncoderConfig& config, fmt::format_context& context) const;
};
