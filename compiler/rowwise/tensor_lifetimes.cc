#include "compiler/rowwise/tensor_lifetimes.h"

#include <unordered_map>
#include <unordered_set>

#include "compiler/core/allocation.h"

namespace trelm::rowwise {

namespace {

// The tensors together with every tensor reachable from them over alias records (view to source
// and source to view), whatever the lifetime of the record.
std::unordered_set<TensorId> close_under_aliasing(const AllocationStore& allocations,
                                                  std::span<const TensorId> tensors) {
  std::unordered_map<TensorId, std::vector<TensorId>> links;
  for (const Allocation& allocation : allocations) {
    if (const auto* alias = allocation.kind.alias()) {
      links[allocation.tensor].push_back(alias->source);
      links[alias->source].push_back(allocation.tensor);
    }
  }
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

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::uint64_t phase = schedule.phases.size();
  std::unordered_set<TensorId> known;
  for (const Allocation& allocation : schedule.allocations) {
    known.insert(allocation.tensor);
  }
  for (const TensorId tensor : tensors) {
    if (!known.contains(tensor)) {
      return graph_error("cannot end unknown tensor {}", tensor);
    }
  }

  const std::unordered_set<TensorId> closed = close_under_aliasing(schedule.allocations, tensors);
  std::vector<std::uint64_t> ended;
  for (std::uint64_t position = 0; position < schedule.allocations.size(); ++position) {
    const Allocation& allocation = schedule.allocations[position];
    if (allocation.kind.has_home_address() && allocation.is_live_forever() && closed.contains(allocation.tensor)) {
      if (allocation.live_from >= phase) {
        return graph_error("tensor cannot end before an alias becomes live");
      }
      ended.push_back(position);
    }
  }
  schedule.allocations.set_live_until(ended, phase);
  return {};
}

Result<void> make_tensors_resident_since(Schedule& schedule, std::uint64_t allocation_start,
                                         std::span<const TensorId> tensors) {
  const std::unordered_set<TensorId> requested(tensors.begin(), tensors.end());
  if (allocation_start > schedule.allocations.size()) {
    return graph_error("resident allocation start is out of range");
  }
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
  for (const TensorId tensor : tensors) {
    if (!retained.contains(tensor)) {
      return graph_error("cannot retain unknown tensor {}", tensor);
    }
  }
  schedule.allocations.set_resident(homes);
  return {};
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  return make_tensors_resident_since(schedule, 0, tensors);
}

}  // namespace trelm::rowwise
