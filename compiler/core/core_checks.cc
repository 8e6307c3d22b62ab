// Self-checks of the graph and schedule core.
#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "compiler/core/repeated_region.h"
#include "compiler/core/schedule.h"
#include "compiler/core/schedule_composition.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {
namespace {

// A compute phase with operation `phase` and one Generic command on tile 3
// that writes tensor `phase` from tensors 0 to input_count - 1.
Phase command_phase(std::uint64_t phase, std::uint64_t input_count) {
  // Every command from this helper uses the same Generic key: operation "test_kernel", shape {16},
  // 6 workers, role "compute" and alignment 8.
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"test_kernel", {16}, 6, "compute", 8, KernelAbi::generic()});
  std::vector<TensorId> inputs;
  for (std::uint64_t input = 0; input < input_count; ++input) {
    inputs.push_back(TensorId{input});
  }
  auto command = make_shared_value<KernelCommand>(KernelCommand{3, TensorId{phase}, inputs, {16}, key, {}});
  return Phase::compute_phase(OpId{phase}, {command});
}

}  // namespace

TRELM_SELF_CHECK(repeated_region_aligns_changed_command_abis) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Each of the ranges {0, 2}, {2, 4} and {4, 6} holds one exchange phase followed by one compute
  // phase.
  schedule.phases = {Phase::exchange_phase(), command_phase(1, 2), Phase::exchange_phase(),
                     command_phase(3, 2),     Phase::exchange_phase(), command_phase(5, 1)};

  // The region starts from the first pair; the third pair's command has one input where the first
  // two have two, yet the check expects it to be compatible and to be pushed.
  auto region = UNWRAP(RepeatedRegion::create("block", schedule, PhaseRange{0, 2}));
  UNWRAP(region.push_instance(schedule, PhaseRange{2, 4}));
  CHECK_EQ(region.phase_instances, (std::vector<PhaseRange>{{0, 2}, {2, 4}}));
  CHECK(region.is_compatible(schedule, PhaseRange{4, 6}));
  UNWRAP(region.push_instance(schedule, PhaseRange{4, 6}));
  CHECK_EQ(region.phase_instances, (std::vector<PhaseRange>{{0, 2}, {2, 4}, {4, 6}}));
}

TRELM_SELF_CHECK(kernel_memory_abi_is_independent_of_symbol_names) {
  // Both keys share everything but the operation name and the ABI, so any difference in memory
  // constraints must come from the ABI.
  const SpecializationKey generic{"gemm_f16_misleading_name", {12, 64, 64}, 6, "test", 32, KernelAbi::generic()};
  SpecializationKey pace = generic;
  pace.operation = "attention_qk_custom_name";
  pace.abi = KernelAbi::pace_with_left_access_tail(12 * 64 * 2, 12 * 64 * 2, 64 * 64 * 2, 16, false);

  CHECK(generic.memory_constraints().empty(), "a Generic key named like a multiply kernel has memory constraints");
  CHECK(!pace.memory_constraints().empty(), "a Pace key with an arbitrary name has no memory constraints");
  // The expected sizes follow the Pace arguments: 12 · 64 · 2 = 1536 bytes plus the 16-byte tail
  // for input 0, and 64 · 64 · 2 = 8192 bytes for input 1.
  CHECK_EQ(UNWRAP(pace.operand_access_bytes(KernelOperand::input(0))), 1536U + 16U);
  CHECK_EQ(UNWRAP(pace.operand_access_bytes(KernelOperand::input(1))), 8192U);
}

TRELM_SELF_CHECK(composing_a_schedule_offsets_every_finite_lifetime) {
  Schedule parent;
  parent.tile_count = 1;
  parent.phases = {Phase::exchange_phase()};

  Schedule child;
  child.tile_count = 1;
  child.phases = {Phase::exchange_phase()};
  const auto child_allocation = [](std::uint64_t tensor, std::uint64_t live_until, AllocationKind kind) {
    // Each child allocation is 256 bytes on tile 0 at 0x60000 + 256 · tensor, so no two overlap,
    // and each is live from phase 0.
    return Allocation{TensorId{tensor}, 0, static_cast<std::uint32_t>(0x60000 + 256 * tensor), 256, 0, live_until,
                      kind};
  };
  child.allocations.push(child_allocation(0, LIVE_FOREVER, AllocationKind::home()));
  child.allocations.push(child_allocation(1, 1, AllocationKind::home()));
  child.allocations.push(child_allocation(2, 1, AllocationKind::exchange_staging(0)));

  // The parent has one phase, so the child's phases start at 1: the finite lifetimes [0, 1) become
  // [1, 2) and the staging kind's phase 0 becomes 1, while the LIVE_FOREVER allocation keeps
  // live_from 0.
  UNWRAP(append_child_schedule(parent, child));

  const auto& allocations = parent.allocations;
  CHECK_EQ(allocations.size(), 3U);
  CHECK_EQ(allocations[0].live_from, 0U);
  CHECK_EQ(allocations[0].live_until, LIVE_FOREVER);
  for (std::size_t position : {1, 2}) {
    CHECK_EQ(allocations[position].live_from, 1U);
    CHECK_EQ(allocations[position].live_until, 2U);
  }
  CHECK_EQ(allocations[2].kind, AllocationKind::exchange_staging(1));
}

}  // namespace trelm::tests
