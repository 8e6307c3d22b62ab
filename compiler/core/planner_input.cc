#include "compiler/core/planner_input.h"

#include <algorithm>
#include <limits>

#include "compiler/core/memory_map.h"
#include "support/defect.h"

namespace trelm {

Result<void> check_data_range(std::uint32_t base, std::uint32_t limit) {
  if (base >= limit) {
    return {};
  }
  if (limit > TRELM21_MAX_DATA_LIMIT) {
    return memory_error("SRAM range [0x{:x}, 0x{:x}) ends beyond data memory at 0x{:x}", base, limit,
                        TRELM21_MAX_DATA_LIMIT);
  }
  if (base < EXCHANGE_WINDOW_END && limit > EXCHANGE_WINDOW_BASE) {
    return memory_error("SRAM range [0x{:x}, 0x{:x}) overlaps the exchange window [0x{:x}, 0x{:x})", base, limit,
                        EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_END);
  }
  return {};
}

Result<void> check_arenas(std::span<const MemoryArena> arenas) {
  for (const MemoryArena& arena : arenas) {
    TRELM_TRY(check_data_range(arena.base, arena.limit));
  }
  return {};
}

Result<void> check_tile(std::uint16_t tile, std::uint16_t tile_count, std::string_view what) {
  if (tile >= tile_count) {
    return graph_error("{} on tile {} is beyond the schedule's {} tiles", what, tile, tile_count);
  }
  return {};
}

std::vector<Allocation> homes_on_tile(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  std::vector<Allocation> homes;
  for (const std::uint64_t position : schedule.allocations.home_indices_for_tensors_since({tensor}, 0)) {
    const Allocation& allocation = schedule.allocations[position];
    if (allocation.tile == tile) {
      homes.push_back(allocation);
    }
  }
  return homes;
}

Result<void> check_view_held(std::span<const Allocation> homes, const CallerView& view, std::string_view what,
                             std::string_view piece) {
  const std::uint64_t end = std::uint64_t{view.address} + view.bytes;
  const bool held = std::ranges::any_of(homes, [&](const Allocation& home) {
    return home.address <= view.address && std::uint64_t{home.address} + home.size >= end &&
           home.live_from <= view.live_from && home.live_until >= view.live_until;
  });
  if (!held) {
    return graph_error("{} tensor {} has no home on tile {} holding its {}-byte {} at 0x{:x}", what, view.tensor,
                       view.tile, view.bytes, piece, view.address);
  }
  return {};
}

Result<void> check_view_held(const Schedule& schedule, const CallerView& view, std::string_view what,
                             std::string_view piece) {
  return check_view_held(homes_on_tile(schedule, view.tensor, view.tile), view, what, piece);
}

Result<void> check_caller_schedule(const Schedule& schedule) {
  const std::uint16_t tiles = schedule.tile_count;
  for (const Allocation& allocation : schedule.allocations) {
    TRELM_TRY(check_tile(allocation.tile, tiles, "an allocation"));
  }
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        TRELM_TRY(check_tile(transfer.source_tile, tiles, "a transfer's source"));
        TRELM_TRY(check_tile(transfer.destination_tile, tiles, "a transfer's destination"));
      }
    } else if (const Phase::Compute* compute = phase.as_compute()) {
      for (const SharedKernelCommand& command : compute->commands) {
        if (command == nullptr) {
          return graph_error("a compute phase holds an empty kernel command");
        }
        TRELM_TRY(check_tile(command->tile, tiles, "a kernel command"));
      }
    }
  }
  for (const Layout& layout : schedule.layouts) {
    for (const std::uint16_t tile : layout.tiles) {
      TRELM_TRY(check_tile(tile, tiles, "a layout"));
    }
  }
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    TRELM_TRY(check_tile(tile, tiles, "a peak-SRAM entry"));
  }
  if (schedule.allocations.maximum_tensor_id() == std::numeric_limits<std::uint64_t>::max()) {
    return graph_error("tensor ID {} leaves no fresh tensor ID", std::numeric_limits<std::uint64_t>::max());
  }
  return {};
}

Result<void> check_word_address(std::string_view what, TensorId tensor, std::uint16_t tile, std::uint32_t address) {
  if (address % 4 != 0) {
    return graph_error("{} tensor {} on tile {} starts at 0x{:x}, not on a whole word", what, tensor, tile, address);
  }
  return {};
}

Result<FreshTensorIds> FreshTensorIds::after(const Schedule& schedule, StaticText owner) {
  const std::optional<std::uint64_t> maximum = schedule.allocations.maximum_tensor_id();
  if (!maximum) {
    return FreshTensorIds(1, owner);
  }
  if (*maximum == std::numeric_limits<std::uint64_t>::max()) {
    return graph_error("{} tensor ID overflow", owner.view());
  }
  return FreshTensorIds(*maximum + 1, owner);
}

Result<TensorId> FreshTensorIds::take() {
  TRELM_TRY_ASSIGN(const std::uint64_t first, take(1));
  return TensorId{first};
}

Result<std::uint64_t> FreshTensorIds::take(std::uint64_t count) {
  TRELM_ASSERT(count > 0, "taking no fresh tensor IDs");
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  if (!next_ || count - 1 > largest - *next_) {
    return graph_error("{} tensor ID overflow", owner_.view());
  }
  const std::uint64_t first = *next_;
  const std::uint64_t last = first + (count - 1);
  next_ = last == largest ? std::nullopt : std::optional<std::uint64_t>(last + 1);
  return first;
}

}  // namespace trelm
