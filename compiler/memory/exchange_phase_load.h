// How many transfers one exchange phase can carry and still encode.
//
// Lowering runs a phase's transfers in slots, one slot after the other. A slot holds groups that share
// no tile, where a group is one chunk (at most MAX_TRANSFER_BYTES) of one tensor sent from one tile to
// every tile it reaches in the phase. Every slot must start within MAX_DELAY_ADVANCE cycles of the
// phase's start, and a slot lasts at most its largest chunk's words plus
// EXCHANGE_TRANSFER_OVERHEAD_CYCLES. The slots come from a greedy colouring, which needs at most one
// slot more than the groups any one group shares a tile with.
//
// Every planner that fills an exchange phase keeps it within that reach through one load per phase:
// each tile takes part in at most `exchange_transfers_per_tile` groups, and a group that reaches
// several tiles shares them with no more groups than a transfer between two tiles can. A planner moves
// a transfer the load does not admit to a later phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"

namespace trelm {

// The most groups one tile may take part in within one exchange phase whose transfers carry at most
// `largest_transfer_bytes` each (chunks of MAX_TRANSFER_BYTES for a larger one); at least 1.
std::uint32_t exchange_transfers_per_tile(std::uint32_t largest_transfer_bytes);

// The groups of one exchange phase being filled, per tile.
class ExchangePhaseLoad {
public:
  // A phase over tiles [0, tile_count) whose transfers carry at most `largest_transfer_bytes` each.
  ExchangePhaseLoad(std::uint16_t tile_count, std::uint32_t largest_transfer_bytes);

  // Whether the phase still encodes once `transfer` is added. A transfer beyond the tiles or larger
  // than the phase's largest is the caller's defect.
  bool admits(const Transfer& transfer) const;
  // Adds a transfer the load admits; one it does not admit is the caller's defect.
  void add(const Transfer& transfer);
  // Adds the transfer when the load admits it; true when added.
  bool try_add(const Transfer& transfer);

  // Whether an empty phase admits `transfer`: false only for a transfer of more chunks than a tile may
  // take part in.
  bool admits_alone(const Transfer& transfer) const;

private:
  // One tensor sent from one tile: lowering joins its transfers to every destination into one group
  // per chunk.
  struct Group {
    std::uint32_t chunks = 0;
    std::vector<std::uint16_t> tiles;  // the source first, then every destination
  };
  using GroupKey = std::tuple<std::uint16_t, std::uint64_t, std::uint32_t>;  // source, tensor, bytes

  // The load's change if `transfer` is added: the tiles whose group counts grow and by how much, and
  // the group it joins, when it joins one. Empty when the transfer repeats a destination of its group.
  struct Change {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> growth;
    const Group* group = nullptr;
  };
  Change change_for(const Transfer& transfer) const;
  bool admits(const Transfer& transfer, const Change& change) const;
  // Records what change_for found the transfer changes.
  void apply(const Transfer& transfer, const Change& change);

  std::uint32_t largest_bytes_;
  std::uint32_t limit_;
  std::vector<std::uint32_t> load_;  // per tile: the chunk groups it takes part in
  std::map<GroupKey, std::size_t> group_of_;
  std::vector<Group> groups_;
  std::vector<std::size_t> spread_;  // groups that reach more than one destination
};

}  // namespace trelm
