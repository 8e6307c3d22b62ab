/*
 * Builds and checks the tensor graph. Each builder looks up its operands, checks their shapes
 * against the operation's rule, derives the output shape and hands off to `Graph::op`, which
 * appends the output tensor and then the operation, so an identifier always equals its position in
 * its list. `validate` walks the tensors, then the ops, then the outputs, and reports the first
 * broken invariant. The fmt formatters at the end print tensors, operations and whole graphs in a
 * struct-like debug form. Overflowing sizes are an error in `checked_bytes` but a defect in
 * `elements`.
 */
#include "compiler/core/graph.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {
namespace {

// True only when every axis below `rank` appears exactly once. For rank 3, {2, 0, 1} passes, {0,
// 0, 1} fails on the repeat caught by the set, {0, 3, 1} fails the bound, and {1, 0} fails on
// length.
bool is_valid_permutation(const std::vector<std::uint64_t>& permutation, std::size_t rank) {
  if (permutation.size() != rank) {
    return false;
  }
  std::set<std::uint64_t> seen;
  for (const std::uint64_t axis : permutation) {
    if (axis >= rank || !seen.insert(axis).second) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Multiplies the dimensions in order, so an empty shape gives 1. `validate` rejects shapes whose
// byte count overflows, and the byte count is this product times 4, so a validated graph never
// reaches the assertion.
std::uint64_t Tensor::elements() const {
  std::uint64_t product = 1;
  for (const std::uint64_t dimension : shape) {
    const auto next = checked_mul(product, dimension);
    TRELM_ASSERT(next.has_value(), "element count of tensor {} overflows: shape {}", name, debug(shape));
    product = *next;
  }
  return product;
}

// Starts from the element size, so shape {2, 3} gives 4 * 2 * 3 = 24 bytes. It returns at the
// first overflowing step, which is why the dereference on the next pass is always of a value.
std::optional<std::uint64_t> Tensor::checked_bytes() const {
  std::optional<std::uint64_t> product = dtype.size();
  for (const std::uint64_t dimension : shape) {
    product = checked_mul(*product, dimension);
    if (!product) {
      return std::nullopt;
    }
  }
  return product;
}

// The identifier is the count before the push, so it equals the new tensor's position. The element
// type is always F32, whatever the kind.
TensorId Graph::tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::f32(), std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input);
}

TensorId Graph::weight(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight);
}

// Overwrites the kind even of an input or weight. Marking the same tensor twice lists it twice in
// `outputs`.
void Graph::mark_output(TensorId id) {
  TRELM_ASSERT(id.value < tensors.size(), "cannot mark {:?} as an output of a graph with {} tensors", id,
               tensors.size());
  tensors[id.value].kind = TensorKind::Output;
  outputs.push_back(id);
}

const Tensor* Graph::find_tensor(TensorId id) const {
  return id.value < tensors.size() ? &tensors[id.value] : nullptr;
}

// Only checks that the inputs exist, and does so before anything is appended, so a failure leaves
// the graph unchanged.
Result<TensorId> Graph::op(std::string name, OpKind kind, const std::vector<TensorId>& inputs,
                           std::vector<std::uint64_t> output_shape) {
  const bool inputs_exist =
      std::ranges::all_of(inputs, [&](TensorId input) { return input.value < tensors.size(); });
  if (!inputs_exist) {
    return graph_error("{}: unknown input", name);
  }
  // Taken before the tensor is appended, so the output's producer names the op that the next push
  // creates.
  const OpId id{ops.size()};
  // `name` is copied here because the following line moves it into the op; swapping the two lines
  // would name the tensor with a moved-from string.
  const TensorId output = tensor(name, std::move(output_shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), inputs, output});
  return output;
}

// Both operands must have rank 2 with matching inner dimensions: {4, 3} x {3, 5} gives {4, 5},
// while {4, 3} x {4, 5} fails.
Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  const Tensor* left_tensor = find_tensor(left);
  const Tensor* right_tensor = find_tensor(right);
  if (left_tensor == nullptr || right_tensor == nullptr) {
    return graph_error("{}: unknown input", name);
  }
  const auto& left_shape = left_tensor->shape;
  const auto& right_shape = right_tensor->shape;
  if (left_shape.size() != 2 || right_shape.size() != 2 || left_shape[1] != right_shape[0]) {
    return graph_error("{}: incompatible matmul {:?} x {:?}", name, debug(left_shape), debug(right_shape));
  }
  std::vector<std::uint64_t> shape{left_shape[0], right_shape[1]};
  return op(std::move(name), OpKind::matmul(), {left, right}, std::move(shape));
}

// Requires identical shapes, with no broadcasting: {2, 3} + {2, 3} passes, {2, 3} + {3} fails.
Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  const Tensor* left_tensor = find_tensor(left);
  const Tensor* right_tensor = find_tensor(right);
  if (left_tensor == nullptr || right_tensor == nullptr) {
    return graph_error("{}: unknown input", name);
  }
  if (left_tensor->shape != right_tensor->shape) {
    return graph_error("{}: binary shapes differ", name);
  }
  std::vector<std::uint64_t> shape = left_tensor->shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::add(), left, right);
}

// Output dimension i is input dimension permutation[i]: input {2, 3, 4} with permutation {2, 0, 1}
// gives {4, 2, 3}.
Result<TensorId> Graph::transpose(std::string name, TensorId input, const std::vector<std::uint64_t>& permutation) {
  const Tensor* input_tensor = find_tensor(input);
  if (input_tensor == nullptr) {
    return graph_error("{}: unknown input", name);
  }
  const auto& input_shape = input_tensor->shape;
  // Checked before indexing, so the loop below never reads past the input's shape.
  if (!is_valid_permutation(permutation, input_shape.size())) {
    return graph_error("{}: invalid transpose permutation", name);
  }
  std::vector<std::uint64_t> shape;
  shape.reserve(permutation.size());
  for (const std::uint64_t axis : permutation) {
    shape.push_back(input_shape[axis]);
  }
  return op(std::move(name), OpKind::transpose(permutation), {input}, std::move(shape));
}

// The axis must index the input's shape, so rank 2 allows axis 0 or 1; the output keeps the
// input's shape.
Result<TensorId> Graph::softmax(std::string name, TensorId input, std::uint64_t axis) {
  const Tensor* input_tensor = find_tensor(input);
  if (input_tensor == nullptr) {
    return graph_error("{}: unknown input", name);
  }
  if (axis >= input_tensor->shape.size()) {
    return graph_error("{}: softmax axis out of range", name);
  }
  std::vector<std::uint64_t> shape = input_tensor->shape;
  return op(std::move(name), OpKind::softmax(axis), {input}, std::move(shape));
}

Result<TensorId> Graph::shape_preserving(std::string name, OpKind kind, TensorId input) {
  const Tensor* input_tensor = find_tensor(input);
  if (input_tensor == nullptr) {
    return graph_error("{}: unknown input", name);
  }
  std::vector<std::uint64_t> shape = input_tensor->shape;
  return op(std::move(name), std::move(kind), {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  return shape_preserving(std::move(name), OpKind::layer_norm(epsilon), input);
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  return shape_preserving(std::move(name), OpKind::gelu(), input);
}

// Tensors are checked first, then ops, then outputs, so the first failing tensor is reported ahead
// of any op error.
Result<void> Graph::validate() const {
  for (std::size_t position = 0; position < tensors.size(); ++position) {
    const Tensor& tensor = tensors[position];
    const bool has_zero_dimension = std::ranges::find(tensor.shape, std::uint64_t{0}) != tensor.shape.end();
    // A shape whose byte count overflows is the caller's input, so it is
    // reported here rather than left to defect later in `Tensor::elements`.
    if (tensor.id.value != position || tensor.shape.empty() || has_zero_dimension ||
        !tensor.checked_bytes()) {
      return graph_error("invalid tensor {}", tensor.name);
    }
  }
  for (std::size_t position = 0; position < ops.size(); ++position) {
    const Op& op = ops[position];
    const bool inputs_exist =
        std::ranges::all_of(op.inputs, [&](TensorId input) { return input.value < tensors.size(); });
    // An op is valid only if its output tensor names it as producer, which ties the two lists
    // together the way `op` builds them.
    if (op.id.value != position || !inputs_exist || op.output.value >= tensors.size() ||
        tensors[op.output.value].producer != std::optional<OpId>(op.id)) {
      return graph_error("invalid op {}", op.name);
    }
  }
  if (outputs.empty()) {
    return graph_error("graph has no outputs");
  }
  return {};
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::DType>::format(const trelm::DType&,
                                                                   fmt::format_context& context) const {
  return fmt::format_to(context.out(), "F32");
}

fmt::format_context::iterator fmt::formatter<trelm::TensorKind>::format(trelm::TensorKind kind,
                                                                        fmt::format_context& context) const {
  const char* name = "Input";
  // Each enumerator has a case; "Input" stands only for a value outside them.
  switch (kind) {
    case trelm::TensorKind::Input: name = "Input"; break;
    case trelm::TensorKind::Weight: name = "Weight"; break;
    case trelm::TensorKind::Intermediate: name = "Intermediate"; break;
    case trelm::TensorKind::Output: name = "Output"; break;
  }
  return fmt::format_to(context.out(), "{}", name);
}

fmt::format_context::iterator fmt::formatter<trelm::OpKind>::format(const trelm::OpKind& kind,
                                                                    fmt::format_context& context) const {
  using trelm::OpKind;
  auto out = context.out();
  // The final branch covers Gelu, the last alternative; kinds with a parameter print it as a named
  // field.
  return std::visit(
      [&](const auto& alternative) {
        using A = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, OpKind::MatMul>) {
          return fmt::format_to(out, "MatMul");
        } else if constexpr (std::is_same_v<A, OpKind::Add>) {
          return fmt::format_to(out, "Add");
        } else if constexpr (std::is_same_v<A, OpKind::Mul>) {
          return fmt::format_to(out, "Mul");
        } else if constexpr (std::is_same_v<A, OpKind::Reshape>) {
          return trelm::debug_struct(out, "Reshape").field("shape", alternative.shape).finish();
        } else if constexpr (std::is_same_v<A, OpKind::Transpose>) {
          return trelm::debug_struct(out, "Transpose").field("permutation", alternative.permutation).finish();
        } else if constexpr (std::is_same_v<A, OpKind::LayerNorm>) {
          return trelm::debug_struct(out, "LayerNorm").field("epsilon", alternative.epsilon).finish();
        } else if constexpr (std::is_same_v<A, OpKind::Softmax>) {
          return trelm::debug_struct(out, "Softmax").field("axis", alternative.axis).finish();
        } else {
          return fmt::format_to(out, "Gelu");
        }
      },
      kind.value);
}

fmt::format_context::iterator fmt::formatter<trelm::Tensor>::format(const trelm::Tensor& tensor,
                                                                    fmt::format_context& context) const {
  // Lists every field of the tensor in declaration order.
  return trelm::debug_struct(context.out(), "Tensor")
      .field("id", tensor.id)
      .field("name", tensor.name)
      .field("dtype", tensor.dtype)
      .field("shape", tensor.shape)
      .field("kind", tensor.kind)
      .field("producer", tensor.producer)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::Op>::format(const trelm::Op& op,
                                                                fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "Op")
      .field("id", op.id)
      .field("name", op.name)
      .field("kind", op.kind)
      .field("inputs", op.inputs)
      .field("output", op.output)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::Graph>::format(const trelm::Graph& graph,
                                                                   fmt::format_context& context) const {
  // Prints the three lists in full, in the debug form of their elements.
  return trelm::debug_struct(context.out(), "Graph")
      .field("tensors", graph.tensors)
      .field("ops", graph.ops)
      .field("outputs", graph.outputs)
      .finish();
}
