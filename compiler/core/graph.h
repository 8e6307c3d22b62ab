// The tensor graph: the input of the whole-graph compile driver.
//
// A graph is built by appending, one builder call at a time; every identifier
// is the position of its element in its list, so a graph built through the
// builders is valid by construction except for what they do not check (shapes
// of inputs and weights, the presence of outputs), which `Graph::validate`
// checks before compilation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "support/debug_format_spec.h"

namespace trelm {

// The element type; every tensor is 32-bit floating point.
struct DType {
  enum class Kind : std::uint8_t { F32 };

  Kind kind = Kind::F32;

  static constexpr DType f32() { return DType{Kind::F32}; }

  // Bytes per element.
  constexpr std::uint64_t size() const { return 4; }

  bool operator==(const DType&) const = default;
};

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype;
  std::vector<std::uint64_t> shape;  // outermost dimension first
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;      // none for inputs and weights

  bool operator==(const Tensor&) const = default;

  // The product of the shape's entries, 1 for an empty shape. Callers validate
  // the graph first, so a product beyond the machine word is a defect here.
  std::uint64_t elements() const;
  // The element count times the element size, or none when it does not fit the machine word.
  std::optional<std::uint64_t> checked_bytes() const;
};

struct OpKind {
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    std::vector<std::uint64_t> shape;
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::uint64_t> permutation;
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0F;
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::uint64_t axis = 0;
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };
  using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

  Variant value = MatMul{};

  static OpKind matmul() { return {MatMul{}}; }
  static OpKind add() { return {Add{}}; }
  static OpKind mul() { return {Mul{}}; }
  static OpKind reshape(std::vector<std::uint64_t> shape) { return {Reshape{std::move(shape)}}; }
  static OpKind transpose(std::vector<std::uint64_t> permutation) { return {Transpose{std::move(permutation)}}; }
  static OpKind layer_norm(float epsilon) { return {LayerNorm{epsilon}}; }
  static OpKind softmax(std::uint64_t axis) { return {Softmax{axis}}; }
  static OpKind gelu() { return {Gelu{}}; }

  template <class Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(value);
  }
  template <class Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&value);
  }

  bool operator==(const OpKind&) const = default;
};

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;  // operand order: input 0 is the left operand
  TensorId output;

  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;  // in marking order; a tensor may be listed more than once

  bool operator==(const Graph&) const = default;

  // Appends a tensor of type F32 with the next identifier; no checks.
  TensorId tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                  std::optional<OpId> producer = std::nullopt);
  TensorId input(std::string name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string name, std::vector<std::uint64_t> shape);

  // Marks a tensor of this graph as an output. An identifier that names no
  // tensor of the graph is the caller's defect.
  void mark_output(TensorId tensor);

  // The operation builders append the output tensor (named after the
  // operation) and the operation, and return the output's identifier; a failed
  // builder leaves the graph unchanged.
  Result<TensorId> op(std::string name, OpKind kind, const std::vector<TensorId>& inputs,
                      std::vector<std::uint64_t> output_shape);
  Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  Result<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);
  Result<TensorId> add(std::string name, TensorId left, TensorId right);
  Result<TensorId> transpose(std::string name, TensorId input, const std::vector<std::uint64_t>& permutation);
  Result<TensorId> softmax(std::string name, TensorId input, std::uint64_t axis);
  Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  Result<TensorId> gelu(std::string name, TensorId input);

  // Succeeds, or fails with the first violation of the graph's invariants.
  Result<void> validate() const;

private:
  const Tensor* find_tensor(TensorId id) const;
  // An operation of one input whose output has the input's shape.
  Result<TensorId> shape_preserving(std::string name, OpKind kind, TensorId input);
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::DType> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::DType&, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::TensorKind> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::TensorKind kind, fmt::format_context& context) const;
};

// `MatMul`, `Reshape { shape: [2, 3] }`, `Softmax { axis: 1 }`.
template <>
struct fmt::formatter<trelm::OpKind> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::OpKind& kind, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Tensor> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Tensor& tensor, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Op> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Op& op, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::Graph> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Graph& graph, fmt::format_context& context) const;
};
