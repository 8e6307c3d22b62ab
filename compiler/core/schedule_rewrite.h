// Schedule rewriting: the changes a planner makes to a schedule it planned on
// its own before that schedule joins another one.
//
// A child plan numbers its tensors from 0 and its tiles as if it had the
// machine to itself. Before it joins a parent, its tensors move up past the
// parent's (shift_tensors) and its tiles onto the ones the parent can spare
// (map_tiles). Both reach every reference the schedule holds; a plan type adds
// only its own placement lists. Commands are shared values, so a changed
// command is a copy (change_command). The multiply, the MLP and the attention
// composition rewrite through these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "support/checked_arithmetic.h"
#include "support/static_text.h"

namespace trelm {

// Which tensor references of a schedule a visit reaches. Layouts name graph tensors and are never
// visited.
enum class TensorReferences : std::uint8_t {
  Data,  // every allocation's tensor and HomeAlias source, every transfer's tensor
  All,   // those, then every command's output and inputs
};

// Calls visit(TensorId&) on the schedule's tensor references, in the order allocations, transfers,
// commands. A command is visited in a copy that replaces it (change_command).
template <class Visit>
void for_each_tensor_ref(Schedule& schedule, Visit&& visit, TensorReferences references = TensorReferences::All) {
  schedule.allocations.with_mutable_values([&visit](std::vector<Allocation>& allocations) {
    for (Allocation& allocation : allocations) {
      visit(allocation.tensor);
      if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
        visit(alias->source);
      }
    }
  });
  for (Phase& phase : schedule.phases) {
    if (Phase::Exchange* exchange = phase.as_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        visit(transfer.tensor);
      }
    } else if (Phase::Compute* compute = phase.as_compute(); compute && references == TensorReferences::All) {
      for (SharedKernelCommand& command : compute->commands) {
        change_command(command, [&visit](KernelCommand& changed) {
          visit(changed.output);
          for (TensorId& input : changed.inputs) {
            visit(input);
          }
        });
      }
    }
  }
}

// The read-only visit: visit(const TensorId&) in the same order, nothing copied.
template <class Visit>
void for_each_tensor_ref(const Schedule& schedule, Visit&& visit,
                         TensorReferences references = TensorReferences::All) {
  for (const Allocation& allocation : schedule.allocations) {
    visit(allocation.tensor);
    if (const AllocationKind::HomeAlias* alias = allocation.kind.alias()) {
      visit(alias->source);
    }
  }
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        visit(transfer.tensor);
      }
    } else if (const Phase::Compute* compute = phase.as_compute(); compute && references == TensorReferences::All) {
      for (const SharedKernelCommand& command : compute->commands) {
        TRELM_ASSERT(command != nullptr, "compute phase holds an empty command");
        visit(command->output);
        for (const TensorId& input : command->inputs) {
          visit(input);
        }
      }
    }
  }
}

// Adds `base` to the schedule's tensor references that `references` selects and to every one that
// visit_placements(visit) hands to `visit` (the plan's own placement lists; it is called twice, once
// to measure and once to shift). Checked before anything changes: when the largest identifier would
// pass 64 bits, Graph "{owner} tensor ID overflow", and nothing has moved.
template <class VisitPlacements>
Result<void> shift_tensors(Schedule& schedule, std::uint64_t base, StaticText owner, VisitPlacements&& visit_placements,
                           TensorReferences references = TensorReferences::All) {
  if (base == 0) {
    return {};
  }
  std::uint64_t largest = 0;
  const auto measure = [&largest](const TensorId& tensor) { largest = std::max(largest, tensor.value); };
  visit_placements(measure);
  for_each_tensor_ref(std::as_const(schedule), measure, references);
  if (!checked_add(largest, base)) {
    return graph_error("{} tensor ID overflow", owner.view());
  }
  const auto shift = [base](TensorId& tensor) { tensor.value += base; };
  visit_placements(shift);
  for_each_tensor_ref(schedule, shift, references);
  return {};
}

// `tensor` moved `base` identifiers up, for a caller that checked the range it moves: passing
// 64 bits is a defect.
TensorId shifted_tensor(TensorId tensor, std::uint64_t base);

// What a tile mapping did to the peak-SRAM map; whether a collision is an error is the caller's
// to say.
enum class PeakSramEntries : std::uint8_t {
  Kept,      // every entry landed on a tile of its own
  Collided,  // two entries met on one tile: the entry of the lower old tile was kept
};

// Replaces every tile t of the schedule by image(t): each allocation's tile, each tile a layout
// lists, each transfer's source and destination, each command's tile (a command whose tile changes
// is replaced by a changed copy) and the keys of the peak-SRAM map, values kept.
template <class Image>
[[nodiscard]] PeakSramEntries map_tiles(Schedule& schedule, Image&& image) {
  schedule.allocations.with_mutable_values([&image](std::vector<Allocation>& allocations) {
    for (Allocation& allocation : allocations) {
      allocation.tile = image(allocation.tile);
    }
  });
  for (Layout& layout : schedule.layouts) {
    for (std::uint16_t& tile : layout.tiles) {
      tile = image(tile);
    }
  }
  for (Phase& phase : schedule.phases) {
    if (Phase::Exchange* exchange = phase.as_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        transfer.source_tile = image(transfer.source_tile);
        transfer.destination_tile = image(transfer.destination_tile);
      }
    } else if (Phase::Compute* compute = phase.as_compute()) {
      for (SharedKernelCommand& command : compute->commands) {
        TRELM_ASSERT(command != nullptr, "compute phase holds an empty command");
        const std::uint16_t moved = image(command->tile);
        if (moved != command->tile) {
          change_command(command, [moved](KernelCommand& changed) { changed.tile = moved; });
        }
      }
    }
  }
  PeakSramEntries entries = PeakSramEntries::Kept;
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    if (!peak_sram.emplace(image(tile), bytes).second) {
      entries = PeakSramEntries::Collided;
    }
  }
  schedule.peak_sram = std::move(peak_sram);
  return entries;
}

}  // namespace trelm
