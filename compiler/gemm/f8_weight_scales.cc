/*
 * Gives each FP8 weight block its own scale by rewriting the expansion commands whose first input
 * is that block's tensor. The whole request is checked before any command changes: the counts must
 * match, the tensors must be unique, the phase range must lie inside the schedule, and the
 * schedule itself must pass its check. Each compute phase in range is then scanned, and every
 * matching command is changed through change_command. The whole-schedule form passes the range of
 * all phases.
 */
#include "compiler/gemm/f8_weight_scales.h"

#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "compiler/core/kernel.h"
#include "compiler/core/planner_input.h"

namespace trelm {
namespace {

constexpr std::string_view EXPANSION_OPERATION = "expand_f8_f143_to_f16";

}  // namespace

Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) {
    return graph_error("FP8 weight block and scale counts differ");
  }
  // The map also catches duplicates: a second block naming an already seen tensor fails before
  // anything is patched.
  std::map<TensorId, std::int8_t> scale_of;
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    if (!scale_of.emplace(blocks[index].tensor, scales[index]).second) {
      return graph_error("FP8 weight block tensors are not unique");
    }
  }
  if (phases.start > phases.end || phases.end > schedule.phases.size()) {
    return graph_error("FP8 scale patch phase range is outside the schedule");
  }
  TRELM_TRY(check_caller_schedule(schedule));

  std::set<TensorId> applied;
  for (std::uint64_t index = phases.start; index < phases.end; ++index) {
    Phase::Compute* compute = schedule.phases[index].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (SharedKernelCommand& shared : compute->commands) {
      // Commands without a specialization, commands running other operations and commands with no
      // inputs are skipped. Only the first input selects the scale.
      if (shared->specialization == nullptr || shared->specialization->operation != EXPANSION_OPERATION ||
          shared->inputs.empty()) {
        continue;
      }
      const auto scale = scale_of.find(shared->inputs.front());
      if (scale == scale_of.end()) {
        continue;
      }
      // This is found while patching, so a command here that is too short fails the call and
      // leaves the commands already patched changed.
      if (shared->arguments.size() < 2) {
        return graph_error("FP8 expansion command has no scale argument");
      }
      change_command(shared, [&](KernelCommand& command) {
        // The scale's byte, zero-extended: -7 is 249.
        command.arguments[1] = static_cast<std::uint8_t>(scale->second);
        if (!command.metadata.empty()) {
          command.metadata.insert_or_assign("f143_scale", fmt::format_int(int{scale->second}).str());
        }
      });
      applied.insert(scale->first);
    }
  }
  // applied counts distinct tensors, so a block read by several commands counts once. A block with
  // no expansion command in range fails the call after the others were patched.
  if (applied.size() != scale_of.size()) {
    return graph_error("some FP8 weight blocks have no expansion command");
  }
  return {};
}

Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales) {
  return set_f8_weight_block_scales_in_phases(schedule, PhaseRange{0, schedule.phases.size()}, blocks, scales);
}

}  // namespace trelm
