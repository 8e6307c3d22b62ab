/*
 * Supports kernel specialization keys. It gives the memory constraints a Pace ABI places on
 * operands and the bytes each operand access reaches, and it defines key equality and hashing. It
 * also interns keys, so equal keys share one stored value. Constraint tables are static, so the
 * spans handed out outlive any key. The formatters print ABIs, operands, constraints, keys and
 * commands in debug form.
 */
#include "compiler/core/kernel.h"

#include <algorithm>
#include <functional>

#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/shared_value.h"

namespace trelm {
namespace {

// Shared by both constraint tables, so the output-versus-left rule is stated once.
constexpr KernelOperand OUTPUT_AND_LEFT[] = {KernelOperand::output(), KernelOperand::input(0)};

// The output (and, for an interleaved right operand, input 1) must sit in the
// interleaved region, and the output must not share memory elements with the
// left operand the kernel streams while it writes.
const KernelMemoryConstraint PACE_CONSTRAINTS[] = {
    {KernelMemoryConstraint::InClass{KernelOperand::output(), KernelMemoryClass::Trelm21Interleaved}},
    {KernelMemoryConstraint::DistinctEffectiveElements{OUTPUT_AND_LEFT}},
};

// Like `PACE_CONSTRAINTS`, but also places input 1 in the interleaved region.
const KernelMemoryConstraint PACE_INTERLEAVED_RIGHT_CONSTRAINTS[] = {
    {KernelMemoryConstraint::InClass{KernelOperand::output(), KernelMemoryClass::Trelm21Interleaved}},
    {KernelMemoryConstraint::InClass{KernelOperand::input(1), KernelMemoryClass::Trelm21Interleaved}},
    {KernelMemoryConstraint::DistinctEffectiveElements{OUTPUT_AND_LEFT}},
};

// Mixes a value into the running seed with shifts and an odd constant, so the result depends on
// the order in which fields are combined.
void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Compares the listed operands element by element rather than comparing where they are stored.
bool KernelMemoryConstraint::DistinctEffectiveElements::operator==(const DistinctEffectiveElements& other) const {
  return std::ranges::equal(operands, other.operands);
}

// A generic ABI carries no constraints; a Pace ABI picks its table by `interleaved_right`.
std::span<const KernelMemoryConstraint> SpecializationKey::memory_constraints() const {
  const KernelAbi::Pace* pace = abi.pace();
  if (pace == nullptr) {
    return {};
  }
  if (pace->interleaved_right) {
    return PACE_INTERLEAVED_RIGHT_CONSTRAINTS;
  }
  return PACE_CONSTRAINTS;
}

// Slot 0 is the output and slots 1 and 2 are inputs 0 and 1. Other inputs, and every operand of a
// generic ABI, count as 1 byte with no tail. With operand_bytes 64 and a tail of 16 the result is
// 80; a zero size or a sum past 32 bits is an error.
Result<std::uint32_t> SpecializationKey::operand_access_bytes(KernelOperand operand) const {
  std::uint32_t bytes = 1;
  std::uint32_t tail = 0;
  if (const KernelAbi::Pace* pace = abi.pace()) {
    std::optional<std::size_t> slot;
    if (operand.is_output()) {
      slot = 0;
    } else if (operand.as_input()->index < 2) {
      slot = 1 + operand.as_input()->index;
    }
    if (slot) {
      bytes = pace->operand_bytes[*slot];
      tail = pace->access_tail_bytes[*slot];
    }
  }
  if (bytes == 0) {
    return graph_error("kernel {} has a zero-sized memory ABI operand", operation);
  }
  const auto access = checked_add(bytes, tail);
  if (!access) {
    return graph_error("kernel {} memory ABI operand access overflows", operation);
  }
  return *access;
}

bool KernelCommand::operator==(const KernelCommand& other) const {
  return tile == other.tile && output == other.output && inputs == other.inputs && arguments == other.arguments &&
         shared_values_equal(specialization, other.specialization) && metadata == other.metadata;
}

// Equal keys get the instance already stored. The new shared value is made from `key` before `key`
// is moved into the map, so that order must stay.
SharedSpecializationKey SharedKeys::get(SpecializationKey key) {
  const auto found = keys_.find(key);
  if (found != keys_.end()) {
    return found->second;
  }
  auto shared = make_shared_value<SpecializationKey>(key);
  keys_.emplace(std::move(key), shared);
  return shared;
}

}  // namespace trelm

// Hashes the fields in a fixed order. The variant index separates Generic from Pace, and the Pace
// fields are mixed in only when present.
std::size_t std::hash<trelm::SpecializationKey>::operator()(const trelm::SpecializationKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.operation);
  trelm::hash_combine(seed, key.shape.size());
  for (const std::uint64_t dimension : key.shape) {
    trelm::hash_combine(seed, std::hash<std::uint64_t>{}(dimension));
  }
  trelm::hash_combine(seed, key.worker_count);
  trelm::hash_combine(seed, std::hash<std::string>{}(key.role));
  trelm::hash_combine(seed, key.alignment);
  trelm::hash_combine(seed, key.abi.value.index());
  if (const auto* pace = key.abi.pace()) {
    for (const std::uint32_t bytes : pace->operand_bytes) {
      trelm::hash_combine(seed, bytes);
    }
    for (const std::uint32_t bytes : pace->access_tail_bytes) {
      trelm::hash_combine(seed, bytes);
    }
    trelm::hash_combine(seed, pace->interleaved_right ? 1 : 0);
  }
  return seed;
}

fmt::format_context::iterator fmt::formatter<trelm::KernelAbi>::format(const trelm::KernelAbi& abi,
                                                                       fmt::format_context& context) const {
  if (const auto* pace = abi.pace()) {
    return trelm::debug_struct(context.out(), "Pace")
        .field("operand_bytes", pace->operand_bytes)
        .field("access_tail_bytes", pace->access_tail_bytes)
        .field("interleaved_right", pace->interleaved_right)
        .finish();
  }
  return fmt::format_to(context.out(), "Generic");
}

fmt::format_context::iterator fmt::formatter<trelm::KernelOperand>::format(const trelm::KernelOperand& operand,
                                                                           fmt::format_context& context) const {
  if (const auto* input = operand.as_input()) {
    return trelm::debug_tuple(context.out(), "Input", input->index);
  }
  return fmt::format_to(context.out(), "Output");
}

fmt::format_context::iterator fmt::formatter<trelm::KernelMemoryClass>::format(trelm::KernelMemoryClass,
                                                                               fmt::format_context& context) const {
  // The memory class is printed by a single name, whatever value is passed.
  return fmt::format_to(context.out(), "Trelm21Interleaved");
}

fmt::format_context::iterator fmt::formatter<trelm::KernelMemoryConstraint>::format(
    const trelm::KernelMemoryConstraint& constraint, fmt::format_context& context) const {
  if (const auto* in_class = constraint.in_class()) {
    return trelm::debug_struct(context.out(), "InClass")
        .field("operand", in_class->operand)
        .field("memory_class", in_class->memory_class)
        .finish();
  }
  // Any constraint that is not `InClass` is taken here to be `DistinctEffectiveElements`.
  const auto& distinct = std::get<trelm::KernelMemoryConstraint::DistinctEffectiveElements>(constraint.value);
  return trelm::debug_struct(context.out(), "DistinctEffectiveElements").field("operands", distinct.operands).finish();
}

fmt::format_context::iterator fmt::formatter<trelm::SpecializationKey>::format(const trelm::SpecializationKey& key,
                                                                               fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "SpecializationKey")
      .field("operation", key.operation)
      .field("shape", key.shape)
      .field("worker_count", key.worker_count)
      .field("role", key.role)
      .field("alignment", key.alignment)
      .field("abi", key.abi)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::KernelCommand>::format(const trelm::KernelCommand& command,
                                                                           fmt::format_context& context) const {
  // Prints every field that `operator==` compares.
  return trelm::debug_struct(context.out(), "KernelCommand")
      .field("tile", command.tile)
      .field("output", command.output)
      .field("inputs", command.inputs)
      .field("arguments", command.arguments)
      .field("specialization", command.specialization)
      .field("metadata", command.metadata)
      .finish();
}
