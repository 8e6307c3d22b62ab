#include "compiler/lowering/exchange_resolution.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "support/checked_arithmetic.h"
#include "support/defect.h"
#include "support/hash.h"

namespace trelm {

namespace {

// The compute phases that produce the tensor on the tile, for the missing-source message:
// "operation/phase", joined by ",".
std::string producer_list(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  std::string text;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Compute* compute = schedule.phases[phase].as_compute();
    if (compute == nullptr) {
      continue;
    }
    const auto producer = std::ranges::find_if(compute->commands, [&](const SharedKernelCommand& command) {
      return command && command->tile == tile && command->output == tensor;
    });
    if (producer == compute->commands.end()) {
      continue;
    }
    const SharedSpecializationKey& key = (*producer)->specialization;
    fmt::format_to(std::back_inserter(text), "{}{}/{}", text.empty() ? "" : ",",
                   key ? std::string_view(key->operation) : std::string_view(), phase);
  }
  return text;
}

// The landing addresses of this phase's transfers that carry their own, by (tensor, destination tile).
StagingAddresses direct_staging(std::span<const Transfer> transfers) {
  StagingAddresses staging;
  for (const Transfer& transfer : transfers) {
    if (transfer.staging_address) {
      staging.emplace(StagingLocation{transfer.tensor, transfer.destination_tile}, *transfer.staging_address);
    }
  }
  return staging;
}

std::optional<std::uint32_t> find_address(const StagingAddresses& addresses, const StagingLocation& location) {
  const auto found = addresses.find(location);
  return found == addresses.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
}

// How a source tile of the phase sends a tensor: whether it holds it at the
// start, and from where it sends (none when it cannot).
struct SourceChoice {
  bool ready = false;
  std::optional<std::uint32_t> address;
};

// The first ExchangeStaging allocation of the tensor on the tile filled by an earlier phase and live now.
std::optional<std::uint32_t> earlier_staging(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                             std::uint64_t phase) {
  for (const Allocation& allocation : index.at(tensor, tile)) {
    const auto* staging = allocation.kind.staging();
    if (staging != nullptr && staging->phase < phase && allocation.live_from <= phase &&
        phase < allocation.live_until) {
      return allocation.address;
    }
  }
  return std::nullopt;
}

// The home lookup runs first, so that disagreeing live homes fail even where another source serves.
Result<SourceChoice> choose_source(const AllocationIndex& index, std::uint64_t phase, const StagingLocation& location,
                                   const StagingAvailability& availability, const StagingAddresses& same_phase,
                                   const StagingAddresses& direct) {
  TRELM_TRY_ASSIGN(const Allocation* const home, index.live_home(location.tensor, location.tile, phase));
  const bool ready = availability.contains(location) || home != nullptr;
  const std::optional<std::uint32_t> earlier = earlier_staging(index, location.tensor, location.tile, phase);
  const std::optional<std::uint32_t> home_address =
      home != nullptr ? std::optional<std::uint32_t>(home->address) : std::nullopt;
  const std::optional<std::uint32_t> filled = find_address(same_phase, location);
  const std::optional<std::uint32_t> relayed = find_address(direct, location);
  // A source that holds the data already sends what it holds; otherwise it
  // forwards what this phase delivers to it.
  const auto first_of = [](std::initializer_list<std::optional<std::uint32_t>> candidates) {
    for (const auto& candidate : candidates) {
      if (candidate) {
        return candidate;
      }
    }
    return std::optional<std::uint32_t>();
  };
  return SourceChoice{ready, ready ? first_of({earlier, home_address, filled, relayed})
                                   : first_of({relayed, filled, earlier, home_address})};
}

}  // namespace

std::size_t StagingLocationHash::operator()(const StagingLocation& location) const noexcept {
  return hash_mix(hash_mix(0, location.tensor.value), location.tile);
}

std::size_t ResolvedTransferHash::operator()(const ResolvedTransfer& transfer) const noexcept {
  std::size_t seed = hash_mix(0, transfer.source_tile);
  seed = hash_mix(seed, transfer.destination_tile);
  seed = hash_mix(seed, transfer.bytes);
  seed = hash_mix(seed, transfer.source_address);
  return hash_mix(seed, transfer.destination_address);
}

StagingAvailability::StagingAvailability(std::span<const Allocation> allocations, std::uint64_t phase_count)
    : additions_(phase_count + 1), removals_(phase_count + 1), filled_(phase_count) {
  for (const Allocation& allocation : allocations) {
    const auto* staging = allocation.kind.staging();
    if (staging == nullptr) {
      continue;
    }
    if (staging->phase < phase_count) {
      filled_[staging->phase].emplace_back(StagingLocation{allocation.tensor, allocation.tile}, allocation.address);
    }
    // Data staged by exchange phase p can be read from the phase after it.
    const std::uint64_t available_from =
        std::max(allocation.live_from, saturating_add<std::uint64_t>(staging->phase, 1));
    if (available_from >= allocation.live_until || available_from >= phase_count) {
      continue;
    }
    const StagingLocation location{allocation.tensor, allocation.tile};
    additions_[available_from].push_back(location);
    // A copy that lives to the end of the program is never removed.
    if (allocation.live_until < phase_count + 1) {
      removals_[allocation.live_until].push_back(location);
    }
  }
}

Result<void> StagingAvailability::advance(std::uint64_t phase) {
  for (const StagingLocation& location : checked_at(removals_, phase)) {
    const auto count = counts_.find(location);
    if (count == counts_.end()) {
      return graph_error("staging lifetime removal underflow");
    }
    if (--count->second == 0) {
      counts_.erase(count);
    }
  }
  for (const StagingLocation& location : checked_at(additions_, phase)) {
    ++counts_[location];
  }
  return {};
}

StagingAddresses StagingAvailability::filled_by(std::uint64_t phase) const {
  StagingAddresses addresses;
  for (const auto& [location, address] : checked_at(filled_, phase)) {
    addresses.try_emplace(location, address);
  }
  return addresses;
}

Result<PhaseResolution> resolve_transfers(const Schedule& schedule, const AllocationIndex& index, std::uint64_t phase,
                                          std::span<const Transfer> transfers,
                                          const StagingAvailability& availability) {
  const StagingAddresses direct = direct_staging(transfers);
  const StagingAddresses same_phase = availability.filled_by(phase);
  // A fan-out sends one tensor from one tile many times; its source is chosen once.
  std::unordered_map<StagingLocation, SourceChoice, StagingLocationHash> sources;
  PhaseResolution resolution;
  resolution.transfers.reserve(transfers.size());
  resolution.source_ready.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    const TensorId tensor = transfer.tensor;
    const std::uint16_t source = transfer.source_tile;
    const auto [choice, first_use] = sources.try_emplace(StagingLocation{tensor, source});
    if (first_use) {
      TRELM_TRY_ASSIGN(choice->second, choose_source(index, phase, {tensor, source}, availability, same_phase, direct));
    }
    if (!choice->second.address) {
      return memory_error("missing source allocation for tensor {} on tile {} at phase {}; homes: {}; producers: {}",
                          tensor, source, phase, index.home_lifetimes(tensor, source),
                          producer_list(schedule, tensor, source));
    }

    std::optional<std::uint32_t> destination_address = transfer.staging_address;
    if (!destination_address) {
      destination_address = find_address(same_phase, {tensor, transfer.destination_tile});
    }
    if (!destination_address) {
      return memory_error("missing staging address for tensor {} on tile {}", tensor, transfer.destination_tile);
    }

    resolution.transfers.push_back(
        {source, transfer.destination_tile, transfer.bytes, *choice->second.address, *destination_address});
    resolution.source_ready.push_back(choice->second.ready);
  }
  return resolution;
}

Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                  const PhaseResolution& resolution) {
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
    for (std::uint32_t offset = 0; offset < resolved.bytes;) {
      const std::uint32_t chunk = std::min(resolved.bytes - offset, MAX_CHUNK_BYTES);
      const std::optional<std::uint32_t> source_address = checked_add(resolved.source_address, offset);
      if (!source_address) {
        return memory_error("split exchange source address overflow");
      }
      const std::optional<std::uint32_t> destination_address = checked_add(resolved.destination_address, offset);
      if (!destination_address) {
        return memory_error("split exchange destination address overflow");
      }
      offset += chunk;

      const auto [slot, created] = group_of_chunk.try_emplace(
          ChunkKey{resolved.source_tile, transfer.tensor, *source_address, chunk}, groups.size());
      if (created) {
        groups.push_back(PendingGroup{
            resolved.source_tile, transfer.tensor, chunk, *source_address, {}, resolution.source_ready[position]});
      }
      groups[slot->second].destinations.emplace_back(resolved.destination_tile, *destination_address);
    }
  }

  for (PendingGroup& group : groups) {
    auto& destinations = group.destinations;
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
