// The encoder graph, its deterministic weights and the reference evaluation
// with its kernels.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/encoder.h"
#include "support/defect.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using Shape = std::vector<std::uint64_t>;

using testing::error_text;

TEST(EncoderGraph, DefaultLayer) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  struct TensorRow {
    const char* name;
    TensorKind kind;
    Shape shape;
  };
  const TensorRow tensors[] = {
      {"input", TensorKind::Input, {32, 64}},
      {"wq", TensorKind::Weight, {64, 64}},
      {"wk", TensorKind::Weight, {64, 64}},
      {"wv", TensorKind::Weight, {64, 64}},
      {"wo", TensorKind::Weight, {64, 64}},
      {"w1", TensorKind::Weight, {64, 256}},
      {"w2", TensorKind::Weight, {256, 64}},
      {"norm1", TensorKind::Intermediate, {32, 64}},
      {"q", TensorKind::Intermediate, {32, 64}},
      {"k", TensorKind::Intermediate, {32, 64}},
      {"v", TensorKind::Intermediate, {32, 64}},
      {"k_transpose", TensorKind::Intermediate, {64, 32}},
      {"attention_scores", TensorKind::Intermediate, {32, 32}},
      {"attention_softmax", TensorKind::Intermediate, {32, 32}},
      {"attention_context", TensorKind::Intermediate, {32, 64}},
      {"attention_projection", TensorKind::Intermediate, {32, 64}},
      {"attention_residual", TensorKind::Intermediate, {32, 64}},
      {"norm2", TensorKind::Intermediate, {32, 64}},
      {"ffn_up", TensorKind::Intermediate, {32, 256}},
      {"ffn_gelu", TensorKind::Intermediate, {32, 256}},
      {"ffn_down", TensorKind::Intermediate, {32, 64}},
      {"ffn_residual", TensorKind::Output, {32, 64}},
  };
  ASSERT_EQ(graph.tensors.size(), std::size(tensors));
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    EXPECT_EQ(graph.tensors[i].name, tensors[i].name);
    EXPECT_EQ(graph.tensors[i].kind, tensors[i].kind) << tensors[i].name;
    EXPECT_EQ(graph.tensors[i].shape, tensors[i].shape) << tensors[i].name;
  }

  // The epsilon is given as an exact bit pattern, and both layer-norm rows below use it, so the
  // comparison with the graph's kinds checks the same float in each.
  const float epsilon = std::bit_cast<float>(std::uint32_t{0x3727C5AC});
  struct OpRow {
    OpKind kind;
    std::vector<std::uint64_t> inputs;
  };
  // Inputs are indices into the tensor table above; for example {7, 1} reads norm1 and wq, and {0,
  // 15} adds the original input to the attention projection for the first residual.
  const OpRow ops[] = {
      {OpKind::layer_norm(epsilon), {0}},
      {OpKind::matmul(), {7, 1}},
      {OpKind::matmul(), {7, 2}},
      {OpKind::matmul(), {7, 3}},
      {OpKind::transpose({1, 0}), {9}},
      {OpKind::matmul(), {8, 11}},
      {OpKind::softmax(1), {12}},
      {OpKind::matmul(), {13, 10}},
      {OpKind::matmul(), {14, 4}},
      {OpKind::add(), {0, 15}},
      {OpKind::layer_norm(epsilon), {16}},
      {OpKind::matmul(), {17, 5}},
      {OpKind::gelu(), {18}},
      {OpKind::matmul(), {19, 6}},
      {OpKind::add(), {16, 20}},
  };
  ASSERT_EQ(graph.ops.size(), std::size(ops));
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    const Op& op = graph.ops[i];
    EXPECT_EQ(op.kind, ops[i].kind) << op.name;
    std::vector<std::uint64_t> inputs;
    for (const TensorId input : op.inputs) {
      inputs.push_back(input.value);
    }
    EXPECT_EQ(inputs, ops[i].inputs) << op.name;
    // The seven inputs and weights fill ids 0 to 6, so op i writes tensor i + 7 and takes that
    // tensor's name.
    EXPECT_EQ(op.output, TensorId{i + 7}) << op.name;
    EXPECT_EQ(op.name, graph.tensors[i + 7].name);
  }
  // The only graph output is id 21, ffn_residual, the last tensor the ops produce.
  EXPECT_EQ(graph.outputs, std::vector<TensorId>{TensorId{21}});
  EXPECT_TRUE(graph.validate().has_value());
}

TEST(EncoderGraph, RejectsDimensionsTheHeadsCannotSplit) {
  // These configs use a head count that does not divide the width (64 / 3), a zero width, a zero
  // sequence length or zero heads; each is rejected before any graph is built.
  const EncoderConfig invalid[] = {
      {32, 64, 3, 256},
      {32, 0, 4, 256},
      {0, 64, 4, 256},
      {32, 64, 0, 256},
  };
  for (const EncoderConfig& config : invalid) {
    const Result<Graph> graph = encoder_graph(config);
    ASSERT_FALSE(graph.has_value()) << fmt::format("{:?}", config);
    EXPECT_EQ(error_text(graph.error()), "invalid graph: invalid encoder dimensions");
  }
  // A zero feed-forward width is left to graph validation.
  const Result<Graph> narrow = encoder_graph({32, 64, 4, 0});
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(error_text(narrow->validate().error()), "invalid graph: invalid tensor w1");
  // Only the reference splits its attention into heads.
  EXPECT_EQ(*encoder_graph({32, 64, 1, 256}), *encoder_graph({32, 64, 4, 256}));
}

TEST(EncoderWeights, FollowTheirFormula) {
  const EncoderConfig config;
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  EXPECT_EQ(weights, EncoderWeights::deterministic(config));
  struct Matrix {
    const std::vector<float>& values;
    std::size_t size;
    float rows;
  };
  for (const Matrix m : {Matrix{weights.wq, 4096, 64}, Matrix{weights.wk, 4096, 64}, Matrix{weights.wv, 4096, 64},
                         Matrix{weights.wo, 4096, 64}, Matrix{weights.w1, 16384, 64}, Matrix{weights.w2, 16384, 256}}) {
    ASSERT_EQ(m.values.size(), m.size);
    // Each weight is an integer in [−50, 50] divided by √(50 × rows), so with 64 rows the bound is
    // 50 / √3200 ≈ 0.884.
    const float bound = 50.0F / std::sqrt(50.0F * m.rows);
    for (const float value : m.values) {
      ASSERT_LE(std::fabs(value), bound);
    }
  }
  // The wq entries are integers over √3200 ≈ 56.57; for example wq[3] = 32 / 56.57 ≈ 0.56569 and
  // wq[1] = −2 / 56.57.
  EXPECT_NEAR(weights.wq[0], -0.33588F, 1e-5F);
  EXPECT_NEAR(weights.wq[1], -0.035355F, 1e-6F);
  EXPECT_NEAR(weights.wq[2], 0.26517F, 1e-5F);
  EXPECT_NEAR(weights.wq[3], 0.56569F, 1e-5F);
  // w2 scales by its own row count, the feed-forward width: (31 × 6 mod 101) − 50 = 35.
  EXPECT_NEAR(weights.w2[0], 35.0F / std::sqrt(12800.0F), 1e-6F);
}

TEST(EncoderReference, RejectsAnInputOfTheWrongLength) {
  const EncoderConfig config{4, 8, 2, 16};
  // A 4 × 8 config needs 4 × 8 = 32 values, so 31 gives a recoverable error rather than a Defect.
  const std::vector<float> input(31, 0.5F);
  const Result<std::vector<float>> output = encoder_reference(config, input, EncoderWeights::deterministic(config));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(error_text(output.error()), "invalid graph: encoder input size mismatch");
}

// Rows that normalise to different values give non-uniform attention, so the
// head split and the 1/√(head size) scaling show in the output (the self-check's
// input normalises every row alike and cannot see them). The expected values
// come from an independent evaluation rounding every step to single precision.
TEST(EncoderReference, SplitsAttentionIntoScaledHeads) {
  std::vector<float> input;
  for (std::uint64_t i = 0; i < 32; ++i) {
    // Gives 32 values in [−0.75, 0.75], enough for a 4 × 8 input whose rows differ.
    input.push_back((static_cast<float>((5 * i * i + 3 * i) % 13) - 6.0F) / 8.0F);
  }
  struct Case {
    std::uint64_t heads;
    float checksum;
    float first;
  };
  // Heads 1, 2 and 4 all divide the width of 8, and each gives a different checksum, which shows
  // that the head count changes the result.
  for (const Case c : {Case{1, 42.830265F, -22.404451F}, Case{2, 4.2495103F, -17.04883F},
                       Case{4, 39.15339F, -12.9647045F}}) {
    const EncoderConfig config{4, 8, c.heads, 16};
    const std::vector<float> output = *encoder_reference(config, input, EncoderWeights::deterministic(config));
    ASSERT_EQ(output.size(), 32u);
    float checksum = 0.0F;
    for (const float value : output) {
      checksum += value;
    }
    EXPECT_NEAR(checksum, c.checksum, 1e-3F) << c.heads << " heads";
    EXPECT_NEAR(output[0], c.first, 1e-4F) << c.heads << " heads";
  }
}

TEST(EncoderReference, ArgumentsTheGraphWouldRejectAreDefects) {
  const EncoderConfig config{4, 8, 2, 16};
  const std::vector<float> input(32, 0.5F);
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  // Unlike a wrong input length, an invalid head count (0, or 3 with a width of 8), a short w2 or
  // weights built for a feed-forward width of 16 but used with 32 throw a Defect.
  EXPECT_THROW((void)encoder_reference({4, 8, 0, 16}, input, weights), Defect);
  EXPECT_THROW((void)encoder_reference({4, 8, 3, 16}, input, weights), Defect);
  EncoderWeights short_w2 = weights;
  short_w2.w2.pop_back();
  EXPECT_THROW((void)encoder_reference(config, input, short_w2), Defect);
  EXPECT_THROW((void)encoder_reference({4, 8, 2, 32}, input, weights), Defect);
}

TEST(ReferenceKernels, MatmulSumsInAscendingOrder) {
  // A 2 × 3 matrix times a 3 × 2 matrix; the first entry is 1·7 + 2·9 + 3·11 = 58.
  const std::vector<float> product =
      matmul(std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{7, 8, 9, 10, 11, 12}, 2, 3, 2);
  EXPECT_EQ(product, (std::vector<float>{58, 64, 139, 154}));
  // 1e8 + 1 rounds back to 1e8 in single precision, so only the ascending order gives 0.
  EXPECT_EQ(matmul(std::vector<float>{1e8F, 1.0F, -1e8F}, std::vector<float>{1, 1, 1}, 1, 3, 1),
            std::vector<float>{0.0F});
  // With dimensions 2, 2, 1 the left operand needs 4 values but has 3, so this throws instead of
  // reading past the end.
  EXPECT_THROW((void)matmul(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3}, 2, 2, 1), Defect);
}

TEST(ReferenceKernels, LayerNormCentresAndScalesEachRow) {
  // The row {1, 2, 3, 4} has mean 2.5 and variance 1.25, so 1 maps to −1.5 / √(1.25 + 1e-5) ≈
  // −1.341635; the constant row centres to all zeros, and epsilon keeps its divisor away from
  // zero.
  const std::vector<float> normalised = layer_norm(std::vector<float>{3, 3, 3, 3, 1, 2, 3, 4}, 2, 4, 1e-5F);
  const float expected[] = {0, 0, 0, 0, -1.341635F, -0.447212F, 0.447212F, 1.341635F};
  ASSERT_EQ(normalised.size(), std::size(expected));
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    EXPECT_NEAR(normalised[i], expected[i], 1e-5F) << i;
  }
}

TEST(ReferenceKernels, SoftmaxSubtractsTheRowMaximum) {
  // The rows are pairs. Without subtracting the maximum, exp(1000) would overflow to infinity; {0,
  // ln 3} gives 1 / (1 + 3) = 0.25 and 3 / 4 = 0.75.
  std::vector<float> values = {2, 2, 2, 2, 1000, 1000, 0, std::log(3.0F)};
  softmax_rows(values, 4, 2);
  const float expected[] = {0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.25F, 0.75F};
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_NEAR(values[i], expected[i], 1e-6F) << i;
  }
  std::vector<float> short_row = {1, 2};
  // One row of width 3 needs 3 values, so a vector of 2 throws.
  EXPECT_THROW(softmax_rows(short_row, 1, 3), Defect);
}

TEST(ReferenceKernels, SoftmaxRowWithANanIsNanAndLeavesOtherRowsAlone) {
  // A NaN never becomes the row's maximum, but it reaches the total and so every value of its row.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows have width 3. The NaN sits first in row 0 and in the middle of row 1, while row 2 is
  // {0, 0, ln 2}, which maps to 1/4, 1/4 and 2/4.
  std::vector<float> values = {nan, 1, 2, 1, nan, 2, 0, 0, std::log(2.0F)};
  softmax_rows(values, 3, 3);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::isnan(values[i])) << i << ": " << values[i];
  }
  EXPECT_NEAR(values[6], 0.25F, 1e-6F);
  EXPECT_NEAR(values[7], 0.25F, 1e-6F);
  EXPECT_NEAR(values[8], 0.5F, 1e-6F);
}

TEST(ReferenceKernels, Gelu) {
  // These values match the tanh approximation of GELU rather than the erf form (0.8413 at 1), and
  // gelu(1) − gelu(−1) = 1 as GELU requires.
  EXPECT_EQ(gelu(0.0F), 0.0F);
  EXPECT_NEAR(gelu(1.0F), 0.841192F, 1e-6F);
  EXPECT_NEAR(gelu(-1.0F), -0.158808F, 1e-6F);
}

}  // namespace
}  // namespace trelm
