// Kernel memory-constraint resolution: owners through aliases, the Pace records, and the errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store_index.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/memory_constraints.h"

namespace trelm {
namespace {

Allocation home(std::uint64_t tensor, std::uint32_t address, std::uint32_t size, std::uint64_t live_from,
                std::uint64_t live_until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, 0, address, size, live_from, live_until, kind};
}

// In the results below, the 16 in the middle slot turns the left input's access into 80 bytes (64
// + 16), and `interleaved_right` adds the right input to the interleaved classes.
KernelAbi pace(bool interleaved_right) {
  return KernelAbi{KernelAbi::Pace{{64, 64, 64}, {0, 16, 0}, interleaved_right}};
}

// A step of tile 0 in phase 1 writing `output` at `output_address` from the inputs at their addresses.
LoweredTileStep step(KernelAbi abi, std::uint64_t output, std::uint32_t output_address,
                     std::vector<std::pair<std::uint64_t, std::uint32_t>> inputs) {
  // The kernel name "pace_kernel" is the one the ABI error messages below quote.
  auto key = make_shared_value<SpecializationKey>(SpecializationKey{"pace_kernel", {}, 6, "", 4, abi});
  KernelCommand command{0, TensorId{output}, {}, {}, key, {}};
  LoweredComputeCommand lowered{OpId{1}, 1, 0, nullptr, output_address, {}};
  // Inputs and addresses are pushed together so input i of the command pairs with address i of the
  // lowered step; the last test breaks this pairing on purpose.
  for (const auto& [tensor, address] : inputs) {
    command.inputs.push_back(TensorId{tensor});
    lowered.input_addresses.push_back(address);
  }
  // The shared command is built only after its input list is complete.
  lowered.command = make_shared_value<KernelCommand>(std::move(command));
  return LoweredTileStep{LoweredTileStep::Compute{lowered}};
}

// Wraps the steps in a one-tile schedule over the given allocations and resolves it.
Result<ResolvedKernelMemoryConstraints> resolve(std::vector<Allocation> allocations,
                                                std::vector<LoweredTileStep> steps) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations = AllocationStore(std::move(allocations));
  const std::vector<LoweredTileProgram> programs = {LoweredTileProgram{0, std::move(steps)}};
  return resolve_memory_constraints(schedule, programs);
}

// `allocation` is a position in the allocation list, or empty when no allocation owns the address;
// bytes default to the plain 64-byte access.
ResolvedMemoryOperand operand(std::optional<std::uint64_t> allocation, std::uint32_t address,
                              std::uint32_t bytes = 64) {
  return ResolvedMemoryOperand{allocation, 0, address, bytes};
}

// A result as comparable text: the value's debug form, or the error's.
template <class T>
std::string outcome(const Result<T>& result) {
  // Success and failure both become text, so one expected string per case can cover either.
  return result ? fmt::format("{:?}", *result) : result.error().debug_form();
}

std::string graph_failure(const char* text) { return CompileError(CompileError::Graph{text}).debug_form(); }

// Tensors 3, 4 and 5 sit at positions 0, 1 and 2, each live over phases 0 and 1, which covers the
// phase-1 steps.
const std::vector<Allocation> HOMES = {home(3, 0x80000, 64, 0, 2), home(4, 0x60000, 64, 0, 2),
                                       home(5, 0x61000, 64, 0, 2)};

TEST(MemoryConstraints, PaceKernelGivesAccessesClassesAndOneOrderedSeparation) {
  const auto pace_step = step(pace(false), 3, 0x80000, {{4, 0x60000}, {5, 0x61000}});
  // The same invocation twice and a Generic one: neither adds anything.
  const auto constraints =
      resolve(HOMES, {pace_step, pace_step, step(KernelAbi::generic(), 4, 0x60000, {{5, 0x61000}})});
  ASSERT_TRUE(constraints) << constraints.error().debug_form();
  // The repeated Pace step adds no second set of records; the left input at position 1 is the
  // 80-byte access.
  EXPECT_EQ(constraints->accesses, (std::vector{operand(0, 0x80000), operand(1, 0x60000, 80), operand(2, 0x61000)}));
  EXPECT_EQ(constraints->classes,
            (std::vector{ResolvedMemoryClassConstraint{operand(0, 0x80000), KernelMemoryClass::Trelm21Interleaved}}));
  // The output is separated from the left input only; the right input at 0x61000 gets no
  // separation.
  EXPECT_EQ(constraints->separations,
            (std::vector{ResolvedMemorySeparation{operand(0, 0x80000), operand(1, 0x60000, 80)}}));

  const auto interleaved = resolve(HOMES, {step(pace(true), 3, 0x80000, {{4, 0x60000}, {5, 0x61000}})});
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(interleaved->classes,
            (std::vector{ResolvedMemoryClassConstraint{operand(0, 0x80000), KernelMemoryClass::Trelm21Interleaved},
                         ResolvedMemoryClassConstraint{operand(2, 0x61000), KernelMemoryClass::Trelm21Interleaved}}));
}

// With tensor 4 moved to position 0, the pair is stored as (position 0, position 1), left input
// first, whatever its role.
TEST(MemoryConstraints, SeparationStoresTheSmallerRecordFirst) {
  // The left input's owner comes before the output's in the allocation list.
  const auto constraints = resolve({home(4, 0x60000, 64, 0, 2), home(3, 0x80000, 64, 0, 2), home(5, 0x61000, 64, 0, 2)},
                                   {step(pace(false), 3, 0x80000, {{4, 0x60000}, {5, 0x61000}})});
  ASSERT_TRUE(constraints);
  EXPECT_EQ(constraints->separations,
            (std::vector{ResolvedMemorySeparation{operand(0, 0x60000, 80), operand(1, 0x80000)}}));
}

// Resolves an access of tensor 9 at 0x80010 on tile 0 in phase 1 against the allocations.
Result<ResolvedMemoryOperand> resolve_tensor_nine(const std::vector<Allocation>& allocations) {
  const AllocationStoreIndex index = AllocationStoreIndex::build(allocations);
  // Tensor 9 at 0x80010 on tile 0 in phase 1, a 64-byte access.
  return resolve_operand(allocations, index, TensorId{9}, 0, 1, 0x80010, 64, 0);
}

AllocationKind alias_of(std::uint64_t source) { return AllocationKind::home_alias(TensorId{source}); }

TEST(MemoryConstraints, OperandOwnersFollowAliasesToTheirSource) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::string expected;
  };
  // The expected text for an access at 0x80010 owned by the given position.
  const auto owned_by = [](std::optional<std::uint64_t> position) {
    return fmt::format("{:?}", operand(position, 0x80010));
  };
  // For example, "address outside every allocation" fails to match because its allocation starts
  // at 0x80020, past 0x80010, so the access has no owner rather than an error.
  const Case cases[] = {
      {"alias of a home", {home(8, 0x80000, 64, 0, 2), home(9, 0x80010, 16, 0, 2, alias_of(8))}, owned_by(0)},
      {"alias of a tensor with a far-out identifier",
       {home(5'000'000, 0x80000, 64, 0, 2), home(9, 0x80010, 16, 0, 2, alias_of(5'000'000))},
       owned_by(0)},
      {"address outside every allocation", {home(9, 0x80020, 16, 0, 2)}, owned_by(std::nullopt)},
      {"allocation not live at the phase", {home(9, 0x80000, 64, 0, 1)}, owned_by(std::nullopt)},
      {"staging buffer owns", {home(9, 0x80000, 64, 1, 2, AllocationKind::exchange_staging(0))}, owned_by(0)},
      {"two owners",
       {home(9, 0x80000, 64, 0, 2), home(9, 0x80010, 16, 1, 2)},
       graph_failure("kernel operand tensor 9 on tile 0 at phase 1 and 0x80010 has multiple owning allocations")},
      {"aliases of two sources",
       {home(9, 0x80000, 64, 0, 2, alias_of(7)), home(9, 0x80000, 64, 0, 2, alias_of(8))},
       graph_failure("kernel operand tensor 9 on tile 0 at phase 1 has ambiguous aliases")},
      {"an owner settles disagreeing aliases",
       {home(9, 0x80000, 64, 0, 2, alias_of(7)), home(9, 0x80000, 64, 0, 2, alias_of(8)), home(9, 0x80000, 64, 0, 2)},
       owned_by(2)},
      {"aliases of one source",
       {home(9, 0x80000, 64, 0, 2, alias_of(8)), home(9, 0x80010, 16, 0, 2, alias_of(8)), home(8, 0x80000, 64, 0, 2)},
       owned_by(2)},
      {"alias of itself",
       {home(9, 0x80000, 64, 0, 2, alias_of(9))},
       graph_failure("allocation alias chain for tensor 9 is cyclic or unreasonably deep")},
  };
  // A failing case prints its name beside the mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resolve_tensor_nine(c.allocations)), c.expected) << c.name;
  }
}

// At 16 links, tensors 9 to 24 each alias the next and tensor 25's home sits at position 16, which
// owns the access; one more link is too deep.
TEST(MemoryConstraints, AliasChainsResolveUpToSixteenLinks) {
  for (const std::uint64_t links : {16, 17}) {
    // Tensor 9 views 10, which views 11, ... up to a home at the end of the chain.
    std::vector<Allocation> allocations;
    for (std::uint64_t link = 0; link < links; ++link) {
      allocations.push_back(home(9 + link, 0x80000, 64, 0, 2, alias_of(10 + link)));
    }
    // The chain ends in a plain home, at position `links` in the list.
    allocations.push_back(home(9 + links, 0x80000, 64, 0, 2));
    const Result<ResolvedMemoryOperand> resolved = resolve_tensor_nine(allocations);
    if (links == 16) {
      EXPECT_EQ(outcome(resolved), fmt::format("{:?}", operand(16, 0x80010)));
    } else {
      // The error names tensor 26, the home that 17 links reach from tensor 9.
      EXPECT_EQ(outcome(resolved),
                graph_failure("allocation alias chain for tensor 26 is cyclic or unreasonably deep"));
    }
  }
}

TEST(MemoryConstraints, CommandsWithoutTheOperandsTheirAbiNamesFail) {
  // Pace names input 1, so a command with only input 0 fails before any address is read.
  const auto single_input = resolve(HOMES, {step(pace(false), 3, 0x80000, {{4, 0x60000}})});
  EXPECT_EQ(outcome(single_input), graph_failure("kernel pace_kernel memory ABI refers to missing input 1"));

  auto short_addresses = step(pace(false), 3, 0x80000, {{4, 0x60000}});
  // The command gets a second input while the lowered step keeps one address, so the input exists
  // but its address does not.
  auto& lowered = std::get<LoweredTileStep::Compute>(short_addresses.value).command;
  auto command = *lowered.command;
  command.inputs.push_back(TensorId{5});
  // The edited copy is wrapped again and replaces the step's shared command.
  lowered.command = make_shared_value<KernelCommand>(command);
  EXPECT_EQ(outcome(resolve(HOMES, {short_addresses})),
            graph_failure("lowered kernel pace_kernel has no address for input 1"));
}

}  // namespace
}  // namespace trelm
