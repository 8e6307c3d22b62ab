#include "compiler/core/transfer_validation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/core/tile_runs.h"
#include "support/checked_arithmetic.h"

namespace trelm {

namespace {

struct StagingRange {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t end = 0;

  auto operator<=>(const StagingRange&) const = default;
};

// A transfer's (destination tile, tensor) pair and where it stands in the list.
struct Target {
  TensorId tensor;
  std::size_t position = 0;
  std::uint16_t tile = 0;
};

// The position of the first transfer that targets a tile and tensor an earlier transfer targets,
// or the list's length when none does. Lists are commonly built so that each tile receives its
// tensors in ascending order, which rules out a repeat on that tile; only the transfers to the other
// tiles are grouped by tile and sorted.
std::size_t first_repeated_target(std::span<const Transfer> transfers) {
  std::size_t tile_bound = 0;
  for (const Transfer& transfer : transfers) {
    tile_bound = std::max<std::size_t>(tile_bound, std::size_t{transfer.destination_tile} + 1);
  }
  std::vector<std::optional<TensorId>> last(tile_bound);
  std::vector<bool> unordered(tile_bound, false);
  bool any_unordered = false;
  for (const Transfer& transfer : transfers) {
    std::optional<TensorId>& previous = last[transfer.destination_tile];
    if (previous && !(*previous < transfer.tensor)) {
      unordered[transfer.destination_tile] = true;
      any_unordered = true;
    }
    previous = transfer.tensor;
  }
  if (!any_unordered) {
    return transfers.size();
  }

  std::vector<Target> targets;
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    if (unordered[transfers[position].destination_tile]) {
      targets.push_back({transfers[position].tensor, position, transfers[position].destination_tile});
    }
  }
  TileRuns<Target> by_tile(std::span<const Target>(targets), [](const Target& target) { return target.tile; });
  std::size_t first = transfers.size();
  for (std::size_t tile = 0; tile < by_tile.tile_bound(); ++tile) {
    const std::span<Target> run = by_tile.on(tile);
    std::ranges::sort(run, {}, [](const Target& target) { return std::pair(target.tensor, target.position); });
    for (std::size_t k = 1; k < run.size(); ++k) {
      if (run[k - 1].tensor == run[k].tensor) {
        first = std::min(first, run[k].position);
      }
    }
  }
  return first;
}

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  const std::size_t first_repeat = first_repeated_target(transfers);
  std::vector<StagingRange> staged;
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (transfer.staging_address) {
      const std::uint32_t address = *transfer.staging_address;
      if (address % 4 != 0) {
        return graph_error("exchange staging address is not word aligned");
      }
      const std::optional<std::uint32_t> end = checked_add(address, transfer.bytes);
      if (!end) {
        return memory_error("exchange staging address overflow");
      }
      staged.push_back({transfer.destination_tile, address, *end});
    }
    if (position == first_repeat) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  std::ranges::sort(staged);
  for (std::size_t i = 1; i < staged.size(); ++i) {
    const StagingRange& first = staged[i - 1];
    const StagingRange& second = staged[i];
    if (first.tile == second.tile && first.end > second.address) {
      return memory_error("direct exchange staging regions overlap on one tile");
    }
  }
  return {};
}

}  // namespace trelm
