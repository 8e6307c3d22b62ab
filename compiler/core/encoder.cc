// Built with -ffp-contract=off and never with fast-math: the reference must
// round every product and sum separately, in order, on every machine.
#include "compiler/core/encoder.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {

namespace {

// 1e-5 in single precision.
const float LAYER_NORM_EPSILON = std::bit_cast<float>(std::uint32_t{0x3727C5AC});
// The single-precision value nearest √(2/π).
const float GELU_SCALE = std::bit_cast<float>(std::uint32_t{0x3F4C422A});
// 0.044715
const float GELU_CUBIC = std::bit_cast<float>(std::uint32_t{0x3D372713});

// Sizes come from the configuration, so each product is checked; an overflow is an assertion
// failure, not an error result.
std::uint64_t product(std::uint64_t a, std::uint64_t b) {
  const std::optional<std::uint64_t> result = checked_mul(a, b);
  TRELM_ASSERT(result.has_value(), "size product {} x {} overflows", a, b);
  return *result;
}

// Element i of weight `number` is ((17 · i + 31 · number) mod 101) - 50, a value from -50 to 50,
// divided by √(50 · rows). For example, number 1, element 0, with 8 rows gives (31 - 50) / √400 =
// -0.95.
std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t number) {
  const std::uint64_t count = product(rows, columns);
  const float scale = std::sqrt(50.0F * static_cast<float>(rows));
  const std::uint64_t offset = product(31, number);
  std::vector<float> matrix;
  matrix.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::optional<std::uint64_t> mixed = checked_add(product(17, i), offset);
    TRELM_ASSERT(mixed.has_value(), "weight formula overflows at element {}", i);
    // The remainder lies in 0 to 100, so subtracting 50 after the signed cast cannot underflow.
    const std::int64_t value = static_cast<std::int64_t>(*mixed % 101) - 50;
    matrix.push_back(static_cast<float>(value) / scale);
  }
  return matrix;
}

void expect_size(const std::vector<float>& matrix, std::uint64_t rows, std::uint64_t columns, const char* name) {
  TRELM_ASSERT(matrix.size() == product(rows, columns), "weight {} has {} values, expected {} x {}", name,
               matrix.size(), rows, columns);
}

// Unequal lengths are an assertion failure rather than an error result; the sum has the length of
// `left`.
std::vector<float> add_elementwise(std::span<const float> left, std::span<const float> right) {
  TRELM_ASSERT(left.size() == right.size(), "adding {} values to {}", right.size(), left.size());
  std::vector<float> sum(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    sum[i] = left[i] + right[i];
  }
  return sum;
}

}  // namespace

// Sequence, hidden and heads must be nonzero and heads must divide hidden; any other shape is
// rejected before a tensor is built.
Result<Graph> encoder_graph(const EncoderConfig& config) {
  if (config.hidden == 0 || config.sequence == 0 || config.heads == 0 || config.hidden % config.heads != 0) {
    return graph_error("invalid encoder dimensions");
  }
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;

  Graph graph;
  const TensorId input = graph.input("input", {s, h});
  const TensorId wq = graph.weight("wq", {h, h});
  const TensorId wk = graph.weight("wk", {h, h});
  const TensorId wv = graph.weight("wv", {h, h});
  const TensorId wo = graph.weight("wo", {h, h});
  const TensorId w1 = graph.weight("w1", {h, f});
  const TensorId w2 = graph.weight("w2", {f, h});

  // A builder error passes on unchanged; none arises for dimensions that passed the test above.
  TRELM_TRY_ASSIGN(const TensorId norm1, graph.layer_norm("norm1", input, LAYER_NORM_EPSILON));
  TRELM_TRY_ASSIGN(const TensorId q, graph.matmul("q", norm1, wq));
  TRELM_TRY_ASSIGN(const TensorId k, graph.matmul("k", norm1, wk));
  TRELM_TRY_ASSIGN(const TensorId v, graph.matmul("v", norm1, wv));
  // K is s × h, so its transpose is h × s, and q times it gives the s × s score matrix.
  TRELM_TRY_ASSIGN(const TensorId k_transpose, graph.transpose("k_transpose", k, {1, 0}));
  TRELM_TRY_ASSIGN(const TensorId scores, graph.matmul("attention_scores", q, k_transpose));
  // The softmax runs along axis 1, across each row of scores.
  TRELM_TRY_ASSIGN(const TensorId softmax, graph.softmax("attention_softmax", scores, 1));
  TRELM_TRY_ASSIGN(const TensorId context, graph.matmul("attention_context", softmax, v));
  TRELM_TRY_ASSIGN(const TensorId projection, graph.matmul("attention_projection", context, wo));
  // The residual adds the unnormalised input, and the second residual below adds this residual;
  // encoder_reference follows the same order.
  TRELM_TRY_ASSIGN(const TensorId residual, graph.add("attention_residual", input, projection));
  TRELM_TRY_ASSIGN(const TensorId norm2, graph.layer_norm("norm2", residual, LAYER_NORM_EPSILON));
  TRELM_TRY_ASSIGN(const TensorId up, graph.matmul("ffn_up", norm2, w1));
  TRELM_TRY_ASSIGN(const TensorId activated, graph.gelu("ffn_gelu", up));
  TRELM_TRY_ASSIGN(const TensorId down, graph.matmul("ffn_down", activated, w2));
  TRELM_TRY_ASSIGN(const TensorId output, graph.add("ffn_residual", residual, down));
  graph.mark_output(output);
  return graph;
}

// Each weight gets its own number from 1 to 6, so the offset 31 · number makes the six matrices
// differ.
EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  return EncoderWeights{
      deterministic_matrix(h, h, 1), deterministic_matrix(h, h, 2), deterministic_matrix(h, h, 3),
      deterministic_matrix(h, h, 4), deterministic_matrix(h, f, 5), deterministic_matrix(f, h, 6),
  };
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  // A wrong input length is returned as a graph error, while bad dimensions and weight sizes fail
  // assertions.
  if (input.size() != product(s, h)) {
    return graph_error("encoder input size mismatch");
  }
  TRELM_ASSERT(s != 0 && h != 0 && config.heads != 0 && h % config.heads == 0,
               "encoder reference of invalid dimensions {:?}", config);
  expect_size(weights.wq, h, h, "wq");
  expect_size(weights.wk, h, h, "wk");
  expect_size(weights.wv, h, h, "wv");
  expect_size(weights.wo, h, h, "wo");
  expect_size(weights.w1, h, f, "w1");
  expect_size(weights.w2, f, h, "w2");

  const std::vector<float> norm1 = layer_norm(input, s, h, LAYER_NORM_EPSILON);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);

  // Each head owns d = h / heads consecutive columns of q, k and v: with h = 8 and 2 heads, d is 4
  // and head 1 uses columns 4 to 7.
  const std::uint64_t d = h / config.heads;
  const float score_scale = std::sqrt(static_cast<float>(d));
  std::vector<float> context(s * h, 0.0F);
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    const std::uint64_t column = head * d;
    std::vector<float> scores(product(s, s), 0.0F);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t c = 0; c < s; ++c) {
        float sum = 0.0F;
        for (std::uint64_t j = 0; j < d; ++j) {
          sum += q[r * h + column + j] * k[c * h + column + j];
        }
        // The dot product over the head's d columns is divided by √d before the softmax.
        scores[r * s + c] = sum / score_scale;
      }
    }
    // The softmax runs in place across each row of s scores.
    softmax_rows(scores, s, s);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t j = 0; j < d; ++j) {
        float sum = 0.0F;
        for (std::uint64_t c = 0; c < s; ++c) {
          sum += scores[r * s + c] * v[c * h + column + j];
        }
        // Each head writes only its own d columns of context, so once every head has run, every
        // element has been written exactly once.
        context[r * h + column + j] = sum;
      }
    }
  }

  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  const std::vector<float> residual = add_elementwise(input, projected);
  const std::vector<float> norm2 = layer_norm(residual, s, h, LAYER_NORM_EPSILON);
  std::vector<float> hidden = matmul(norm2, weights.w1, s, h, f);
  for (float& value : hidden) {
    value = gelu(value);
  }
  const std::vector<float> down = matmul(hidden, weights.w2, s, f, h);
  return add_elementwise(residual, down);
}

// Both operands are row-major, left rows × inner and right inner × columns; each output element
// sums its products in ascending k into one float, so the rounding order is fixed. Longer spans
// are accepted, and only their leading values are read.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::uint64_t rows,
                          std::uint64_t inner, std::uint64_t columns) {
  TRELM_ASSERT(left.size() >= product(rows, inner) && right.size() >= product(inner, columns),
               "matmul of {} x {} by {} x {} on {} and {} values", rows, inner, inner, columns, left.size(),
               right.size());
  std::vector<float> output(product(rows, columns), 0.0F);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      float sum = 0.0F;
      for (std::uint64_t k = 0; k < inner; ++k) {
        sum += left[r * inner + k] * right[k * columns + c];
      }
      output[r * columns + c] = sum;
    }
  }
  return output;
}

std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon) {
  TRELM_ASSERT(input.size() >= product(rows, columns), "layer_norm of {} x {} on {} values", rows, columns,
               input.size());
  // The output is sized to the whole input, so any values past rows × columns stay 0.
  std::vector<float> output(input.size(), 0.0F);
  const float count = static_cast<float>(columns);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::span<const float> row = input.subspan(r * columns, columns);
    float sum = 0.0F;
    for (const float x : row) {
      sum += x;
    }
    // Computes the mean first, then the variance in a second pass over deviations from that mean,
    // dividing by the column count in both.
    const float mean = sum / count;
    float squares = 0.0F;
    for (const float x : row) {
      const float deviation = x - mean;
      squares += deviation * deviation;
    }
    const float variance = squares / count;
    // Adding epsilon before the square root keeps a constant row finite: its variance is 0, so its
    // scale is 1 / √epsilon and its outputs are all 0.
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::uint64_t c = 0; c < columns; ++c) {
      output[r * columns + c] = (row[c] - mean) * scale;
    }
  }
  return output;
}

void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
  TRELM_ASSERT(values.size() >= product(rows, columns), "softmax of {} x {} on {} values", rows, columns,
               values.size());
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::span<float> row = values.subspan(r * columns, columns);
    // Subtracting the row maximum keeps every exp argument at or below 0, so no term overflows;
    // the largest term is exactly 1, which makes the total at least 1.
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float value : row) {
      if (value > maximum) {
        maximum = value;
      }
    }
    float total = 0.0F;
    for (float& value : row) {
      value = std::exp(value - maximum);
      total += value;
    }
    for (float& value : row) {
      value /= total;
    }
  }
}

// The tanh form of GELU, 0.5x · (1 + tanh(√(2/π) · (x + 0.044715x³))); for example, x = 0 gives 0.
float gelu(float x) {
  const float cube = x * x * x;
  return (0.5F * x) * (1.0F + std::tanh(GELU_SCALE * (x + GELU_CUBIC * cube)));
}

}  // namespace trelm

// Writes the four dimensions as a named debug struct, the form that the reference's dimension
// assertion prints.
fmt::format_context::iterator fmt::formatter<trelm::EncoderConfig>::format(const trelm::EncoderConfig& config,
                                                                           fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "EncoderConfig")
      .field("sequence", config.sequence)
      .field("hidden", config.hidden)
      .field("heads", config.heads)
      .field("feed_forward", config.feed_forward)
      .finish();
}
