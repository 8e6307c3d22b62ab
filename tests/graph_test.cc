// The tensor graph: builders, their failures and validation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/graph.h"
#include "support/defect.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using Shape = std::vector<std::uint64_t>;

using testing::error_text;

// Tensors 0..5 of the builder cases.
struct Operands {
  // Each Operands builds its own Graph and registers six tensors in declaration order, so a
  // through column get identifiers 0..5. The first builder call on it therefore yields tensor 6
  // and op 0, and the builder cases below rely on that numbering.
  Graph graph;
  TensorId a = graph.input("a", {2, 3});
  TensorId b = graph.weight("b", {3, 4});
  TensorId c = graph.weight("c", {4, 5});
  TensorId cube = graph.input("cube", {2, 3, 4});
  TensorId vector = graph.input("vector", {4});
  TensorId column = graph.input("column", {4, 1});
};

TEST(Graph, BuilderCases) {
  struct Case {
    std::string label;
    std::function<Result<TensorId>(Operands&)> build;
    std::optional<Shape> shape;  // the output's shape on success
    std::string error;           // the display text on failure
  };
  // Identifier 6 equals the tensor count of a fresh Operands, the first identifier no tensor holds
  // yet, so every case that passes it expects "unknown input".
  const TensorId missing{6};
  // The cases also show what builders leave unchecked. layer_norm accepts an epsilon of -1, and op
  // accepts a reshape to 7 elements from a 2x3 input. An unknown transpose operand is reported
  // even though its one-axis permutation would also be refused.
  const Case cases[] = {
      {"matmul", [](Operands& o) { return o.graph.matmul("mm", o.a, o.b); }, Shape{2, 4}, ""},
      {"matmul inner mismatch", [](Operands& o) { return o.graph.matmul("mm", o.a, o.c); }, std::nullopt,
       "invalid graph: mm: incompatible matmul [2, 3] x [4, 5]"},
      {"matmul rank 3", [](Operands& o) { return o.graph.matmul("mm", o.cube, o.b); }, std::nullopt,
       "invalid graph: mm: incompatible matmul [2, 3, 4] x [3, 4]"},
      {"matmul unknown operand", [&](Operands& o) { return o.graph.matmul("mm", o.a, missing); }, std::nullopt,
       "invalid graph: mm: unknown input"},
      {"transpose", [](Operands& o) { return o.graph.transpose("t", o.a, {1, 0}); }, Shape{3, 2}, ""},
      {"transpose rank 3", [](Operands& o) { return o.graph.transpose("t", o.cube, {2, 0, 1}); }, Shape{4, 2, 3}, ""},
      {"transpose repeated axis", [](Operands& o) { return o.graph.transpose("t", o.a, {0, 0}); }, std::nullopt,
       "invalid graph: t: invalid transpose permutation"},
      {"transpose axis out of range", [](Operands& o) { return o.graph.transpose("t", o.a, {0, 2}); }, std::nullopt,
       "invalid graph: t: invalid transpose permutation"},
      {"transpose short permutation", [](Operands& o) { return o.graph.transpose("t", o.a, {0}); }, std::nullopt,
       "invalid graph: t: invalid transpose permutation"},
      {"transpose unknown operand", [&](Operands& o) { return o.graph.transpose("t", missing, {0}); }, std::nullopt,
       "invalid graph: t: unknown input"},
      {"softmax last axis", [](Operands& o) { return o.graph.softmax("s", o.a, 1); }, Shape{2, 3}, ""},
      {"softmax axis equal to rank", [](Operands& o) { return o.graph.softmax("s", o.a, 2); }, std::nullopt,
       "invalid graph: s: softmax axis out of range"},
      {"add", [](Operands& o) { return o.graph.add("sum", o.vector, o.vector); }, Shape{4}, ""},
      {"add [4] and [4, 1]", [](Operands& o) { return o.graph.add("sum", o.vector, o.column); }, std::nullopt,
       "invalid graph: sum: binary shapes differ"},
      {"mul", [](Operands& o) { return o.graph.binary("product", OpKind::mul(), o.a, o.a); }, Shape{2, 3}, ""},
      {"add unknown operand", [&](Operands& o) { return o.graph.add("sum", missing, o.a); }, std::nullopt,
       "invalid graph: sum: unknown input"},
      {"layer norm", [](Operands& o) { return o.graph.layer_norm("ln", o.cube, -1.0F); }, Shape{2, 3, 4}, ""},
      {"layer norm unknown operand", [&](Operands& o) { return o.graph.layer_norm("ln", missing, 1e-5F); },
       std::nullopt, "invalid graph: ln: unknown input"},
      {"gelu", [](Operands& o) { return o.graph.gelu("g", o.column); }, Shape{4, 1}, ""},
      {"gelu unknown operand", [&](Operands& o) { return o.graph.gelu("g", missing); }, std::nullopt,
       "invalid graph: g: unknown input"},
      {"reshape without element check", [](Operands& o) { return o.graph.op("r", OpKind::reshape({7}), {o.a}, {7}); },
       Shape{7}, ""},
      {"op with input equal to the tensor count",
       [&](Operands& o) { return o.graph.op("r", OpKind::gelu(), {o.a, missing}, {2, 3}); }, std::nullopt,
       "invalid graph: r: unknown input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Operands operands;
    // The copy is taken before the call so a failing builder can be shown to leave the graph
    // exactly as it was, with no tensor or op added.
    const Graph before = operands.graph;
    const Result<TensorId> result = c.build(operands);
    const Graph& graph = operands.graph;
    if (!c.shape) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_text(result.error()), c.error);
      EXPECT_EQ(graph, before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    // A successful builder appends exactly one tensor and one op: six tensors become seven, and
    // the op list grows from empty to one.
    ASSERT_EQ(graph.tensors.size(), before.tensors.size() + 1);
    ASSERT_EQ(graph.ops.size(), 1U);
    const Tensor& output = graph.tensors.back();
    const Op& op = graph.ops.back();
    EXPECT_EQ(*result, TensorId{6});
    EXPECT_EQ(output.id, TensorId{6});
    EXPECT_EQ(output.shape, *c.shape);
    EXPECT_EQ(output.kind, TensorKind::Intermediate);
    // The output records op 0 as its producer and shares the op's name; validate later relies on
    // that pairing, as the "output not produced by the op" case shows.
    EXPECT_EQ(output.producer, std::optional<OpId>(OpId{0}));
    EXPECT_EQ(output.name, op.name);
    EXPECT_EQ(op.id, OpId{0});
    EXPECT_EQ(op.output, TensorId{6});
  }
}

// Two builders in a row number their results consecutively: the transpose becomes op 1 with output
// tensor 7, after the matmul's op 0 and tensor 6.
TEST(Graph, BuildersRecordOperandsAndKinds) {
  Operands o;
  ASSERT_TRUE(o.graph.matmul("mm", o.a, o.b).has_value());
  ASSERT_TRUE(o.graph.transpose("t", o.a, {1, 0}).has_value());
  EXPECT_EQ(o.graph.ops[0].kind, OpKind::matmul());
  EXPECT_EQ(o.graph.ops[0].inputs, (std::vector<TensorId>{o.a, o.b}));
  EXPECT_EQ(o.graph.ops[1].kind, OpKind::transpose({1, 0}));
  EXPECT_EQ(o.graph.ops[1].id, OpId{1});
  EXPECT_EQ(o.graph.ops[1].output, TensorId{7});
  // The debug format of an op kind spells out its variant and permutation.
  EXPECT_EQ(fmt::format("{:?}", o.graph.ops[1].kind), "Transpose { permutation: [1, 0] }");
}

TEST(Graph, MarkOutput) {
  Operands o;
  // Marking tensor 0 twice appends it twice: outputs keeps duplicates, the tensor's kind becomes
  // Output, and the graph still validates.
  o.graph.mark_output(o.a);
  o.graph.mark_output(o.a);
  EXPECT_EQ(o.graph.outputs, (std::vector<TensorId>{o.a, o.a}));
  EXPECT_EQ(o.graph.tensors[0].kind, TensorKind::Output);
  EXPECT_TRUE(o.graph.validate().has_value());

  // An identifier the graph does not hold is the caller's defect, not a write out of bounds.
  const Graph before = o.graph;
  // Tensor 6 does not exist in this six-tensor graph, so the call throws Defect and the graph
  // stays equal to the copy.
  EXPECT_THROW(o.graph.mark_output(TensorId{6}), Defect);
  EXPECT_EQ(o.graph, before);
}

TEST(Graph, ValidateReportsTheFirstViolation) {
  struct Case {
    std::string label;
    std::function<void(Graph&)> change;
    std::string error;  // empty: valid
  };
  // Each change is applied to a small valid graph: input x is tensor 0, gelu op y produces tensor
  // 1, and tensor 1 is marked as output. Errors name tensor x or op y. The last case breaks op 0's
  // identifier and also adds a zero-dimension tensor, yet the tensor is reported, so tensors are
  // checked before ops.
  const Case cases[] = {
      {"valid", [](Graph&) {}, ""},
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "invalid graph: graph has no outputs"},
      {"empty graph", [](Graph& g) { g = Graph{}; }, "invalid graph: graph has no outputs"},
      {"empty shape", [](Graph& g) { g.input("scalar", {}); }, "invalid graph: invalid tensor scalar"},
      {"zero dimension", [](Graph& g) { g.input("hollow", {0, 4}); }, "invalid graph: invalid tensor hollow"},
      // 2^61 * 2 elements of 4 bytes are 2^65 bytes: caller input, reported rather than a defect.
      {"byte count overflows", [](Graph& g) { g.input("huge", {std::uint64_t{1} << 61, 2}); },
       "invalid graph: invalid tensor huge"},
      {"tensor id out of place", [](Graph& g) { g.tensors[0].id = TensorId{5}; }, "invalid graph: invalid tensor x"},
      {"op id out of place", [](Graph& g) { g.ops[0].id = OpId{1}; }, "invalid graph: invalid op y"},
      {"op input unknown", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{2}); }, "invalid graph: invalid op y"},
      {"op output unknown", [](Graph& g) { g.ops[0].output = TensorId{2}; }, "invalid graph: invalid op y"},
      {"output not produced by the op", [](Graph& g) { g.tensors[1].producer.reset(); },
       "invalid graph: invalid op y"},
      {"tensor checked before ops", [](Graph& g) { g.ops[0].id = OpId{1}; g.input("hollow", {0}); },
       "invalid graph: invalid tensor hollow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId x = graph.input("x", {2, 2});
    const TensorId y = *graph.gelu("y", x);
    graph.mark_output(y);
    // The change runs after mark_output, so every case starts from a graph that was built soundly
    // and then broken in one place.
    c.change(graph);
    const Result<void> result = graph.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << error_text(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_text(result.error()), c.error);
    }
  }
}

// elements multiplies the shape's dimensions. 2^32 x 2^32 = 2^64 does not fit in 64 bits and
// throws Defect, since input does not reject the shape. An empty shape is the empty product 1, and
// {2, 3, 4} gives 24.
TEST(Graph, ElementsOfAnUnvalidatedOverflowingShapeIsADefect) {
  Graph graph;
  graph.input("huge", {std::uint64_t{1} << 32, std::uint64_t{1} << 32});
  EXPECT_THROW(graph.tensors[0].elements(), Defect);
  Tensor tensor = graph.tensors[0];
  tensor.shape = {};
  EXPECT_EQ(tensor.elements(), 1U);
  tensor.shape = {2, 3, 4};
  EXPECT_EQ(tensor.elements(), 24U);
}

}  // namespace
}  // namespace trelm
