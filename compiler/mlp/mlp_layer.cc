/*
 * Turns one layer's blocked multiply plan into a piece of the MLP's schedule. resident_end
 * measures how far the layer's blocks reach, so the next layer can be placed behind it.
 * remap_tensors, layer_annotation and annotate_layer renumber the layer's tensors and label its
 * commands. defer_single_wave_output cuts the final evacuation and hands back the accumulators for
 * the next transition to read. append_schedule then shifts the layer's phase indices and moves its
 * phases and allocations into the shared vectors. defer_single_wave_output finds the evacuation by
 * its position from the end of the layer's own schedule, so it has to run before that schedule is
 * appended.
 */
#include "compiler/mlp/mlp_layer.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "compiler/core/command_metadata.h"
#include "compiler/core/kernel.h"
#include "compiler/core/tensor_on_tile.h"
#include "compiler/gemm/resident_rotation.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm::mlp {
namespace {

// The command's metadata with the layer entry and the layer-prefixed label, in a block of exactly
// its entries: a large MLP holds hundreds of thousands of these.
CommandMetadata layer_metadata(const CommandMetadata& metadata, const GemmPlanAnnotation& annotation) {
  // The copy is sized for the existing entries plus the one layer entry added next.
  CommandMetadata annotated(metadata, metadata.size() + 1);
  // Replaces any "layer" entry the command already carried.
  annotated.insert_or_assign("layer", *annotation.layer);
  if (const auto label = annotated.find("label"); label != annotated.end()) {
    // The new label is the prefix followed by the old label, for example "MLP layer 3: " and then
    // the multiply's own label.
    fmt::memory_buffer prefixed;
    prefixed.append(annotation.label_prefix);
    prefixed.append(label->second.view());
    label->second = std::string_view(prefixed.data(), prefixed.size());
  }
  return annotated;
}

// Labels every command of the schedule with the annotation's layer; the shared original stays as it
// was.
void label_commands(Schedule& schedule, const GemmPlanAnnotation& annotation) {
  for (Phase& phase : schedule.phases) {
    Phase::Compute* compute = phase.as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (SharedKernelCommand& command : compute->commands) {
      // Each command is rewritten through change_command, so a command shared with another
      // schedule is not altered in place.
      change_command(command, [&annotation](KernelCommand& changed) {
        changed.metadata = layer_metadata(changed.metadata, annotation);
      });
    }
  }
}

// A tensor on one tile: the key by which an accumulator's home is looked up.
Result<std::uint64_t> shifted_phase(std::uint64_t phase, std::uint64_t base, std::string_view message) {
  // checked_add yields nothing on overflow, and that case becomes a graph error carrying the
  // caller's message.
  const std::optional<std::uint64_t> value = checked_add(phase, base);
  if (!value) {
    return graph_error("{}", message);
  }
  return *value;
}

Result<void> shift_allocation(Allocation& allocation, std::uint64_t base) {
  // A resident allocation keeps its start and a live-forever allocation keeps its end. Example:
  // with base 12, an allocation live from 3 until 5 becomes live from 15 until 17.
  if (!allocation.is_resident()) {
    TRELM_TRY_ASSIGN(allocation.live_from, shifted_phase(allocation.live_from, base, "MLP allocation phase overflow"));
  }
  if (!allocation.is_live_forever()) {
    TRELM_TRY_ASSIGN(allocation.live_until,
                     shifted_phase(allocation.live_until, base, "MLP allocation phase overflow"));
  }
  // An exchange staging allocation also records its own phase, which moves by the same base.
  if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
    TRELM_TRY_ASSIGN(staging->phase, shifted_phase(staging->phase, base, "MLP staging phase overflow"));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  std::optional<std::uint32_t> end;
  // Left, right and output blocks are all scanned, and the highest end among them wins.
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      // Computed in 64 bits so the check below can see overflow. Example: a 64 x 64 block at
      // address 1000 with 4-byte elements ends at 1000 + 16384 = 17384.
      const std::uint64_t block_end =
          std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * element_bytes;
      if (block_end > UINT32_MAX) {
        return memory_error("MLP resident range overflow");
      }
      end = std::max(end.value_or(0), static_cast<std::uint32_t>(block_end));
    }
  }
  // A plan with no blocks is an error rather than an end of 0.
  if (!end) {
    return graph_error("empty GEMM plan in MLP");
  }
  return *end;
}

void remap_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  // The MLP numbers its layers within 64 bits: an overflow here is a defect, not the caller's error.
  const Result<void> shifted = remap_gemm_tensors(plan, base);
  // A failure here is asserted as a defect instead of being returned to the caller.
  TRELM_ASSERT(shifted.has_value(), "MLP layer tensors cannot move {} identifiers up", base);
}

GemmPlanAnnotation layer_annotation(std::uint64_t tensor_base, std::uint64_t layer) {
  // Example: layer 3 gives the layer entry "3" and the label prefix "MLP layer 3: ".
  return GemmPlanAnnotation{tensor_base, fmt::format("{}", layer), fmt::format("MLP layer {}: ", layer)};
}

TensorId maximum_tensor(const BlockedGemmPlan& plan) {
  // A scan: the store's query index would be built for this one answer and dropped by the next change.
  TensorId maximum;
  for (const Allocation& allocation : plan.schedule.allocations) {
    maximum = std::max(maximum, allocation.tensor);
  }
  return maximum;
}

// A tensor base of 0 leaves identifiers as they are and only labels the commands.
void annotate_layer(Schedule& schedule, std::uint64_t layer) { label_commands(schedule, layer_annotation(0, layer)); }

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  // Single-wave means at most one output block per tile. At least three phases are needed: the
  // last accumulation plus the two evacuation phases.
  if (plan.output.size() > schedule.tile_count || schedule.phases.size() < 3) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  // Example: with 10 phases, the evacuation starts at phase 8, the last accumulation is phase 7,
  // and phases 8 and 9 are dropped below.
  const std::uint64_t evacuation_phase = schedule.phases.size() - 2;
  const Phase::Compute* last_accumulate = schedule.phases[evacuation_phase - 1].as_compute();
  // Commands and output blocks are matched by index, so their counts must agree.
  if (last_accumulate == nullptr || last_accumulate->commands.size() != plan.output.size()) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }
  const std::vector<SharedKernelCommand>& commands = last_accumulate->commands;

  // The first Home allocation of every accumulator, found in one pass over the list.
  std::unordered_map<TensorOnTile, std::optional<std::size_t>, TensorOnTileHash> homes;
  homes.reserve(commands.size());
  for (const SharedKernelCommand& command : commands) {
    homes.try_emplace(TensorOnTile{command->output, command->tile});
  }
  const std::span<const Allocation> allocations = schedule.allocations.values();
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (!allocation.kind.is_home()) {
      continue;
    }
    const auto home = homes.find(TensorOnTile{allocation.tensor, allocation.tile});
    // Only the first Home allocation found for a key is kept, because later ones are skipped once
    // the entry is set.
    if (home != homes.end() && !home->second) {
      home->second = position;
    }
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(commands.size());
  std::vector<std::size_t> forwarded;
  forwarded.reserve(commands.size());
  for (std::size_t index = 0; index < commands.size(); ++index) {
    const KernelCommand& command = *commands[index];
    // at cannot miss, because every command's key was inserted above.
    const std::optional<std::size_t> home = homes.at(TensorOnTile{command.output, command.tile});
    if (!home) {
      return graph_error("MLP accumulator has no home allocation");
    }
    const BlockPlacement& output = plan.output[index];
    // The address comes from the accumulator's home, and the geometry comes from the output block
    // of the same index.
    accumulators.push_back(BlockPlacement{command.output, command.tile, allocations[*home].address, output.block_row,
                                          output.block_column, output.row_start, output.rows, output.column_start,
                                          output.columns});
    forwarded.push_back(*home);
  }
  // Sorting and deduplicating ensures each home is lengthened by one phase only once, even when
  // several commands name it.
  std::ranges::sort(forwarded);
  forwarded.erase(std::unique(forwarded.begin(), forwarded.end()), forwarded.end());

  std::unordered_set<TensorId> output_tensors;
  output_tensors.reserve(plan.output.size());
  for (const BlockPlacement& output : plan.output) {
    output_tensors.insert(output.tensor);
  }
  schedule.allocations.with_mutable_values([&](std::vector<Allocation>& values) {
    // The multiply ends an accumulator with the evacuation exchange, but the transition that
    // replaces the evacuation reads it one phase later, in its compute phase.
    for (const std::size_t position : forwarded) {
      Allocation& accumulator = checked_at(values, position);
      if (!accumulator.is_live_forever()) {
        accumulator.live_until += 1;
      }
    }
    // The erase runs after the lengthening because it shifts elements and would invalidate the
    // stored positions. It drops whatever starts at or after the evacuation, and every allocation
    // of an output tensor.
    std::erase_if(values, [&](const Allocation& allocation) {
      return allocation.live_from >= evacuation_phase || output_tensors.contains(allocation.tensor);
    });
  });
  // Removes the evacuation phase and every phase after it.
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase),
                        schedule.phases.end());
  return accumulators;
}

Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule) {
  // The base is the number of phases already appended. Example: with 20 phases there, the layer's
  // phase 0 becomes phase 20.
  const std::uint64_t base = phases.size();
  // All allocations are shifted before anything is moved, so an overflow error leaves `phases` and
  // `allocations` untouched.
  Result<void> shifted_allocations =
      schedule.allocations.with_mutable_values([base](std::vector<Allocation>& values) -> Result<void> {
        for (Allocation& allocation : values) {
          TRELM_TRY(shift_allocation(allocation, base));
        }
        return {};
      });
  TRELM_TRY(shifted_allocations);
  for (Phase& phase : schedule.phases) {
    if (Phase::Compute* compute = phase.as_compute()) {
      // Compute operation IDs are shifted by the same base as the phases.
      TRELM_TRY_ASSIGN(const std::uint64_t op, shifted_phase(compute->op.value, base, "MLP operation ID overflow"));
      compute->op = OpId{op};
    }
  }
  schedule.allocations.with_mutable_values([&allocations](std::vector<Allocation>& values) {
    allocations.insert(allocations.end(), values.begin(), values.end());
    // The moved-from vectors are replaced with empty ones, leaving the schedule empty.
    values = std::vector<Allocation>();
  });
  phases.insert(phases.end(), std::make_move_iterator(schedule.phases.begin()),
                std::make_move_iterator(schedule.phases.end()));
  schedule.phases = std::vector<Phase>();
  return {};
}

}  // namespace trelm::mlp
