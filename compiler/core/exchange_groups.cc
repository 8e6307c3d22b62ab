/*
 * Turns one phase's transfers and their resolved addresses into fan-out groups. Each transfer is
 * cut into chunks of at most MAX_TRANSFER_BYTES, and chunks with the same source tile, tensor,
 * source address and length share one group, found through a hash map from that key to the group's
 * index. Each group's destinations are then ordered by tile, with each tile kept once.
 */
#include "compiler/core/exchange_groups.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "compiler/core/memory_map.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"
#include "support/hash.h"

namespace trelm {

// Mixes all five fields in a fixed order, so transfers that are equal under the defaulted == hash
// alike.
std::size_t ResolvedTransferHash::operator()(const ResolvedTransfer& transfer) const noexcept {
  std::size_t seed = hash_mix(0, transfer.source_tile);
  seed = hash_mix(seed, transfer.destination_tile);
  seed = hash_mix(seed, transfer.bytes);
  seed = hash_mix(seed, transfer.source_address);
  return hash_mix(seed, transfer.destination_address);
}

Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                  const PhaseResolution& resolution) {
  // Resolution entries pair with transfers by position, so the three sequences must have equal
  // length.
  TRELM_ASSERT(resolution.transfers.size() == transfers.size() && resolution.source_ready.size() == transfers.size(),
               "{} transfers resolved as {}", transfers.size(), resolution.transfers.size());
  using ChunkKey = std::tuple<std::uint16_t, TensorId, std::uint32_t, std::uint32_t>;
  struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& key) const noexcept {
      return hash_mix(hash_mix(hash_mix(hash_mix(0, std::get<0>(key)), std::get<1>(key).value), std::get<2>(key)),
                      std::get<3>(key));
    }
  };
  std::unordered_map<ChunkKey, std::size_t, ChunkKeyHash> group_of_chunk;
  std::vector<PendingGroup> groups;

  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    const ResolvedTransfer& resolved = resolution.transfers[position];
    // A zero-byte transfer yields no chunk. For example, MAX_TRANSFER_BYTES + 8 bytes gives two
    // chunks: one at offset 0, and an 8-byte one at offset MAX_TRANSFER_BYTES.
    for (std::uint32_t offset = 0; offset < resolved.bytes;) {
      const std::uint32_t chunk = std::min(resolved.bytes - offset, MAX_TRANSFER_BYTES);
      const std::optional<std::uint32_t> source_address = checked_add(resolved.source_address, offset);
      if (!source_address) {
        return memory_error("split exchange source address overflow");
      }
      const std::optional<std::uint32_t> destination_address = checked_add(resolved.destination_address, offset);
      if (!destination_address) {
        return memory_error("split exchange destination address overflow");
      }
      // Advanced only after both addresses are computed, since they use the chunk's starting
      // offset.
      offset += chunk;

      // The length is part of the key, so chunks at one address but of different sizes stay in
      // separate groups.
      const auto [slot, created] = group_of_chunk.try_emplace(
          ChunkKey{resolved.source_tile, transfer.tensor, *source_address, chunk}, groups.size());
      if (created) {
        // The group keeps the readiness of the transfer that created it; transfers merged into it
        // later leave that unchanged.
        groups.push_back(PendingGroup{
            resolved.source_tile, transfer.tensor, chunk, *source_address, {}, resolution.source_ready[position]});
      }
      groups[slot->second].destinations.emplace_back(resolved.destination_tile, *destination_address);
    }
  }

  for (PendingGroup& group : groups) {
    auto& destinations = group.destinations;
    // Stable and keyed by tile only, so the unique call below keeps the first-added address for
    // each tile.
    std::ranges::stable_sort(destinations, {}, &std::pair<std::uint16_t, std::uint32_t>::first);
    // Validation lets one tensor reach a tile once per phase, so a repeated tile
    // can only repeat the same landing address.
    const auto repeated = std::ranges::unique(destinations, [&group](const auto& kept, const auto& next) {
      if (kept.first != next.first) {
        return false;
      }
      TRELM_ASSERT(kept.second == next.second, "tensor {} lands on tile {} at 0x{:x} and 0x{:x}", group.tensor,
                   kept.first, kept.second, next.second);
      return true;
    });
    destinations.erase(repeated.begin(), repeated.end());
  }
  return groups;
}

}  // namespace trelm
