#include "compiler/core/alias_backing.h"

#include "support/defect.h"
#include "support/hash.h"

namespace trelm {
namespace {

// Whether `home` holds the bytes and the phases of `view`; `view_end` is its saturated end.
bool covers(const Allocation& home, const Allocation& view, std::uint32_t view_end) {
  return home.address <= view.address && home.saturating_end() >= view_end && home.live_from <= view.live_from &&
         home.live_until >= view.live_until;
}

}  // namespace

std::size_t TensorOnTileHash::operator()(const TensorOnTile& location) const noexcept {
  return hash_mix(hash_mix(0, location.tensor.value), location.tile);
}

HomesByLocation homes_by_location(std::span<const Allocation> allocations) {
  HomesByLocation homes;
  for (std::uint64_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (allocation.kind.has_home_address()) {
      homes[TensorOnTile{allocation.tensor, allocation.tile}].push_back(position);
    }
  }
  return homes;
}

bool AliasBacking::is_backed(std::uint64_t position) {
  TRELM_ASSERT(checked_at(allocations_, position).kind.alias() != nullptr, "allocation {} is not an alias", position);
  if (state_[position] != State::Unknown) {
    return state_[position] == State::Backed;
  }
  std::vector<std::uint64_t> visited;
  const bool backed = search(position, visited);
  // A failed search reached everything reachable from each node it visited:
  // none of them is backed. A successful one has marked its path already.
  for (const std::uint64_t node : visited) {
    if (!backed) {
      state_[node] = State::Unbacked;
    } else if (state_[node] == State::Visiting) {
      state_[node] = State::Unknown;
    }
  }
  return backed;
}

// Depth-first over covering links, each alias entered once per search.
bool AliasBacking::search(std::uint64_t position, std::vector<std::uint64_t>& visited) {
  state_[position] = State::Visiting;
  visited.push_back(position);
  const Allocation& view = allocations_[position];
  const std::uint32_t view_end = view.saturating_end();
  const auto candidates = homes_.find(TensorOnTile{view.kind.alias()->source, view.tile});
  if (candidates == homes_.end()) {
    return false;
  }
  for (const std::uint64_t candidate : candidates->second) {
    const Allocation& home = allocations_[candidate];
    if (candidate == position || !covers(home, view, view_end)) {
      continue;
    }
    const bool backed = home.kind.is_home() || state_[candidate] == State::Backed ||
                        (state_[candidate] == State::Unknown && search(candidate, visited));
    if (backed) {
      state_[position] = State::Backed;
      return true;
    }
  }
  return false;
}

}  // namespace trelm
