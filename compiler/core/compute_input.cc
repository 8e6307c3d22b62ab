#include "compiler/core/compute_input.h"

#include <ranges>

namespace trelm {

std::optional<std::uint32_t> direct_staging_before(std::span<const Phase> phases, std::uint64_t phase,
                                                   TensorId tensor, std::uint16_t tile) {
  if (phase == 0 || phase > phases.size()) {
    return std::nullopt;
  }
  const Phase::Exchange* exchange = phases[phase - 1].as_exchange();
  if (exchange == nullptr) {
    return std::nullopt;
  }
  for (const Transfer& transfer : std::views::reverse(exchange->transfers)) {
    if (transfer.tensor == tensor && transfer.destination_tile == tile && transfer.staging_address) {
      return *transfer.staging_address;
    }
  }
  return std::nullopt;
}

Result<ComputeInputRead> read_compute_input(const AllocationIndex& index, std::optional<std::uint32_t> direct_staged,
                                            TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
  if (direct_staged) {
    return ComputeInputRead{ComputeInputRead::From::DirectStaging, *direct_staged};
  }
  // The exchange at phase e fills a buffer live over [e, e + 1), which the compute phase e + 1 reads
  // although its half-open lifetime has just ended: hence (live_from, live_until].
  for (const IndexedAllocation& allocation : index.at(tensor, tile).entries) {
    if (allocation.staging && allocation.live_from < phase && phase <= allocation.live_until) {
      return ComputeInputRead{ComputeInputRead::From::StagingBuffer, allocation.address};
    }
  }
  TRELM_TRY_ASSIGN(const std::uint32_t home, index.home_address_at(tensor, tile, phase));
  return ComputeInputRead{ComputeInputRead::From::Home, home};
}

}  // namespace trelm
