#include "compiler/lowering/exchange_resolution.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/checked_arithmetic.h"
#include "support/defect.h"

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
  std::vector<StagingAddresses::Entry> entries;
  for (const Transfer& transfer : transfers) {
    if (transfer.staging_address) {
      entries.push_back({transfer.tensor, *transfer.staging_address, transfer.destination_tile});
    }
  }
  return StagingAddresses(entries);
}

// Lookups in a table, one cursor per tile that moves forward through the tile's run. Lists that
// reach each tile in ascending tensor order, as planners commonly emit them, read each run once;
// lookups in any other order are still found, by searching.
class StagingCursor {
public:
  explicit StagingCursor(const StagingAddresses& table) : table_(table), at_(table.tile_bound(), 0) {}

  std::optional<std::uint32_t> find(const StagingLocation& location) {
    const std::span<const StagingAddresses::Entry> run = table_.on(location.tile);
    if (run.empty()) {
      return std::nullopt;
    }
    // Every entry before the cursor holds a smaller tensor, unless the cursor is at the start.
    std::size_t& at = at_[location.tile];
    std::size_t low = 0;
    std::size_t high = at;
    if (at == 0 || run[at - 1].tensor < location.tensor) {
      // Gallop forward: the tensor sought is usually at the cursor or just past it.
      low = at;
      for (std::size_t step = 1; high < run.size() && run[high].tensor < location.tensor; step *= 2) {
        low = high + 1;
        high = std::min(low + step, run.size());
      }
    }
    const auto first = run.begin() + static_cast<std::ptrdiff_t>(low);
    const auto last = run.begin() + static_cast<std::ptrdiff_t>(high);
    at = static_cast<std::size_t>(
        std::ranges::lower_bound(first, last, location.tensor, {}, &StagingAddresses::Entry::tensor) - run.begin());
    return at < run.size() && run[at].tensor == location.tensor ? std::optional(run[at].address) : std::nullopt;
  }

private:
  const StagingAddresses& table_;
  std::vector<std::size_t> at_;  // by tile
};

// Numbers the distinct (tensor, source tile) locations of a phase's transfers in order of first use,
// asked transfer by transfer in list order. When each tile's tensors come in ascending order, a
// location's transfers are consecutive among its tile's and the tile's last number serves; otherwise
// the transfers are grouped by tile and sorted once.
class SourceLocations {
public:
  explicit SourceLocations(std::span<const Transfer> transfers) : transfers_(transfers) {
    std::size_t tile_bound = 0;
    for (const Transfer& transfer : transfers) {
      tile_bound = std::max<std::size_t>(tile_bound, std::size_t{transfer.source_tile} + 1);
    }
    last_.assign(tile_bound, {});
    for (const Transfer& transfer : transfers) {
      std::optional<Last>& last = last_[transfer.source_tile];
      if (last && transfer.tensor < last->tensor) {
        number_by_sorting();
        return;
      }
      last = Last{transfer.tensor, 0};
    }
    std::ranges::fill(last_, std::nullopt);
  }

  // The number of the next transfer's location; numbers are handed out from 0 in order of first use.
  std::size_t next() {
    const std::size_t position = asked_++;
    if (by_sorting_) {
      std::size_t& number = first_use_[sorted_[position]];
      if (number == NONE) {
        number = count_++;
      }
      return number;
    }
    const Transfer& transfer = checked_at(transfers_, position);
    std::optional<Last>& last = last_[transfer.source_tile];
    if (!last || last->tensor != transfer.tensor) {
      last = Last{transfer.tensor, count_++};
    }
    return last->number;
  }

private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  struct Last {
    TensorId tensor;
    std::size_t number = 0;
  };
  struct At {
    TensorId tensor;
    std::size_t position = 0;
    std::uint16_t tile = 0;
  };

  void number_by_sorting() {
    by_sorting_ = true;
    std::vector<At> sources;
    sources.reserve(transfers_.size());
    for (std::size_t position = 0; position < transfers_.size(); ++position) {
      sources.push_back({transfers_[position].tensor, position, transfers_[position].source_tile});
    }
    TileRuns<At> by_tile(std::span<const At>(sources), [](const At& at) { return at.tile; });
    sorted_.resize(transfers_.size());
    std::size_t locations = 0;
    for (std::size_t tile = 0; tile < by_tile.tile_bound(); ++tile) {
      const std::span<At> run = by_tile.on(tile);
      std::ranges::sort(run, {}, [](const At& at) { return std::pair(at.tensor, at.position); });
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (k > 0 && run[k].tensor != run[k - 1].tensor) {
          ++locations;
        }
        sorted_[run[k].position] = locations;
      }
      if (!run.empty()) {
        ++locations;
      }
    }
    first_use_.assign(locations, NONE);
  }

  std::span<const Transfer> transfers_;
  std::size_t asked_ = 0;
  std::size_t count_ = 0;
  bool by_sorting_ = false;
  std::vector<std::optional<Last>> last_;  // by tile, while numbering as the transfers come
  std::vector<std::size_t> sorted_;        // by transfer, the location's number in (tile, tensor) order
  std::vector<std::size_t> first_use_;     // by number in (tile, tensor) order
};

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
  const std::optional<std::uint32_t> filled = same_phase.find(location);
  const std::optional<std::uint32_t> relayed = direct.find(location);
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


StagingAddresses::StagingAddresses(std::span<const Entry> entries)
    : entries_(entries, [](const Entry& entry) { return entry.tile; }) {
  entries_.compact([](std::span<Entry> run) {
    const auto by_tensor = [](const Entry& entry) { return entry.tensor; };
    if (std::ranges::adjacent_find(run, std::ranges::greater_equal{}, by_tensor) == run.end()) {
      return run.size();
    }
    // Stable, so that of several entries at one location the first given comes first and is kept.
    std::ranges::stable_sort(run, {}, by_tensor);
    const auto repeated =
        std::ranges::unique(run, [](const Entry& kept, const Entry& next) { return kept.tensor == next.tensor; });
    return static_cast<std::size_t>(repeated.begin() - run.begin());
  });
}

std::optional<std::uint32_t> StagingAddresses::find(const StagingLocation& location) const {
  const std::span<const Entry> run = on(location.tile);
  const auto found = std::ranges::lower_bound(run, location.tensor, {}, &Entry::tensor);
  return found != run.end() && found->tensor == location.tensor ? std::optional(found->address) : std::nullopt;
}

StagingAvailability::StagingAvailability(std::span<const Allocation> allocations, std::uint64_t phase_count)
    : additions_(phase_count + 1), removals_(phase_count + 1), filled_(phase_count) {
  // Sized exactly first: a phase can fill millions of buffers.
  std::vector<std::vector<StagingAddresses::Entry>> filled(phase_count);
  std::vector<std::size_t> filled_counts(phase_count, 0);
  for (const Allocation& allocation : allocations) {
    if (const auto* staging = allocation.kind.staging(); staging != nullptr && staging->phase < phase_count) {
      ++filled_counts[staging->phase];
    }
  }
  for (std::uint64_t staging_phase = 0; staging_phase < phase_count; ++staging_phase) {
    filled[staging_phase].reserve(filled_counts[staging_phase]);
  }
  for (const Allocation& allocation : allocations) {
    const auto* staging = allocation.kind.staging();
    if (staging == nullptr) {
      continue;
    }
    if (staging->phase < phase_count) {
      filled[staging->phase].push_back({allocation.tensor, allocation.address, allocation.tile});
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
  for (std::uint64_t staging_phase = 0; staging_phase < phase_count; ++staging_phase) {
    filled_[staging_phase] = StagingAddresses(filled[staging_phase]);
    filled[staging_phase] = {};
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

const StagingAddresses& StagingAvailability::filled_by(std::uint64_t phase) const {
  return checked_at(filled_, phase);
}

Result<PhaseResolution> resolve_transfers(const Schedule& schedule, const AllocationIndex& index, std::uint64_t phase,
                                          std::span<const Transfer> transfers,
                                          const StagingAvailability& availability) {
  const StagingAddresses direct = direct_staging(transfers);
  const StagingAddresses& same_phase = availability.filled_by(phase);
  StagingCursor landing(same_phase);
  // A fan-out sends one tensor from one tile many times; its source is chosen once, at its first transfer.
  SourceLocations source_locations(transfers);
  std::vector<SourceChoice> sources;
  PhaseResolution resolution;
  resolution.transfers.reserve(transfers.size());
  resolution.source_ready.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    const TensorId tensor = transfer.tensor;
    const std::uint16_t source = transfer.source_tile;
    const std::size_t location = source_locations.next();
    if (location == sources.size()) {
      TRELM_TRY_ASSIGN(SourceChoice choice,
                       choose_source(index, phase, {tensor, source}, availability, same_phase, direct));
      sources.push_back(choice);
    }
    const SourceChoice& choice = checked_at(sources, location);
    if (!choice.address) {
      return memory_error("missing source allocation for tensor {} on tile {} at phase {}; homes: {}; producers: {}",
                          tensor, source, phase, index.home_lifetimes(tensor, source),
                          producer_list(schedule, tensor, source));
    }

    const std::optional<std::uint32_t> destination_address =
        transfer.staging_address ? std::optional(*transfer.staging_address)
                                 : landing.find({tensor, transfer.destination_tile});
    if (!destination_address) {
      return memory_error("missing staging address for tensor {} on tile {}", tensor, transfer.destination_tile);
    }

    resolution.transfers.push_back(
        {source, transfer.destination_tile, transfer.bytes, *choice.address, *destination_address});
    resolution.source_ready.push_back(choice.ready);
  }
  return resolution;
}

}  // namespace trelm
