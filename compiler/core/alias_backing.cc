/*
 * Answers whether each HomeAlias is backed by real storage of its source, and checks that proposed
 * earlier ends of allocations keep it so. `homes_by_location` builds a table from each (tensor,
 * tile) to the positions of its homes, which feeds the lookup that `AliasBacking` searches.
 * `AliasBacking` walks from an alias through covering homes of its source, depth first, and
 * remembers a per-allocation state so later questions reuse earlier answers.
 * `check_endings_keep_aliases_backed` builds one backing over the list as it is and one over a
 * copy with the new ends, and both share that single home table.
 */
#include "compiler/core/alias_backing.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "compiler/core/live_home.h"
#include "support/defect.h"

namespace trelm {

// Both Home and HomeAlias count as homes here, and only ExchangeStaging is left out; positions are
// pushed in ascending order, so each vector is in list order.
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

// A location missing from the table yields an empty span, so `search` finds no candidate there and
// the alias counts as unbacked; the lambda holds `homes` by reference, which is why the table must
// outlive the object.
AliasBacking::AliasBacking(std::span<const Allocation> allocations, const HomesByLocation& homes)
    : AliasBacking(allocations, [&homes](const TensorOnTile& location) -> std::span<const std::uint64_t> {
        const auto found = homes.find(location);
        return found == homes.end() ? std::span<const std::uint64_t>() : std::span(found->second);
      }) {}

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
    // After a success, visited nodes still marked Visiting failed only because the cycle cut
    // skipped an alias on the current path, which may later prove backed, so they go back to
    // Unknown rather than Unbacked.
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
  // Marking the node Visiting before its candidates are tried is what breaks cycles: a Visiting
  // candidate is neither Backed nor Unknown, so A→B→A stops at A instead of recursing forever or
  // backing itself.
  state_[position] = State::Visiting;
  visited.push_back(position);
  const Allocation& view = allocations_[position];
  for (const std::uint64_t candidate : homes_(TensorOnTile{view.kind.alias()->source, view.tile})) {
    const Allocation& home = checked_at(allocations_, candidate);
    // The candidate must be another allocation that holds the view's bytes over its whole
    // lifetime; an alias whose source is its own tensor finds itself among the candidates and is
    // skipped.
    if (candidate == position || !home_holds(home, view.address, view.size, view.live_from, view.live_until)) {
      continue;
    }
    // A Home backs at once and an alias already known Backed backs too; an Unknown alias is
    // searched recursively, while Unbacked and Visiting candidates are passed over.
    const bool backed = home.kind.is_home() || state_[candidate] == State::Backed ||
                        (state_[candidate] == State::Unknown && search(candidate, visited));
    if (backed) {
      state_[position] = State::Backed;
      return true;
    }
  }
  // The state stays Visiting on failure; `is_backed` settles it once the whole search is over.
  return false;
}

Result<void> check_endings_keep_aliases_backed(std::span<const Allocation> allocations,
                                               std::span<const AllocationEnd> endings) {
  std::unordered_map<std::uint64_t, std::uint64_t> new_ends;
  std::unordered_set<std::uint16_t> tiles;
  for (const AllocationEnd& ending : endings) {
    // When one position appears in several endings, the last one given wins.
    new_ends[ending.position] = ending.live_until;
    tiles.insert(checked_at(allocations, ending.position).tile);
  }
  // Only an alias on a tile where storage ends can lose its backing, and only one that still lives.
  std::vector<std::uint64_t> outliving;
  for (std::uint64_t position = 0; position < allocations.size(); ++position) {
    const Allocation& alias = allocations[position];
    const auto ended = new_ends.find(position);
    const std::uint64_t live_until = ended == new_ends.end() ? alias.live_until : ended->second;
    // An alias that ends its own lifetime early counts only while it still lives: an alias live
    // from phase 4 whose new end is 4 has an empty range and is skipped.
    if (alias.kind.alias() != nullptr && tiles.contains(alias.tile) && alias.live_from < live_until &&
        alias.size != 0) {
      outliving.push_back(position);
    }
  }
  if (outliving.empty()) {
    return {};
  }
  std::vector<Allocation> after(allocations.begin(), allocations.end());
  for (const auto& [position, live_until] : new_ends) {
    after[position].live_until = live_until;
  }
  // Lifetimes do not decide which allocations are homes: one table serves both lists.
  const HomesByLocation homes = homes_by_location(allocations);
  AliasBacking backed_before(allocations, homes);
  AliasBacking backed_after(after, homes);
  for (const std::uint64_t position : outliving) {
    // Only an alias that goes from backed to unbacked is reported; one that was unbacked before is
    // left alone.
    if (!backed_before.is_backed(position) || backed_after.is_backed(position)) {
      continue;
    }
    const Allocation& alias = after[position];
    const TensorId source = alias.kind.alias()->source;
    std::optional<std::uint64_t> source_end;
    std::uint64_t tile_end = std::numeric_limits<std::uint64_t>::max();
    // Picks the phase for the message: the earliest new end of the source on the alias's tile, or
    // else the earliest of any ending on that tile. With endings on the tile of tensor 7 to phase
    // 9 and of the source to 12, it reports 12; without the source's ending, 9.
    for (const AllocationEnd& ending : endings) {
      const Allocation& ended = after[ending.position];
      if (ended.tile != alias.tile) {
        continue;
      }
      tile_end = std::min(tile_end, ending.live_until);
      if (ended.tensor == source) {
        source_end = std::min(source_end.value_or(ending.live_until), ending.live_until);
      }
    }
    // Only the first stranded alias in list order is reported.
    return graph_error("tensor {} cannot end at phase {} while its alias {} on tile {} at 0x{:x} stays live until "
                       "phase {}",
                       source, source_end.value_or(tile_end), alias.tensor, alias.tile, alias.address,
                       alias.live_until);
  }
  return {};
}

}  // namespace trelm
