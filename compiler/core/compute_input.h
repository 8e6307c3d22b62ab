// Where a kernel reads one of its input tensors on its tile: the one answer
// that tile-program lowering gives for a compute operand, and that the planners
// ask of their callers' schedules before a kernel of theirs reads a caller's
// tensor in place.
//
// In order of preference, a kernel of compute phase p reads:
// 1. the copy that the exchange phase directly before p delivered to the tile
//    at a staging address (the last such transfer of the tensor);
// 2. else an exchange-staging buffer of the tensor on the tile filled before p
//    and live up to p;
// 3. else the tensor's live home on the tile at p.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "compiler/core/allocation_index.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"

namespace trelm {

struct ComputeInputRead {
  enum class From { DirectStaging, StagingBuffer, Home };
  From from = From::Home;
  std::uint32_t address = 0;

  bool operator==(const ComputeInputRead&) const = default;
};

// The staging address at which the exchange phase directly before compute phase `phase` delivered
// `tensor` to `tile`, from the last of its transfers that did; none when that phase is not an exchange
// phase of `phases` or delivered no such copy. Lowering keeps the same answer in per-tile lists.
std::optional<std::uint32_t> direct_staging_before(std::span<const Phase> phases, std::uint64_t phase,
                                                   TensorId tensor, std::uint16_t tile);

// What a kernel of compute phase `phase` on `tile` reads for `tensor`, given what the exchange phase
// directly before delivered (`direct_staged`, see direct_staging_before) and the allocations `index`
// holds. Errors when it comes to the home and the tensor has none live there, or two that disagree.
Result<ComputeInputRead> read_compute_input(const AllocationIndex& index, std::optional<std::uint32_t> direct_staged,
                                            TensorId tensor, std::uint16_t tile, std::uint64_t phase);

}  // namespace trelm
