#include "compiler/core/transfer_validation.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "support/checked_arithmetic.h"

namespace trelm {

namespace {

struct StagingRange {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t end = 0;

  auto operator<=>(const StagingRange&) const = default;
};

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  std::vector<StagingRange> staged;
  std::set<std::pair<std::uint16_t, TensorId>> targets;
  for (const Transfer& transfer : transfers) {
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
    if (!targets.emplace(transfer.destination_tile, transfer.tensor).second) {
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
