// Resolution of kernel memory constraints against lowered tile programs.
//
// Some kernels demand where their operands lie (a Pace kernel's output in the
// interleaved region, its output and left operand in distinct memory
// elements). After tile-program lowering every invocation has concrete operand
// addresses; this maps each constrained access back to the allocation that owns
// the bytes, following alias views to the data they show, and returns the
// constraints as sorted, duplicate-free records. Whether a class or a
// separation holds is for the consumer of the records to decide.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store_index.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/lowered_program.h"
#include "support/debug_format_spec.h"

namespace trelm {

// One operand access of one kernel invocation.
struct ResolvedMemoryOperand {
  // Position of the allocation that owns the accessed bytes; none when no allocation of the tensor (or,
  // through aliases, of its source) holds the address at that phase on that tile.
  std::optional<std::uint64_t> allocation;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // the first byte accessed
  std::uint32_t bytes = 0;    // bytes the kernel touches, access tail included

  auto operator<=>(const ResolvedMemoryOperand&) const = default;
};

// The accessed bytes must lie in the memory class.
struct ResolvedMemoryClassConstraint {
  ResolvedMemoryOperand operand;
  KernelMemoryClass memory_class = KernelMemoryClass::Trelm21Interleaved;

  auto operator<=>(const ResolvedMemoryClassConstraint&) const = default;
};

// The two accesses must use distinct memory elements; first <= second.
struct ResolvedMemorySeparation {
  ResolvedMemoryOperand first;
  ResolvedMemoryOperand second;

  auto operator<=>(const ResolvedMemorySeparation&) const = default;
};

// Each list sorted ascending, without repeats.
struct ResolvedKernelMemoryConstraints {
  std::vector<ResolvedMemoryOperand> accesses;  // every operand access of the Pace kernels
  std::vector<ResolvedMemoryClassConstraint> classes;
  std::vector<ResolvedMemorySeparation> separations;

  auto operator<=>(const ResolvedKernelMemoryConstraints&) const = default;
};

// The constraints of every Compute step of `programs` (lowered from `schedule`), in program, step, operand
// and constraint order; the first failure is returned. Runs entirely under the allocation store's index
// lock, so it must not be called from inside another query of the same store.
Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints(const Schedule& schedule,
                                                                   std::span<const LoweredTileProgram> programs);

// The access of one operand of a lowered command, with its access size from the command's key.
Result<ResolvedMemoryOperand> resolve_command_operand(std::span<const Allocation> allocations,
                                                      const AllocationStoreIndex& index,
                                                      const LoweredComputeCommand& command, KernelOperand operand);

// The owner of the access at `address` of `tensor` on `tile` at `phase`: a covering Home or staging buffer,
// else the owner of the same access in the source of the covering aliases, `alias_depth` links down.
Result<ResolvedMemoryOperand> resolve_operand(std::span<const Allocation> allocations,
                                              const AllocationStoreIndex& index, TensorId tensor, std::uint16_t tile,
                                              std::uint64_t phase, std::uint32_t address, std::uint32_t bytes,
                                              std::uint64_t alias_depth);

}  // namespace trelm

// Hashes over all fields in declaration order, consistent with equality.
template <>
struct std::hash<trelm::ResolvedMemoryOperand> {
  std::size_t operator()(const trelm::ResolvedMemoryOperand& operand) const noexcept;
};
template <>
struct std::hash<trelm::ResolvedMemoryClassConstraint> {
  std::size_t operator()(const trelm::ResolvedMemoryClassConstraint& constraint) const noexcept;
};
template <>
struct std::hash<trelm::ResolvedMemorySeparation> {
  std::size_t operator()(const trelm::ResolvedMemorySeparation& separation) const noexcept;
};
template <>
struct std::hash<trelm::ResolvedKernelMemoryConstraints> {
  std::size_t operator()(const trelm::ResolvedKernelMemoryConstraints& constraints) const noexcept;
};

template <>
struct fmt::formatter<trelm::ResolvedMemoryOperand> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResolvedMemoryOperand& operand,
                                       fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::ResolvedMemoryClassConstraint> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResolvedMemoryClassConstraint& constraint,
                                       fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::ResolvedMemorySeparation> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResolvedMemorySeparation& separation,
                                       fmt::format_context& context) const;
};
template <>
struct fmt::formatter<trelm::ResolvedKernelMemoryConstraints> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResolvedKernelMemoryConstraints& constraints,
                                       fmt::format_context& context) const;
};
