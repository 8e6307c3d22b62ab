// The fan-out groups of one exchange phase: where each transfer's bytes come
// from and land, and the cutting of the transfers into chunks of at most one
// plan, merged into one group for each block that one tile sends. Exchange
// lowering groups every phase so, and so does a planner that must know whether
// its own phase encodes (exchange_slots.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"

namespace trelm {

// Where one transfer's bytes come from and land. The tensor is deliberately
// absent: equal lists encode alike whatever tensors they move.
struct ResolvedTransfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;

  bool operator==(const ResolvedTransfer&) const = default;
};

struct ResolvedTransferHash {
  std::size_t operator()(const ResolvedTransfer& transfer) const noexcept;
};

// The resolved transfers of one exchange phase, in transfer order.
struct PhaseResolution {
  std::vector<ResolvedTransfer> transfers;
  // Per transfer: the source already holds the tensor when the phase starts
  // (a live home or an available staged copy), so its send waits for nothing.
  std::vector<bool> source_ready;
};

// One block that one tile sends, in one plan, to every destination.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;  // at most MAX_TRANSFER_BYTES, the most one plan moves
  std::uint32_t source_address = 0;
  // (tile, landing address), ascending by tile, one entry per tile.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  bool source_ready = false;  // as the transfers it came from

  bool operator==(const PendingGroup&) const = default;
};

// Cuts the transfers into chunks of at most MAX_TRANSFER_BYTES and merges the
// chunks that send the same bytes of one tensor from one place; groups in order of creation.
Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                  const PhaseResolution& resolution);

}  // namespace trelm
