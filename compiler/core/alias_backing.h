// Which home aliases are backed by storage of their source: the rule that
// allocation validation applies to every alias, that the planners ask of an
// alias a caller's view lies in, and that every ending of storage keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/tensor_on_tile.h"

namespace trelm {

// Positions of every Home and HomeAlias of a tensor on a tile, in list order. Used for lookup only.
using HomesByLocation = std::unordered_map<TensorOnTile, std::vector<std::uint64_t>, TensorOnTileHash>;

HomesByLocation homes_by_location(std::span<const Allocation> allocations);

// The positions of a tensor's homes on a tile, in list order; the span stays valid while the backing
// that asked for it is in use.
using HomeLookup = std::function<std::span<const std::uint64_t>(const TensorOnTile&)>;

// Decides which aliases are backed: covered (bytes and phases) by a Home of their source on their
// tile, or by an alias of it that is itself backed, through a chain that ends in a Home. An alias
// never backs itself and a cycle of aliases backs nothing, so data placed only inside views of each
// other cannot pass for storage. Answers are remembered between calls.
class AliasBacking {
public:
  // `homes` are the homes of `allocations`; both must outlive the object.
  AliasBacking(std::span<const Allocation> allocations, const HomesByLocation& homes);
  // The homes looked up as the search needs them; `allocations` must outlive the object.
  AliasBacking(std::span<const Allocation> allocations, HomeLookup homes)
      : allocations_(allocations), homes_(std::move(homes)), state_(allocations.size(), State::Unknown) {}

  // Whether the alias at `position` of the allocation list is backed.
  bool is_backed(std::uint64_t position);

private:
  enum class State : std::uint8_t { Unknown, Visiting, Backed, Unbacked };

  bool search(std::uint64_t position, std::vector<std::uint64_t>& visited);

  std::span<const Allocation> allocations_;
  HomeLookup homes_;
  std::vector<State> state_;
};

// A new, earlier end for the allocation at `position`.
struct AllocationEnd {
  std::uint64_t position = 0;
  std::uint64_t live_until = 0;
};

// Ending storage must not strand an alias: an alias that is backed now and still lives once the
// allocations end as given must still be backed then. Aliases that are unbacked already are not the
// ending's doing. Graph error "tensor {} cannot end at phase {} while its alias {} on tile {} at 0x{:x}
// stays live until phase {}", naming the alias's source, the earliest new end on the alias's tile
// (of its source where the source ends there), the alias, where it lies and its end.
Result<void> check_endings_keep_aliases_backed(std::span<const Allocation> allocations,
                                               std::span<const AllocationEnd> endings);

}  // namespace trelm
