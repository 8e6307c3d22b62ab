/*
 * Tracks the load of one exchange phase as transfers are added. Transfers are grouped by source,
 * tensor and byte count; the load keeps each tile's count of chunk groups and the groups that
 * reach more than one destination. change_for works out which tiles' counts a transfer raises and
 * which group it joins. admits checks the per-tile limit, then the reach bound on the joined group
 * and on every spread group, and apply records the change. add and try_add compute the change once
 * and pass it to both steps.
 */
#include "compiler/memory/exchange_phase_load.h"

#include <algorithm>

#include "compiler/core/memory_map.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Lowering splits a transfer into chunks of at most MAX_TRANSFER_BYTES, each a group of its own.
std::uint32_t chunks_of(std::uint32_t bytes) {
  // The ceiling division runs in 64 bits so byte counts near 2^32 do not wrap. Zero bytes still
  // count as one chunk, and MAX_TRANSFER_BYTES + 1 bytes make two.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{bytes} + MAX_TRANSFER_BYTES - 1) /
                                                                MAX_TRANSFER_BYTES));
}

}  // namespace

// A group shares a tile with at most 2 × (limit - 1) others when it reaches one destination, and the
// load holds a wider group to the same, so the colouring needs at most 2 × limit - 1 slots, each no
// longer than the largest chunk plus the transfer overhead and the cycle between slots.
std::uint32_t exchange_transfers_per_tile(std::uint32_t largest_transfer_bytes) {
  // Words are rounded up, so a 10-byte chunk is 3 words. A slot costs its words plus the overhead
  // plus one cycle between slots.
  const std::uint64_t chunk_words = (std::uint64_t{std::min(largest_transfer_bytes, MAX_TRANSFER_BYTES)} + 3) / 4;
  const std::uint64_t slot_cycles = chunk_words + EXCHANGE_TRANSFER_OVERHEAD_CYCLES + 1;
  // Slots start at cycles 0, s, 2s, …, so n = MAX_DELAY_ADVANCE / s + 1 slots fit. The largest
  // limit L with 2L - 1 ≤ n is (n + 1) / 2, which is at least 1 because n ≥ 1.
  return static_cast<std::uint32_t>((MAX_DELAY_ADVANCE / slot_cycles + 1) / 2);
}

ExchangePhaseLoad::ExchangePhaseLoad(std::uint16_t tile_count, std::uint32_t largest_transfer_bytes)
    : largest_bytes_(largest_transfer_bytes),
      limit_(exchange_transfers_per_tile(largest_transfer_bytes)),
      load_(tile_count, 0) {}

// A transfer under a new key raises both its source and its destination by its chunks. One whose
// destination is already among its group's tiles changes nothing. Otherwise only the destination
// grows.
ExchangePhaseLoad::Change ExchangePhaseLoad::change_for(const Transfer& transfer) const {
  TRELM_ASSERT(transfer.source_tile < load_.size() && transfer.destination_tile < load_.size(),
               "transfer from tile {} to tile {} in an exchange phase of {} tiles", transfer.source_tile,
               transfer.destination_tile, load_.size());
  TRELM_ASSERT(transfer.bytes <= largest_bytes_, "{}-byte transfer in an exchange phase of at most {} bytes",
               transfer.bytes, largest_bytes_);
  const std::uint32_t chunks = chunks_of(transfer.bytes);
  const auto found = group_of_.find(GroupKey{transfer.source_tile, transfer.tensor.value, transfer.bytes});
  if (found == group_of_.end()) {
    return Change{{{transfer.source_tile, chunks}, {transfer.destination_tile, chunks}}, nullptr};
  }
  const Group& group = groups_[found->second];
  if (std::ranges::find(group.tiles, transfer.destination_tile) != group.tiles.end()) {
    return Change{};
  }
  // The group pointer points into groups_. It is read by admits and then by apply, which does not
  // reallocate groups_ on this path.
  return Change{{{transfer.destination_tile, chunks}}, &group};
}

bool ExchangePhaseLoad::admits(const Transfer& transfer) const { return admits(transfer, change_for(transfer)); }

bool ExchangePhaseLoad::admits(const Transfer& transfer, const Change& change) const {
  // Every growth entry naming the tile is summed, so a change that lists one tile twice counts
  // both.
  const auto load_after = [&](std::uint16_t tile) {
    std::uint64_t load = load_[tile];
    for (const auto& [grown, chunks] : change.growth) {
      load += grown == tile ? chunks : 0;
    }
    return load;
  };
  for (const auto& [tile, chunks] : change.growth) {
    if (load_after(tile) > limit_) {
      return false;
    }
  }
  // A chunk of a group shares each of its tiles with the tile's other chunk groups.
  const std::uint64_t reach = 2 * (std::uint64_t{limit_} - 1);
  const auto within_reach = [&](const Group& group, bool joined) {
    // Each tile's load minus one is the number of other groups it shares. When joining, the new
    // destination is counted here because it is not yet in group.tiles.
    std::uint64_t shared = joined ? load_after(transfer.destination_tile) - 1 : 0;
    for (const std::uint16_t tile : group.tiles) {
      shared += load_after(tile) - 1;
    }
    return shared <= reach;
  };
  if (change.group != nullptr && !within_reach(*change.group, true)) {
    return false;
  }
  // The change can raise tiles of other spread groups, so each is rechecked; the joined group was
  // already checked with its new tile. Two-tile groups need no check, since the per-tile limit
  // alone keeps them within reach.
  return std::ranges::all_of(spread_, [&](std::size_t index) {
    const Group& group = groups_[index];
    return &group == change.group || within_reach(group, false);
  });
}

void ExchangePhaseLoad::add(const Transfer& transfer) {
  const Change change = change_for(transfer);
  // The change is computed once and used for both the check and the update.
  TRELM_ASSERT(admits(transfer, change), "exchange phase load takes a transfer it does not admit");
  apply(transfer, change);
}

void ExchangePhaseLoad::apply(const Transfer& transfer, const Change& change) {
  for (const auto& [tile, chunks] : change.growth) {
    load_[tile] += chunks;
  }
  // Empty growth means the destination repeats one of the group's tiles, so nothing is recorded
  // and no tile is duplicated.
  if (change.growth.empty()) {
    return;
  }
  const GroupKey key{transfer.source_tile, transfer.tensor.value, transfer.bytes};
  // The new index groups_.size() is stored only for a new key, and it matches the push that
  // follows.
  const auto [found, created] = group_of_.try_emplace(key, groups_.size());
  if (created) {
    groups_.push_back(Group{chunks_of(transfer.bytes), {transfer.source_tile, transfer.destination_tile}});
    return;
  }
  Group& group = groups_[found->second];
  group.tiles.push_back(transfer.destination_tile);
  // The third tile is the second destination. Tiles only grow and a destination is never added
  // twice, so each group enters spread_ at most once.
  if (group.tiles.size() == 3) {
    spread_.push_back(found->second);
  }
}

bool ExchangePhaseLoad::try_add(const Transfer& transfer) {
  const Change change = change_for(transfer);
  if (!admits(transfer, change)) {
    return false;
  }
  apply(transfer, change);
  return true;
}

// A fresh load over the same tiles and size has no groups, so only the per-tile limit can reject
// the transfer.
bool ExchangePhaseLoad::admits_alone(const Transfer& transfer) const {
  return ExchangePhaseLoad(static_cast<std::uint16_t>(load_.size()), largest_bytes_).admits(transfer);
}

}  // namespace trelm
