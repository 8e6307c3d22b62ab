/*
 * Changes only the lifetimes of allocations already in a schedule. Ending sets open storage to end
 * at the schedule's current phase count; making resident widens storage to live for the whole
 * program. Ending first closes the requested tensors over alias records in both directions, then
 * ends their open home-addressed allocations. Residency instead takes the requested tensors' homes
 * from a given position on and does not follow aliases. Each entry point runs
 * check_caller_schedule and its own checks before the single store update at its end, so an error
 * returns with nothing changed.
 */
#include "compiler/rowwise/tensor_lifetimes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "compiler/core/alias_backing.h"
#include "compiler/core/allocation.h"
#include "compiler/core/planner_input.h"
#include "support/defect.h"

namespace trelm::rowwise {

namespace {

// The tensors together with every tensor reachable from them over alias records (view to source
// and source to view), whatever the lifetime of the record.
std::unordered_set<TensorId> close_under_aliasing(const AllocationStore& allocations,
                                                  std::span<const TensorId> tensors) {
  // An undirected adjacency list built from every alias record, whether or not the record is still
  // live, so a view reaches its source and the source reaches all of its views.
  std::unordered_map<TensorId, std::vector<TensorId>> links;
  for (const Allocation& allocation : allocations) {
    if (const auto* alias = allocation.kind.alias()) {
      links[allocation.tensor].push_back(alias->source);
      links[alias->source].push_back(allocation.tensor);
    }
  }
  // The set is seeded with the request, so repeated tensors collapse; the worklist pushes a tensor
  // only when insert() reports it as new, so alias cycles still terminate.
  std::unordered_set<TensorId> closed(tensors.begin(), tensors.end());
  std::vector<TensorId> pending(tensors.begin(), tensors.end());
  while (!pending.empty()) {
    const TensorId tensor = pending.back();
    pending.pop_back();
    const auto found = links.find(tensor);
    if (found == links.end()) {
      continue;
    }
    for (const TensorId linked : found->second) {
      if (closed.insert(linked).second) {
        pending.push_back(linked);
      }
    }
  }
  return closed;
}

// Same tile and intersecting half-open byte ranges, with the ends formed in 64 bits so that
// address + size cannot wrap. For example, 0x100+0x20 meets 0x118+0x8, but not 0x120+0x8.
bool bytes_overlap(const Allocation& a, const Allocation& b) {
  return a.tile == b.tile && a.address < std::uint64_t{b.address} + b.size &&
         b.address < std::uint64_t{a.address} + a.size;
}

// Making the allocations at `marked` resident must not let a home share bytes of its tile with
// data that was never live beside it: storage released by an ended tensor may since hold another
// tensor. Overlaps that already shared phases before are not of this call's making.
Result<void> check_resident_overlaps(const AllocationStore& allocations, std::span<const std::uint64_t> marked) {
  // Only non-alias homes with bytes can take storage that another tensor reused; they are grouped
  // by tile so each other allocation is compared with the homes of its own tile only.
  const std::unordered_set<std::uint64_t> resident(marked.begin(), marked.end());
  std::unordered_map<std::uint16_t, std::vector<std::uint64_t>> homes_by_tile;
  for (const std::uint64_t position : marked) {
    const Allocation& home = allocations[position];
    if (!home.kind.alias() && home.size != 0) {
      homes_by_tile[home.tile].push_back(position);
    }
  }
  if (homes_by_tile.empty()) {
    return {};
  }
  for (std::uint64_t position = 0; position < allocations.size(); ++position) {
    const Allocation& other = allocations[position];
    const auto homes = homes_by_tile.find(other.tile);
    // Views are checked through their backing; only storage of its own can collide.
    if (homes == homes_by_tile.end() || other.kind.alias() || other.size == 0) {
      continue;
    }
    // A range with live_from ≥ live_until holds its bytes at no phase and is skipped, unless this
    // call is making it resident, because it is then live throughout.
    if (!resident.contains(position) && other.live_from >= other.live_until) {
      continue;
    }
    for (const std::uint64_t home_position : homes->second) {
      const Allocation& home = allocations[home_position];
      // Lifetimes are compared as they stand before the update. A pair that already shared a phase
      // passes, while shared bytes with disjoint lifetimes (say [0, 1) against [2, 3)) fail, since
      // residency would make the two live together.
      if (home_position == position || !bytes_overlap(home, other) ||
          lifetimes_overlap(home.live_from, home.live_until, other.live_from, other.live_until)) {
        continue;
      }
      return graph_error("resident tensor {} would overlap tensor {} on tile {}", home.tensor, other.tensor,
                         home.tile);
    }
  }
  return {};
}

// A view made resident must lie inside storage of its source that stays live for the whole
// program too, already or by this call.
Result<void> check_resident_aliases(const AllocationStore& allocations, std::span<const std::uint64_t> marked) {
  const std::unordered_set<std::uint64_t> resident(marked.begin(), marked.end());
  std::unordered_set<TensorId> sources;
  for (const std::uint64_t position : marked) {
    if (const auto* alias = allocations[position].kind.alias()) {
      sources.insert(alias->source);
    }
  }
  if (sources.empty()) {
    return {};
  }
  // The storage of those sources that is live for the whole program once the call is done.
  std::unordered_map<TensorId, std::vector<std::uint64_t>> resident_storage;
  for (std::uint64_t position = 0; position < allocations.size(); ++position) {
    const Allocation& storage = allocations[position];
    // A source's home-addressed storage counts when it is resident already or is among the
    // positions this call marks, so a view and its source can be made resident in one call.
    if (storage.kind.has_home_address() && sources.contains(storage.tensor) &&
        (storage.is_resident() || resident.contains(position))) {
      resident_storage[storage.tensor].push_back(position);
    }
  }
  for (const std::uint64_t position : marked) {
    const Allocation& view = allocations[position];
    const auto* alias = view.kind.alias();
    if (alias == nullptr || view.size == 0) {
      continue;
    }
    // operator[] yields an empty list for a source with no qualifying storage, so such a view
    // finds no candidate and fails.
    const std::vector<std::uint64_t>& candidates = resident_storage[alias->source];
    const bool backed = std::ranges::any_of(candidates, [&](std::uint64_t candidate) {
      const Allocation& storage = allocations[candidate];
      // The view must lie wholly inside one candidate on its tile. The candidate's start must not
      // exceed the view's, and its end must reach at least the view's end, with both ends formed
      // in 64 bits.
      return candidate != position && storage.tile == view.tile && storage.address <= view.address &&
             std::uint64_t{storage.address} + storage.size >= std::uint64_t{view.address} + view.size;
    });
    if (!backed) {
      return graph_error("resident alias {} lies outside every resident home of tensor {} on tile {}", view.tensor,
                         alias->source, view.tile);
    }
  }
  return {};
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  // The schedule's phase count serves as the end phase, so ended storage stays live through every
  // phase appended so far.
  const std::uint64_t phase = schedule.phases.size();
  std::unordered_set<TensorId> known;
  for (const Allocation& allocation : schedule.allocations) {
    known.insert(allocation.tensor);
  }
  // Every requested tensor must own at least one allocation; this is checked before alias closure,
  // so a typo fails instead of ending nothing.
  for (const TensorId tensor : tensors) {
    if (!known.contains(tensor)) {
      return graph_error("cannot end unknown tensor {}", tensor);
    }
  }

  const std::unordered_set<TensorId> closed = close_under_aliasing(schedule.allocations, tensors);
  std::vector<std::uint64_t> ended;
  for (std::uint64_t position = 0; position < schedule.allocations.size(); ++position) {
    const Allocation& allocation = schedule.allocations[position];
    // Only open home-addressed allocations are ended; allocations that already have a finite end
    // keep it.
    if (allocation.kind.has_home_address() && allocation.is_live_forever() && closed.contains(allocation.tensor)) {
      // Ending at `phase` would leave such an allocation with an empty or inverted range.
      if (allocation.live_from >= phase) {
        return graph_error("tensor cannot end before an alias becomes live");
      }
      ended.push_back(position);
    }
  }
  TRELM_TRY(check_caller_schedule(schedule));
  std::vector<AllocationEnd> endings;
  endings.reserve(ended.size());
  for (const std::uint64_t position : ended) {
    endings.push_back(AllocationEnd{position, phase});
  }
  // This check runs on the planned endings before they are applied, because an alias with a finite
  // end beyond `phase` would lose its backing.
  TRELM_TRY(check_endings_keep_aliases_backed(schedule.allocations.values(), endings));
  schedule.allocations.set_live_until(ended, phase);
  return {};
}

Result<void> make_tensors_resident_since(Schedule& schedule, std::uint64_t allocation_start,
                                         std::span<const TensorId> tensors) {
  const std::unordered_set<TensorId> requested(tensors.begin(), tensors.end());
  if (allocation_start > schedule.allocations.size()) {
    return graph_error("resident allocation start is out of range");
  }
  // Allocations before `allocation_start` are never changed by this call, so a requested tensor
  // found there is refused rather than left partly temporary.
  for (std::uint64_t position = 0; position < allocation_start; ++position) {
    if (requested.contains(schedule.allocations[position].tensor)) {
      return graph_error("newly appended tensors must not have allocations before allocation_start");
    }
  }
  const std::vector<std::uint64_t> homes =
      schedule.allocations.home_indices_for_tensors_since(requested, allocation_start);
  std::unordered_set<TensorId> retained;
  for (const std::uint64_t position : homes) {
    retained.insert(schedule.allocations[position].tensor);
  }
  // Each requested tensor needs at least one home at or after `allocation_start`.
  for (const TensorId tensor : tensors) {
    if (!retained.contains(tensor)) {
      return graph_error("cannot retain unknown tensor {}", tensor);
    }
  }
  TRELM_TRY(check_caller_schedule(schedule));
  TRELM_TRY(check_resident_overlaps(schedule.allocations, homes));
  TRELM_TRY(check_resident_aliases(schedule.allocations, homes));
  // The store is updated only after the caller-schedule, overlap and alias checks have all passed.
  schedule.allocations.set_resident(homes);
  return {};
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  // Starting at 0 covers every allocation and leaves the prefix check with nothing to test.
  return make_tensors_resident_since(schedule, 0, tensors);
}

}  // namespace trelm::rowwise
