// Kernel commands and the specialisation keys that name their kernels.
//
// The compiler writes no kernel code: a command names its kernel by a key, and
// equal keys name the same kernel. A key's memory ABI alone (never its
// operation name) decides the memory constraints that lowering resolves
// against allocations. Commands and keys are immutable shared values; a
// planner that changes one copies it first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/command_metadata.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "support/debug_format_spec.h"
#include "support/defect.h"
#include "support/shared_value.h"
#include "support/small_vector.h"

namespace trelm {

struct KernelAbi {
  // No memory requirements.
  struct Generic {
    bool operator==(const Generic&) const = default;
  };
  // Slots of both arrays: output, left input, right input.
  struct Pace {
    std::array<std::uint32_t, 3> operand_bytes{};
    std::array<std::uint32_t, 3> access_tail_bytes{};  // bytes the kernel may touch beyond the operand
    bool interleaved_right = false;
    bool operator==(const Pace&) const = default;
  };
  using Variant = std::variant<Generic, Pace>;

  Variant value = Generic{};

  static KernelAbi generic() { return {Generic{}}; }
  static KernelAbi pace_with_left_access_tail(std::uint32_t output_bytes, std::uint32_t left_bytes,
                                              std::uint32_t right_bytes, std::uint32_t left_access_tail_bytes,
                                              bool interleaved_right) {
    return {Pace{{output_bytes, left_bytes, right_bytes}, {0, left_access_tail_bytes, 0}, interleaved_right}};
  }

  bool is_generic() const { return std::holds_alternative<Generic>(value); }
  const Pace* pace() const { return std::get_if<Pace>(&value); }

  bool operator==(const KernelAbi&) const = default;
};

// One operand of a kernel command: its output, or input `index` of its inputs.
struct KernelOperand {
  struct Output {
    constexpr bool operator==(const Output&) const = default;
  };
  struct Input {
    std::uint64_t index = 0;
    constexpr bool operator==(const Input&) const = default;
  };
  using Variant = std::variant<Output, Input>;

  Variant value = Output{};

  static constexpr KernelOperand output() { return {Output{}}; }
  static constexpr KernelOperand input(std::uint64_t index) { return {Input{index}}; }

  constexpr bool is_output() const { return std::holds_alternative<Output>(value); }
  constexpr const Input* as_input() const { return std::get_if<Input>(&value); }

  constexpr bool operator==(const KernelOperand&) const = default;
};

// A class of tile memory an operand may be required to lie in.
enum class KernelMemoryClass : std::uint8_t {
  // [TRELM21_INTERLEAVED_MEMORY_BASE, TRELM21_INTERLEAVED_MEMORY_LIMIT)
  Trelm21Interleaved,
};

struct KernelMemoryConstraint {
  // The operand must lie in the memory class.
  struct InClass {
    KernelOperand operand;
    KernelMemoryClass memory_class = KernelMemoryClass::Trelm21Interleaved;
    constexpr bool operator==(const InClass&) const = default;
  };
  // The listed operands must occupy distinct memory elements.
  struct DistinctEffectiveElements {
    std::span<const KernelOperand> operands;  // a static list
    bool operator==(const DistinctEffectiveElements& other) const;
  };
  using Variant = std::variant<InClass, DistinctEffectiveElements>;

  Variant value;

  const InClass* in_class() const { return std::get_if<InClass>(&value); }
  const DistinctEffectiveElements* distinct_effective_elements() const {
    return std::get_if<DistinctEffectiveElements>(&value);
  }

  bool operator==(const KernelMemoryConstraint&) const = default;
};

struct SpecializationKey {
  std::string operation;  // the kernel operation name
  std::vector<std::uint64_t> shape;  // descriptive
  std::uint8_t worker_count = 1;     // 1 to 6
  std::string role;                  // descriptive
  std::uint32_t alignment = 0;       // bytes
  KernelAbi abi;

  bool operator==(const SpecializationKey&) const = default;

  // The constraints the ABI implies, in a fixed order; a static list.
  std::span<const KernelMemoryConstraint> memory_constraints() const;

  // Bytes the kernel touches for one operand: its bytes plus its access tail.
  Result<std::uint32_t> operand_access_bytes(KernelOperand operand) const;
};

using SharedSpecializationKey = SharedValue<SpecializationKey>;

struct KernelCommand {
  std::uint16_t tile = 0;  // the tile that runs the kernel
  TensorId output;
  SmallVector<TensorId, 2> inputs;  // operand order; a tensor may appear twice
  SmallVector<std::uint32_t, 3> arguments;
  SharedSpecializationKey specialization;
  CommandMetadata metadata;  // descriptive only ("label" and coordinates)

  // All fields, the key by value.
  bool operator==(const KernelCommand& other) const;
};

// A plan holds a command per tile and step, so the record's size is most of a plan's bytes: 80, and
// 88 in its shared node with the count beside it.
static_assert(sizeof(KernelCommand) == 80, "a kernel command grew: plans pay for it on every command");

using SharedKernelCommand = SharedValue<KernelCommand>;

// Changes a command that other holders may share: `change` edits a copy, which then replaces the
// command in this holder only. An empty command is a defect.
template <class Change>
void change_command(SharedKernelCommand& command, Change&& change) {
  TRELM_ASSERT(command != nullptr, "compute phase holds an empty command");
  KernelCommand copy = *command;
  std::forward<Change>(change)(copy);
  command = make_shared_value<KernelCommand>(std::move(copy));
}

}  // namespace trelm

// Covers all six fields in order, consistent with equality.
template <>
struct std::hash<trelm::SpecializationKey> {
  std::size_t operator()(const trelm::SpecializationKey& key) const noexcept;
};

namespace trelm {

// Hands out one shared value for every distinct key, so that the commands of one call that run the
// same kernel share its key.
class SharedKeys {
public:
  SharedSpecializationKey get(SpecializationKey key);

private:
  std::unordered_map<SpecializationKey, SharedSpecializationKey> keys_;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::KernelAbi> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::KernelAbi& abi, fmt::format_context& context) const;
};

// `Output` or `Input(1)`.
template <>
struct fmt::formatter<trelm::KernelOperand> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::KernelOperand& operand, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::KernelMemoryClass> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::KernelMemoryClass, fmt::format_context& context) const;
};

// `InClass { operand: Output, memory_class: Trelm21Interleaved }`,
// `DistinctEffectiveElements { operands: [Output, Input(0)] }`.
template <>
struct fmt::formatter<trelm::KernelMemoryConstraint> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::KernelMemoryConstraint& constraint,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::SpecializationKey> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::SpecializationKey& key, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::KernelCommand> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::KernelCommand& command, fmt::format_context& context) const;
};
