// Which home aliases are backed by storage of their source: the rule that
// allocation validation applies to every alias, and that lifetime ending keeps
// when it ends the storage behind one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/ids.h"

namespace trelm {

// A tensor on a tile.
struct TensorOnTile {
  TensorId tensor;
  std::uint16_t tile = 0;
  bool operator==(const TensorOnTile&) const = default;
};

struct TensorOnTileHash {
  std::size_t operator()(const TensorOnTile& location) const noexcept;
};

// Positions of every Home and HomeAlias of a tensor on a tile, in list order. Used for lookup only.
using HomesByLocation = std::unordered_map<TensorOnTile, std::vector<std::uint64_t>, TensorOnTileHash>;

HomesByLocation homes_by_location(std::span<const Allocation> allocations);

// Decides which aliases are backed: covered (bytes and phases) by a Home of their source on their
// tile, or by an alias of it that is itself backed, through a chain that ends in a Home. An alias
// never backs itself and a cycle of aliases backs nothing, so data placed only inside views of each
// other cannot pass for storage. Answers are remembered between calls.
class AliasBacking {
public:
  // `homes` are the homes of `allocations`; both must outlive the object.
  AliasBacking(std::span<const Allocation> allocations, const HomesByLocation& homes)
      : allocations_(allocations), homes_(homes), state_(allocations.size(), State::Unknown) {}

  // Whether the alias at `position` of the allocation list is backed.
  bool is_backed(std::uint64_t position);

private:
  enum class State : std::uint8_t { Unknown, Visiting, Backed, Unbacked };

  bool search(std::uint64_t position, std::vector<std::uint64_t>& visited);

  std::span<const Allocation> allocations_;
  const HomesByLocation& homes_;
  std::vector<State> state_;
};

}  // namespace trelm
