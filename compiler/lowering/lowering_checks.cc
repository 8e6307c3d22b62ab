// Self-checks of tile-program lowering, profile-metadata discard and the
// encoder's whole road from graph to tile programs.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/exchange_lowering.h"
#include "compiler/lowering/profile_metadata.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "runner/self_check.h"
#include "support/defect.h"

// The module name under which the self-checks in this file are grouped.
#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {
namespace {

// A copy kernel on tile 0 whose output and only input are both tensor 0. Its metadata carries the
// phase number, so the commands built for different phases are not equal.
SharedKernelCommand phase_copy_command(std::uint64_t phase) {
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"copy_u32", {1}, 6, "test", 4, KernelAbi::generic()});
  return make_shared_value<KernelCommand>(
      KernelCommand{0, TensorId{0}, {TensorId{0}}, {}, std::move(key), {{"phase", std::to_string(phase)}}});
}

// An add kernel with inputs 1 and 2. The shape and role go into the specialisation key, and the
// role is also the metadata label, so calls that differ only in shape or role give keys that
// differ.
SharedKernelCommand add_command(std::vector<std::uint64_t> shape, std::string role) {
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"add_u32", std::move(shape), 6, role, 4, KernelAbi::generic()});
  return make_shared_value<KernelCommand>(
      KernelCommand{0, TensorId{0}, {TensorId{1}, TensorId{2}}, {}, std::move(key), {{"label", std::move(role)}}});
}

}  // namespace

// Tensor 0 has two home allocations on tile 0 with different addresses and lifetimes. Phase 1 has
// no commands and so adds no Compute step. The expected pairs show phase 0 resolving to 0x60000
// and phase 2 to 0x68000.
TRELM_SELF_CHECK(tile_program_lowering_resolves_home_addresses_by_phase) {
  const Schedule schedule{
      .layouts = {},
      .phases = {Phase::compute_phase(OpId{0}, {phase_copy_command(0)}), Phase::compute_phase(OpId{1}),
                 Phase::compute_phase(OpId{2}, {phase_copy_command(2)})},
      .allocations = AllocationStore(std::vector<Allocation>{
          {TensorId{0}, 0, 0x60000, 4, 0, 1, AllocationKind::home()},
          {TensorId{0}, 0, 0x68000, 4, 2, 3, AllocationKind::home()},
      }),
      .tile_count = 1,
      .peak_sram = {},
  };
  const auto programs = UNWRAP(lower_tile_programs(schedule, exchange::Topology::k840()));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses;
  for (const LoweredTileStep& step : programs.at(0).steps) {
    if (const auto* compute = step.as_compute()) {
      addresses.emplace_back(compute->command.output_address, compute->command.input_addresses[0]);
    }
  }
  // Each copy reads and writes tensor 0, so within a phase its output and input addresses must be
  // the same.
  CHECK_EQ(addresses, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x60000, 0x60000}, {0x68000, 0x68000}}));
}

// The two keys differ only in shape and role. The check expects that, after discarding, both
// commands hold equal keys and neither keeps any metadata.
TRELM_SELF_CHECK(discarding_profile_metadata_interns_kernel_specializations) {
  Schedule schedule{
      .layouts = {},
      .phases = {Phase::compute_phase(OpId{0}, {add_command({64}, "left"), add_command({128}, "right")})},
      .allocations = {},
      .tile_count = 1,
      .peak_sram = {},
  };
  discard_profile_metadata(schedule, PhaseRange{0, 1});

  const auto* compute = schedule.phases.at(0).as_compute();
  TRELM_ASSERT(compute != nullptr, "phase 0 is no longer a compute phase");
  const auto& commands = compute->commands;
  CHECK(commands[0]->specialization == commands[1]->specialization,
        "the two commands hold different key values: {:?} and {:?}", debug(commands[0]->specialization),
        debug(commands[1]->specialization));
  for (const SharedKernelCommand& command : commands) {
    CHECK(command->metadata.empty(), "metadata survived: {:?}", debug(command->metadata));
  }
}

// Compiling the same graph twice must give equal schedules. Beyond that, the check requires: 15
// ops with at least one phase each, every tile's SRAM peak below 0x8E000, at least one staging
// allocation, every lowered exchange phase launching, and exactly one non-empty program per tile.
TRELM_SELF_CHECK(encoder_graph_compiles_deterministically) {
  const Graph graph = UNWRAP(encoder_graph(EncoderConfig{}));
  const Schedule first = UNWRAP(compile(graph, CompilerOptions{}));
  const Schedule second = UNWRAP(compile(graph, CompilerOptions{}));
  CHECK_EQ(first, second);
  CHECK_EQ(graph.ops.size(), 15U);
  CHECK_GE(first.phases.size(), graph.ops.size());
  for (const auto& [tile, bytes] : first.peak_sram) {
    CHECK(bytes < 0x8E000, "tile {} peaks at 0x{:x} bytes", tile, bytes);
  }
  bool staged = false;
  for (const Allocation& allocation : first.allocations) {
    // One staging allocation anywhere is enough for the check to pass.
    staged = staged || allocation.kind.staging() != nullptr;
  }
  CHECK(staged, "no allocation of the compiled encoder is an exchange staging buffer");

  const auto lowered = UNWRAP(lower_exchanges(first, exchange::Topology::k840()));
  CHECK(!lowered.empty(), "the encoder lowered to no exchange phase");
  for (const LoweredExchangePhase& phase : lowered) {
    // Each phase that lowering returns is expected to send something, and so to count at least one
    // launch.
    CHECK(phase.cost.launches >= 1, "exchange phase {} sends nothing", phase.phase);
  }

  const auto programs = UNWRAP(lower_tile_programs(first, exchange::Topology::k840()));
  CHECK_EQ(programs.size(), std::size_t{first.tile_count});
  for (const LoweredTileProgram& program : programs) {
    CHECK(!program.steps.empty(), "tile {} has an empty program", program.tile);
  }
}

}  // namespace trelm::tests
