/*
 * Maps every constrained operand access of the lowered compute steps to the allocation that owns
 * the accessed bytes. resolve_memory_constraints holds the store's index, walks each Compute step
 * and passes it to resolve_command. That function picks the operands that a Pace ABI or the key's
 * constraints name, and resolve_command_operand finds each operand's tensor, address and access
 * size. resolve_operand then looks for a covering owner and, failing that, follows alias sources
 * down to a fixed depth. The three record lists are sorted and deduplicated at the end. Hashes and
 * debug formatters for the records follow.
 */
#include "compiler/lowering/memory_constraints.h"

#include <algorithm>
#include <functional>

#include <fmt/core.h>

#include "support/debug_format.h"
#include "support/defect.h"
#include "support/hash.h"
#include "support/small_vector.h"

namespace trelm {
namespace {

// A chain of this many alias links still resolves; one more, or any cycle, is an error.
constexpr std::uint64_t MAX_ALIAS_DEPTH = 16;

// A command with no key is a defect (an assertion), not a graph error that the caller could
// report.
const SpecializationKey& key_of(const KernelCommand& command) {
  TRELM_ASSERT(command.specialization != nullptr, "kernel command without a specialisation key");
  return *command.specialization;
}

// Sorting first brings equal values next to each other, so unique can drop the repeats, for
// example {3, 1, 3} becomes {1, 3}; this relies on the records' defaulted ordering.
template <class T>
void sort_distinct(std::vector<T>& values) {
  std::ranges::sort(values);
  const auto repeats = std::ranges::unique(values);
  values.erase(repeats.begin(), repeats.end());
}

// Every Pace kernel's output and both operands, then the constraints its key implies.
Result<void> resolve_command(std::span<const Allocation> allocations, const AllocationStoreIndex& index,
                             const LoweredComputeCommand& command, ResolvedKernelMemoryConstraints& out) {
  const SpecializationKey& key = key_of(command.kernel());
  // A Pace kernel always records its output and inputs 0 and 1 as accesses, whatever its
  // constraints say. With fewer than two inputs, resolving these fails with a graph error.
  if (key.abi.pace() != nullptr) {
    for (const KernelOperand operand : {KernelOperand::output(), KernelOperand::input(0), KernelOperand::input(1)}) {
      TRELM_TRY_ASSIGN(const ResolvedMemoryOperand resolved,
                       resolve_command_operand(allocations, index, command, operand));
      out.accesses.push_back(resolved);
    }
  }
  // Each constraint is either an in-class constraint or a distinct-elements constraint; any other
  // kind trips the assertion below.
  for (const KernelMemoryConstraint& constraint : key.memory_constraints()) {
    if (const auto* in_class = constraint.in_class()) {
      TRELM_TRY_ASSIGN(const ResolvedMemoryOperand resolved,
                       resolve_command_operand(allocations, index, command, in_class->operand));
      out.classes.push_back({resolved, in_class->memory_class});
      continue;
    }
    const auto* distinct = constraint.distinct_effective_elements();
    TRELM_ASSERT(distinct != nullptr, "unknown kernel memory constraint");
    SmallVector<ResolvedMemoryOperand, 4> resolved;
    for (const KernelOperand& operand : distinct->operands) {
      TRELM_TRY_ASSIGN(const ResolvedMemoryOperand one, resolve_command_operand(allocations, index, command, operand));
      resolved.push_back(one);
    }
    // Every pair of operands gives one separation, with the smaller access first, so that the same
    // pair reached in either order collapses when deduplicated. Three operands give three pairs:
    // (0,1), (0,2) and (1,2).
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      for (std::size_t j = i + 1; j < resolved.size(); ++j) {
        out.separations.push_back(resolved[i] <= resolved[j] ? ResolvedMemorySeparation{resolved[i], resolved[j]}
                                                             : ResolvedMemorySeparation{resolved[j], resolved[i]});
      }
    }
  }
  return {};
}

}  // namespace

Result<ResolvedMemoryOperand> resolve_operand(std::span<const Allocation> allocations,
                                              const AllocationStoreIndex& index, TensorId tensor, std::uint16_t tile,
                                              std::uint64_t phase, std::uint32_t address, std::uint32_t bytes,
                                              std::uint64_t alias_depth) {
  // The first lookup passes depth 0, so a chain of 16 alias links still resolves and the 17th is
  // an error. A cycle keeps recursing until it reaches this limit.
  if (alias_depth > MAX_ALIAS_DEPTH) {
    return graph_error("allocation alias chain for tensor {} is cyclic or unreasonably deep", tensor);
  }
  std::optional<std::uint64_t> owner;
  std::optional<TensorId> alias_source;
  bool ambiguous_aliases = false;
  // A candidate covers the access when it is on the same tile, its live range [live_from,
  // live_until) contains the phase, and the first byte lies in [address, saturating_end()). For
  // example, a buffer live over [2, 5) matches at phase 4 but not at phase 5.
  for (const std::uint64_t position : index.positions_of(tensor)) {
    const Allocation& candidate = checked_at(allocations, position);
    // Only the first accessed byte decides which allocation holds the access.
    if (candidate.tile != tile || phase < candidate.live_from || phase >= candidate.live_until ||
        address < candidate.address || address >= candidate.saturating_end()) {
      continue;
    }
    // Covering aliases claim no ownership. The code only remembers their source and flags when two
    // covering aliases name different sources.
    if (const auto* alias = candidate.kind.alias()) {
      // Disagreeing views matter only when no owner settles the access.
      ambiguous_aliases = ambiguous_aliases || (alias_source && *alias_source != alias->source);
      alias_source = alias->source;
      continue;
    }
    // Two covering allocations that are not aliases make ownership unclear, and that is an error
    // straight away.
    if (owner) {
      return graph_error("kernel operand tensor {} on tile {} at phase {} and 0x{:x} has multiple owning allocations",
                         tensor, tile, phase, address);
    }
    owner = position;
  }
  // An owner decides the result even when the covering aliases disagree.
  if (owner) {
    return ResolvedMemoryOperand{owner, tile, address, bytes};
  }
  if (ambiguous_aliases) {
    return graph_error("kernel operand tensor {} on tile {} at phase {} has ambiguous aliases", tensor, tile, phase);
  }
  // Nothing covers the address, so the access is returned without an allocation rather than as an
  // error.
  if (!alias_source) {
    return ResolvedMemoryOperand{std::nullopt, tile, address, bytes};
  }
  // The same tile, phase, address and size are looked up among the allocations of the alias
  // source, one link deeper.
  return resolve_operand(allocations, index, *alias_source, tile, phase, address, bytes, alias_depth + 1);
}

// Defaults to the output tensor and address. An input index must exist both among the kernel's
// inputs and among the lowered input addresses. The access size comes from the key and may fail in
// its own right.
Result<ResolvedMemoryOperand> resolve_command_operand(std::span<const Allocation> allocations,
                                                      const AllocationStoreIndex& index,
                                                      const LoweredComputeCommand& command, KernelOperand operand) {
  const KernelCommand& kernel = command.kernel();
  const SpecializationKey& key = key_of(kernel);
  TensorId tensor = kernel.output;
  std::uint32_t address = command.output_address;
  if (const auto* input = operand.as_input()) {
    if (input->index >= kernel.inputs.size()) {
      return graph_error("kernel {} memory ABI refers to missing input {}", key.operation, input->index);
    }
    if (input->index >= command.input_addresses.size()) {
      return graph_error("lowered kernel {} has no address for input {}", key.operation, input->index);
    }
    tensor = kernel.inputs[input->index];
    address = command.input_addresses[input->index];
  }
  TRELM_TRY_ASSIGN(const std::uint32_t bytes, key.operand_access_bytes(operand));
  return resolve_operand(allocations, index, tensor, kernel.tile, command.phase, address, bytes, 0);
}

Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints(const Schedule& schedule,
                                                                   std::span<const LoweredTileProgram> programs) {
  // The whole run holds the store's lock and reads the index directly: another query of this store from
  // in here would deadlock (the store reports it as a defect).
  using Constraints = ResolvedKernelMemoryConstraints;
  // The index stays locked for the whole walk. The allocation values are read inside the callback,
  // so positions taken from the index refer to the same list.
  return schedule.allocations.with_index([&](const AllocationStoreIndex& index) -> Result<Constraints> {
    const std::span<const Allocation> allocations = schedule.allocations.values();
    Constraints constraints;
    for (const LoweredTileProgram& program : programs) {
      for (const LoweredTileStep& step : program.steps) {
        if (const auto* compute = step.as_compute()) {
          TRELM_TRY(resolve_command(allocations, index, compute->command, constraints));
        }
      }
    }
    // Sorting here means identical accesses from different invocations, or from both a Pace access
    // and a constraint, appear once.
    sort_distinct(constraints.accesses);
    sort_distinct(constraints.classes);
    sort_distinct(constraints.separations);
    return constraints;
  });
}

}  // namespace trelm

std::size_t std::hash<trelm::ResolvedMemoryOperand>::operator()(
    const trelm::ResolvedMemoryOperand& operand) const noexcept {
  // Whether an allocation is present is mixed in before its value, so an access with no owner and
  // one owned by position 0, which both give value_or(0) == 0, hash apart.
  std::size_t seed = trelm::hash_mix(trelm::hash_mix(0, operand.allocation.has_value() ? 1 : 0),
                                     operand.allocation.value_or(0));
  seed = trelm::hash_mix(seed, operand.tile);
  seed = trelm::hash_mix(seed, operand.address);
  seed = trelm::hash_mix(seed, operand.bytes);
  return seed;
}

std::size_t std::hash<trelm::ResolvedMemoryClassConstraint>::operator()(
    const trelm::ResolvedMemoryClassConstraint& constraint) const noexcept {
  std::size_t seed = std::hash<trelm::ResolvedMemoryOperand>{}(constraint.operand);
  // The memory class is mixed in as its underlying value converted to size_t.
  seed = trelm::hash_mix(seed, static_cast<std::size_t>(constraint.memory_class));
  return seed;
}

std::size_t std::hash<trelm::ResolvedMemorySeparation>::operator()(
    const trelm::ResolvedMemorySeparation& separation) const noexcept {
  std::size_t seed = std::hash<trelm::ResolvedMemoryOperand>{}(separation.first);
  seed = trelm::hash_mix(seed, std::hash<trelm::ResolvedMemoryOperand>{}(separation.second));
  return seed;
}

std::size_t std::hash<trelm::ResolvedKernelMemoryConstraints>::operator()(
    const trelm::ResolvedKernelMemoryConstraints& constraints) const noexcept {
  // Each list's length is mixed in before its elements, so the point where one list ends and the
  // next begins also affects the hash.
  std::size_t seed = constraints.accesses.size();
  for (const auto& access : constraints.accesses) {
    seed = trelm::hash_mix(seed, std::hash<trelm::ResolvedMemoryOperand>{}(access));
  }
  seed = trelm::hash_mix(seed, constraints.classes.size());
  for (const auto& constraint : constraints.classes) {
    seed = trelm::hash_mix(seed, std::hash<trelm::ResolvedMemoryClassConstraint>{}(constraint));
  }
  seed = trelm::hash_mix(seed, constraints.separations.size());
  for (const auto& separation : constraints.separations) {
    seed = trelm::hash_mix(seed, std::hash<trelm::ResolvedMemorySeparation>{}(separation));
  }
  return seed;
}

using trelm::debug_struct;

// Fields are printed in declaration order; a missing allocation prints as an empty optional.
fmt::format_context::iterator fmt::formatter<trelm::ResolvedMemoryOperand>::format(
    const trelm::ResolvedMemoryOperand& operand, fmt::format_context& context) const {
  return debug_struct(context.out(), "ResolvedMemoryOperand")
      .field("allocation", operand.allocation)
      .field("tile", operand.tile)
      .field("address", operand.address)
      .field("bytes", operand.bytes)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResolvedMemoryClassConstraint>::format(
    const trelm::ResolvedMemoryClassConstraint& constraint, fmt::format_context& context) const {
  return debug_struct(context.out(), "ResolvedMemoryClassConstraint")
      .field("operand", constraint.operand)
      .field("class", constraint.memory_class)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResolvedMemorySeparation>::format(
    const trelm::ResolvedMemorySeparation& separation, fmt::format_context& context) const {
  return debug_struct(context.out(), "ResolvedMemorySeparation")
      .field("first", separation.first)
      .field("second", separation.second)
      .finish();
}

fmt::format_context::iterator fmt::formatter<trelm::ResolvedKernelMemoryConstraints>::format(
    const trelm::ResolvedKernelMemoryConstraints& constraints, fmt::format_context& context) const {
  return debug_struct(context.out(), "ResolvedKernelMemoryConstraints")
      .field("accesses", constraints.accesses)
      .field("classes", constraints.classes)
      .field("separations", constraints.separations)
      .finish();
}
