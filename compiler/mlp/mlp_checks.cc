// Self-check of the MLP: the structure of an eight-layer composition on all
// tiles of the k840 topology.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/core/tensor_on_tile.h"
#include "compiler/gemm/gemm_row_block.h"
#include "compiler/mlp/blocked_mlp.h"
#include "runner/self_check.h"

// The module name these self-checks are registered under.
#define TRELM_CHECK_MODULE "mlp::tests"

namespace trelm::mlp::tests {
namespace {

// The data window given to the MLP, against which every allocation is checked at the end of the
// test.
constexpr std::uint32_t CHECK_DATA_BASE = 0xA0000;
constexpr std::uint32_t CHECK_DATA_LIMIT = 0xE8000;

// The number of compute phases whose first command runs `operation`.
std::size_t phases_led_by(const Schedule& schedule, std::string_view operation) {
  // Only compute phases with at least one command are counted, and the first command's operation
  // decides for the whole phase.
  std::size_t count = 0;
  for (const Phase& phase : schedule.phases) {
    const Phase::Compute* compute = phase.as_compute();
    if (compute != nullptr && !compute->commands.empty() &&
        compute->commands.front()->specialization->operation == operation) {
      ++count;
    }
  }
  return count;
}

}  // namespace

TRELM_SELF_CHECK(composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
  // A row block is chosen for a 512 x 2048 activation with 64-wide blocks on 1472 tiles; the check
  // fails if none fits.
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  CHECK(row_block.has_value(), "no row block for 512 x 2048 on 1472 tiles");
  // In field order: batch 512, width 2048, 8 layers, output and inner blocks of 64, the chosen row
  // block, 1472 tiles, the window, and f32 data.
  const BlockedMlpConfig config{512, 2048, 8, 64, 64, *row_block, 1472, CHECK_DATA_BASE, CHECK_DATA_LIMIT,
                                GemmDataType::f32()};
  const BlockedMlpPlan plan = UNWRAP(plan_blocked_mlp(config));

  CHECK_EQ(plan.weights.size(), std::size_t{config.layers});
  // Input and output blocks are paired by index and must cover the same rows and columns.
  CHECK_EQ(plan.input.size(), plan.output.size());
  for (std::size_t index = 0; index < plan.input.size(); ++index) {
    const BlockPlacement& input = plan.input[index];
    const BlockPlacement& output = plan.output[index];
    CHECK(input.row_start == output.row_start && input.rows == output.rows &&
              input.column_start == output.column_start && input.columns == output.columns,
          "input block {:?} and output block {:?} differ in geometry", input, output);
  }

  // One GeLU transition per layer, and only the last layer evacuates its accumulators.
  CHECK_EQ(phases_led_by(plan.schedule, "gelu_c16_to_a8"), std::size_t{config.layers});
  // Exactly one phase is led by copy_u64: the evacuation of the last layer.
  CHECK_EQ(phases_led_by(plan.schedule, "copy_u64"), std::size_t{1});

  // Every (tensor, tile) pair that has a home address. Each kernel's output must land in one of
  // them.
  std::unordered_set<TensorOnTile, TensorOnTileHash> homes;
  homes.reserve(plan.schedule.allocations.size());
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.has_home_address()) {
      homes.insert(TensorOnTile{allocation.tensor, allocation.tile});
    }
  }
  for (std::size_t phase = 0; phase < plan.schedule.phases.size(); ++phase) {
    const Phase::Compute* compute = plan.schedule.phases[phase].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      CHECK(homes.contains(TensorOnTile{command->output, command->tile}),
            "phase {} kernel {} has no output allocation for tensor {} on tile {}", phase,
            command->specialization->operation, command->output.value, command->tile);
    }
  }

  // Addresses below the base are not checked; an allocation starting at or above it must end no
  // later than the limit.
  for (const Allocation& allocation : plan.schedule.allocations) {
    CHECK(allocation.address < CHECK_DATA_BASE || allocation.saturating_end() <= CHECK_DATA_LIMIT,
          "allocation {:?} leaves the data window", allocation);
  }
}

}  // namespace trelm::mlp::tests
