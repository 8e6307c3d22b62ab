/*
 * Checks a finished schedule's tile-memory placement and turns the first fault into a Memory error
 * whose text names the tensors, spans and phases involved. validate_allocations walks the
 * allocation list once, checking tile, end address and data-memory limit. Alias views go to
 * AliasBacking, and each other allocation that occupies bytes for at least one phase is queued
 * under its tile. sweep_tile then replays each tile's lifetimes in phase order over an
 * address-ordered map of live allocations. The message helpers only read the schedule and run only
 * once a fault is found.
 */
#include "compiler/lowering/allocation_validation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/alias_backing.h"
#include "compiler/core/allocation.h"
#include "compiler/core/memory_map.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Zero-size allocations and those whose lifetime is empty or reversed hold no bytes at any phase,
// so they enter neither the alias check nor the overlap sweep; their tile and address range are
// still checked first.
bool is_sweep_empty(const Allocation& allocation) {
  return allocation.size == 0 || allocation.live_from >= allocation.live_until;
}

std::string describe_span(const Allocation& allocation) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {:?}", allocation.address, allocation.saturating_end(),
                     allocation.live_from, allocation.live_until, allocation.kind);
}

// Lists the source tensor's allocations on the alias's tile (through homes) and on every tile, so
// the message shows where the alias could and could not have found backing; alias_end is the
// overflow-checked end the caller already computed.
std::string unbacked_alias_message(std::span<const Allocation> allocations, const HomesByLocation& homes,
                                   const Allocation& alias, std::uint32_t alias_end) {
  const TensorId source = alias.kind.alias()->source;
  std::string local;
  if (const auto found = homes.find(TensorOnTile{source, alias.tile}); found != homes.end()) {
    for (const std::uint64_t position : found->second) {
      if (!local.empty()) {
        local += ", ";
      }
      local += describe_span(allocations[position]);
    }
  }
  std::string global;
  for (const Allocation& allocation : allocations) {
    if (allocation.tensor != source) {
      continue;
    }
    if (!global.empty()) {
      global += ", ";
    }
    fmt::format_to(std::back_inserter(global), "tile{}:{}", allocation.tile, describe_span(allocation));
  }
  return fmt::format("tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} "
                     "(local: {}; global: {})",
                     alias.tensor, alias.address, alias_end, alias.live_from, alias.live_until, alias.tile, source,
                     local, global);
}

// The first three uses of the tensor by commands, as "phase:operation:role".
std::string tensor_usage(const Schedule& schedule, TensorId tensor) {
  std::string usage;
  std::size_t count = 0;
  for (std::size_t phase = 0; phase < schedule.phases.size() && count < 3; ++phase) {
    const auto* compute = schedule.phases[phase].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      TRELM_ASSERT(command != nullptr && command->specialization != nullptr,
                   "compute phase {} holds a command without a specialisation key", phase);
      if (command->output != tensor && std::ranges::find(command->inputs, tensor) == command->inputs.end()) {
        continue;
      }
      const SpecializationKey& key = *command->specialization;
      fmt::format_to(std::back_inserter(usage), "{}{}:{}:{}", count == 0 ? "" : ", ", phase, key.operation,
                     key.role);
      if (++count == 3) {
        break;
      }
    }
  }
  return usage;
}

// The defaulted ordering compares phase, then starts, then position; false sorts before true,
// which is what puts ends ahead of starts at the same phase.
struct SweepEvent {
  std::uint64_t phase = 0;
  bool starts = false;
  std::uint64_t position = 0;
  auto operator<=>(const SweepEvent&) const = default;
};

// The first pair of sweep allocations on the tile that share bytes and phases.
Result<void> sweep_tile(const Schedule& schedule, std::uint16_t tile, const std::vector<std::uint64_t>& positions) {
  const std::span<const Allocation> allocations = schedule.allocations.values();
  std::vector<SweepEvent> events;
  events.reserve(2 * positions.size());
  for (const std::uint64_t position : positions) {
    const Allocation& allocation = allocations[position];
    events.push_back({allocation.live_from, true, position});
    // An allocation live forever gets no end event and stays in the map for the rest of the sweep.
    if (!allocation.is_live_forever()) {
      events.push_back({allocation.live_until, false, position});
    }
  }
  // Ends sort before starts at one phase: lifetimes are half-open.
  std::ranges::sort(events);

  // Live allocations by (address, position); their byte ranges never overlap.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> active;
  for (const SweepEvent& event : events) {
    const Allocation& allocation = allocations[event.position];
    const std::pair key{allocation.address, event.position};
    if (!event.starts) {
      // Every end must remove exactly the entry its start inserted; a missing one means the event
      // order broke.
      TRELM_ASSERT(active.erase(key) == 1, "allocation {} ends without having started", event.position);
      continue;
    }
    const std::uint32_t end = allocation.address + allocation.size;  // checked before the sweep
    const auto next = active.lower_bound(key);
    const Allocation* other = nullptr;
    // The lower-address neighbour is tried first, so when both neighbours overlap it is the one
    // reported.
    if (next != active.begin()) {
      const Allocation& previous = allocations[std::prev(next)->second];
      if (previous.address + previous.size > allocation.address) {
        other = &previous;
      }
    }
    if (other == nullptr && next != active.end() && allocations[next->second].address < end) {
      other = &allocations[next->second];
    }
    if (other == nullptr) {
      active.emplace(key, event.position);
      continue;
    }
    // Returns at the first overlap in event order, so later overlaps on this tile and every later
    // tile go unreported.
    return memory_error(
        "live tensors {} ({:?}; {}) and {} ({:?}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
        "0x{:x}..0x{:x} at phases {}..{}",
        allocation.tensor, allocation.kind, tensor_usage(schedule, allocation.tensor), other->tensor, other->kind,
        tensor_usage(schedule, other->tensor), tile, allocation.address, end, allocation.live_from,
        allocation.live_until, other->address, other->address + other->size, other->live_from, other->live_until);
  }
  return {};
}

}  // namespace

Result<void> validate_allocations(const Schedule& schedule) {
  const std::span<const Allocation> allocations = schedule.allocations.values();
  // Positions are bucketed by tile so that each tile is swept on its own; the bound check below
  // keeps the index inside by_tile.
  std::vector<std::vector<std::uint64_t>> by_tile(schedule.tile_count);
  const HomesByLocation homes = homes_by_location(allocations);
  AliasBacking backing(allocations, homes);
  for (std::uint64_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (allocation.tile >= schedule.tile_count) {
      return memory_error("tensor {} is allocated on tile {}, outside the {}-tile schedule", allocation.tensor,
                          allocation.tile, schedule.tile_count);
    }
    // checked_add catches a 32-bit wraparound before the limit test, which could otherwise pass a
    // wrapped end; the sweep relies on this when it adds address and size unchecked.
    const auto end = checked_add(allocation.address, allocation.size);
    if (!end) {
      return memory_error("tensor {} allocation address overflows on tile {}", allocation.tensor, allocation.tile);
    }
    if (*end > TRELM21_MAX_DATA_LIMIT) {
      return memory_error("tensor {} allocation 0x{:x}..0x{:x} on tile {} ends past data memory", allocation.tensor,
                          allocation.address, *end, allocation.tile);
    }
    if (is_sweep_empty(allocation)) {
      continue;
    }
    // Alias views share bytes with their source by design, so they are judged by backing and kept
    // out of the sweep, where they would otherwise overlap their source.
    if (allocation.kind.alias() != nullptr) {
      if (!backing.is_backed(position)) {
        return std::unexpected(
            CompileError(CompileError::Memory{unbacked_alias_message(allocations, homes, allocation, *end)}));
      }
      continue;
    }
    by_tile[allocation.tile].push_back(position);
  }

  // Tiles are swept in ascending order, so the reported overlap is the first one on the lowest
  // faulting tile.
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    TRELM_TRY(sweep_tile(schedule, tile, by_tile[tile]));
  }
  return {};
}

}  // namespace trelm
