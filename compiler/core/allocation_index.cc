#include "compiler/core/allocation_index.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {

std::uint64_t AllocationHeads::head(TensorId tensor) const {
  if (const auto* dense = std::get_if<Dense>(&value)) {
    return tensor.value < dense->heads.size() ? dense->heads[tensor.value] : NO_ALLOCATION_POSITION;
  }
  const auto& sparse = std::get<Sparse>(value).heads;
  const auto found = sparse.find(tensor);
  return found == sparse.end() ? NO_ALLOCATION_POSITION : found->second;
}

const Allocation* AllocationCandidates::advance() {
  while (current != NO_ALLOCATION_POSITION) {
    const std::uint64_t position = current;
    current = checked_at(next, position);
    const Allocation& allocation = checked_at(allocations, position);
    if (allocation.tile == tile) {
      return &allocation;
    }
  }
  return nullptr;
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations.begin(), allocations.end()),
      next_(allocations.size(), NO_ALLOCATION_POSITION),
      tile_next_(allocations.size(), NO_ALLOCATION_POSITION) {
  // The chains by tensor and tile: every allocation sorted by (tensor, tile, position), each run chained
  // upwards and its first position kept as the run's head.
  tile_heads_.reserve(allocations.size());
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    tile_heads_.push_back(TileHead{allocations[position].tensor.value, allocations[position].tile, position});
  }
  std::ranges::sort(tile_heads_, {}, [](const TileHead& head) { return std::tuple(head.tensor, head.tile, head.position); });
  std::size_t kept = 0;
  std::uint64_t previous_position = NO_ALLOCATION_POSITION;
  for (const TileHead head : tile_heads_) {
    if (kept > 0 && tile_heads_[kept - 1].tensor == head.tensor && tile_heads_[kept - 1].tile == head.tile) {
      tile_next_[previous_position] = head.position;
    } else {
      tile_heads_[kept++] = head;
    }
    previous_position = head.position;
  }
  tile_heads_.resize(kept);

  std::optional<std::uint64_t> maximum;
  for (const Allocation& allocation : allocations) {
    maximum = std::max(maximum.value_or(0), allocation.tensor.value);
  }
  // A table up to the largest identifier unless identifiers are much sparser than the allocations.
  const std::uint64_t dense_limit =
      std::max<std::uint64_t>(saturating_mul<std::uint64_t>(4, allocations.size()), 4096);
  if (maximum && *maximum <= dense_limit) {
    std::vector<std::uint64_t> heads(*maximum + 1, NO_ALLOCATION_POSITION);
    // Walking down leaves each head at the lowest position and chains the rest upwards.
    for (std::size_t position = allocations.size(); position-- > 0;) {
      const std::uint64_t tensor = allocations[position].tensor.value;
      next_[position] = heads[tensor];
      heads[tensor] = position;
    }
    heads_.value = AllocationHeads::Dense{std::move(heads)};
    return;
  }
  std::unordered_map<TensorId, std::uint64_t> heads;
  for (std::size_t position = allocations.size(); position-- > 0;) {
    const auto [slot, inserted] = heads.try_emplace(allocations[position].tensor, position);
    if (!inserted) {
      next_[position] = slot->second;
      slot->second = position;
    }
  }
  heads_.value = AllocationHeads::Sparse{std::move(heads)};
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto found = std::ranges::lower_bound(tile_heads_, std::pair(tensor.value, tile), {},
                                              [](const TileHead& head) { return std::pair(head.tensor, head.tile); });
  const bool present = found != tile_heads_.end() && found->tensor == tensor.value && found->tile == tile;
  return AllocationCandidates{allocations_, tile_next_, present ? found->position : NO_ALLOCATION_POSITION, tile};
}

Result<const Allocation*> AllocationIndex::live_home(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  const Allocation* first = nullptr;
  for (const Allocation& allocation : at(tensor, tile)) {
    if (!allocation.kind.has_home_address() || phase < allocation.live_from || phase >= allocation.live_until) {
      continue;
    }
    if (first == nullptr) {
      first = &allocation;
    } else if (allocation.address != first->address) {
      return memory_error("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}",
                          tensor, tile, phase, first->address, allocation.address);
    }
  }
  return first;
}

Result<std::uint32_t> AllocationIndex::home_address_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  TRELM_TRY_ASSIGN(const Allocation* const home, live_home(tensor, tile, phase));
  if (home == nullptr) {
    return memory_error("missing live home allocation for tensor {} on tile {} at phase {}; homes: {}", tensor, tile,
                        phase, home_lifetimes(tensor, tile));
  }
  return home->address;
}

std::string AllocationIndex::home_lifetimes(TensorId tensor, std::uint16_t tile) const {
  std::string text;
  for (const Allocation& allocation : at(tensor, tile)) {
    if (!allocation.kind.has_home_address()) {
      continue;
    }
    if (!text.empty()) {
      text += ',';
    }
    fmt::format_to(std::back_inserter(text), "0x{:x}/{}..{}/{:?}", allocation.address, allocation.live_from,
                   allocation.live_until, allocation.kind);
  }
  return text.empty() ? "none" : text;
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::uint64_t phase) const {
  // The exchange at phase e fills a buffer live over [e, e + 1), which the compute phase e + 1 reads
  // although its half-open lifetime has just ended: hence (live_from, live_until].
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.staging() != nullptr && allocation.live_from < phase && phase <= allocation.live_until) {
      return allocation.address;
    }
  }
  return home_address_at(tensor, tile, phase);
}

}  // namespace trelm
