/*
 * Checks that a planner runs on its caller's schedule, memory ranges and views before planning,
 * turning bad caller input into memory or graph errors, and hands out fresh tensor identifiers.
 * CallerHomes keeps the allocation list and phase count as they were when it was built, caches the
 * home positions of each tensor on each tile, and asserts on each lookup that the list is
 * unchanged. The view checks build on one another: check_view_read_by_kernel runs
 * check_view_addressed, which runs check_view_held after its clash and staging tests.
 * FreshTensorIds keeps the next identifier as an optional that empties once the largest is taken.
 */
#include "compiler/core/planner_input.h"

#include <algorithm>
#include <limits>

#include "compiler/core/live_home.h"
#include "compiler/core/memory_map.h"
#include "support/defect.h"

namespace trelm {

Result<void> check_data_range(std::uint32_t base, std::uint32_t limit) {
  if (base >= limit) {
    return {};
  }
  // limit is exclusive, so a range may end exactly at TRELM21_MAX_DATA_LIMIT and still pass.
  if (limit > TRELM21_MAX_DATA_LIMIT) {
    return memory_error("SRAM range [0x{:x}, 0x{:x}) ends beyond data memory at 0x{:x}", base, limit,
                        TRELM21_MAX_DATA_LIMIT);
  }
  // Half-open overlap test: the two ranges share a byte only when each starts before the other
  // ends, so a range whose limit equals EXCHANGE_WINDOW_BASE passes.
  if (base < EXCHANGE_WINDOW_END && limit > EXCHANGE_WINDOW_BASE) {
    return memory_error("SRAM range [0x{:x}, 0x{:x}) overlaps the exchange window [0x{:x}, 0x{:x})", base, limit,
                        EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_END);
  }
  return {};
}

Result<void> check_arenas(std::span<const MemoryArena> arenas) {
  for (const MemoryArena& arena : arenas) {
    // Stops at the first arena whose range fails and returns that arena's error.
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

// The lambda handed to backing_ calls positions(), which reads allocations_, list_ and positions_;
// those members are declared, and so initialised, before backing_.
CallerHomes::CallerHomes(const Schedule& schedule)
    : allocations_(schedule.allocations),
      list_(schedule.allocations.values()),
      phases_(schedule.phases),
      phase_count_(schedule.phases.size()),
      backing_(list_, [this](const TensorOnTile& location) { return positions(location); }) {}

std::span<const std::uint64_t> CallerHomes::positions(const TensorOnTile& location) {
  // Comparing the data pointer and size catches a list that was reallocated, grown or shrunk since
  // construction.
  TRELM_ASSERT(allocations_.values().data() == list_.data() && allocations_.size() == list_.size(),
               "caller homes looked up after the allocation list changed");
  // try_emplace inserts an empty vector only on a location's first lookup; later lookups reuse the
  // cached vector, including an empty one, without scanning again.
  const auto [entry, inserted] = positions_.try_emplace(location);
  if (inserted) {
    // Only the tensor's homes on the asked tile are kept, in the order the store yields them.
    for (const std::uint64_t position : allocations_.home_indices_for_tensors_since({location.tensor}, 0)) {
      if (checked_at(list_, position).tile == location.tile) {
        entry->second.push_back(position);
      }
    }
  }
  // The span points into the map's vector; unordered_map keeps element references valid across
  // rehashing, so spans from earlier lookups survive later insertions.
  return entry->second;
}

TensorHomes CallerHomes::on_tile(TensorId tensor, std::uint16_t tile) {
  TensorHomes found;
  for (const std::uint64_t position : positions(TensorOnTile{tensor, tile})) {
    const Allocation& home = checked_at(list_, position);
    found.homes.push_back(home);
    // A Home always counts as holding data, while an alias counts only when backing_ finds it
    // backed; backed stays parallel to homes, one flag per index.
    found.backed.push_back(home.kind.is_home() || backing_.is_backed(position));
  }
  // Staged copies come from all of the tensor's allocations, not only its homes, filtered to this
  // tile and to kinds with a staging part.
  for (const std::uint64_t position : allocations_.indices_for_tensors({tensor})) {
    const Allocation& allocation = checked_at(list_, position);
    if (allocation.tile == tile && allocation.kind.staging() != nullptr) {
      found.staged.push_back(allocation);
    }
  }
  return found;
}

Result<ComputeInputRead> CallerHomes::kernel_read(TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
  // The phase count is checked too, because direct_staging_before reads phases_.
  TRELM_ASSERT(allocations_.values().data() == list_.data() && allocations_.size() == list_.size() &&
                   phases_.size() == phase_count_,
               "a kernel's read looked up after the caller's schedule changed");
  // The answer reads only the tensor's own allocations on the tile, so an index of those gives it.
  std::vector<Allocation> own;
  // own is a local copy of the tensor's allocations on the tile and lives until read_compute_input
  // has returned.
  for (const std::uint64_t position : allocations_.indices_for_tensors({tensor})) {
    if (const Allocation& allocation = checked_at(list_, position); allocation.tile == tile) {
      own.push_back(allocation);
    }
  }
  return read_compute_input(AllocationIndex::borrowing(own), direct_staging_before(phases_, phase, tensor, tile),
                            tensor, tile, phase);
}

namespace {

// The first home that holds data and holds the view, or nullptr.
const Allocation* holding_home(const TensorHomes& homes, const CallerView& view) {
  // Walking by index keeps backed[index] paired with homes[index]; when several homes hold the
  // view, the first in list order is returned.
  for (std::size_t index = 0; index < homes.homes.size(); ++index) {
    const Allocation& home = homes.homes[index];
    if (homes.backed[index] && home_holds(home, view.address, view.bytes, view.live_from, view.live_until)) {
      return &home;
    }
  }
  return nullptr;
}

}  // namespace

Result<void> check_view_held(const TensorHomes& homes, const CallerView& view, std::string_view what,
                             std::string_view piece) {
  if (holding_home(homes, view) == nullptr) {
    return graph_error("{} tensor {} has no live home on tile {} holding its {}-byte {} at 0x{:x} over phases [{}, {})",
                       what, view.tensor, view.tile, view.bytes, piece, view.address, view.live_from,
                       view.live_until);
  }
  return {};
}

Result<void> check_view_addressed(const TensorHomes& homes, const CallerView& view, std::string_view what,
                                  std::string_view piece) {
  // The clash test runs first, so a schedule with two live homes reports that clash before any
  // staging or holding error.
  if (const std::optional<HomeClash> clash = live_homes(homes.homes, view.live_from, view.live_until).clash) {
    return graph_error("{} tensor {} has two live homes on tile {} at phase {}: 0x{:x} and 0x{:x}", what,
                       view.tensor, view.tile, clash->phase, clash->first, clash->second);
  }
  // A kernel reads a copy staged before its phase up to the phase the copy ends, and a transfer a copy
  // filled before its phase while it lives: either way one touching the view's phases.
  for (const Allocation& copy : homes.staged) {
    // The upper test is inclusive: a copy over phases [2, 5) against a view over [5, 8) gives 2 <
    // 8 and 5 >= 5, so it is reported.
    if (copy.live_from < view.live_until && copy.live_until >= view.live_from) {
      return graph_error("{} tensor {} on tile {} has an exchange-staged copy at 0x{:x} that would be read instead of "
                         "its {}-byte {} at 0x{:x}",
                         what, view.tensor, view.tile, copy.address, view.bytes, piece, view.address);
    }
  }
  // Once this passes, holding_home below cannot return nullptr, so the dereference that follows
  // has a home to read.
  TRELM_TRY(check_view_held(homes, view, what, piece));
  // Without a clash every home live beside the view's phases lies where the holding one does.
  const Allocation& home = *holding_home(homes, view);
  // A home that holds the view but starts below it fails here: with the home at 0x100 and the view
  // at 0x140, lowering would address the tensor at 0x100.
  if (home.address != view.address) {
    return graph_error("{} tensor {} on tile {} is addressed at its home 0x{:x}, not at its {}-byte {} at 0x{:x}",
                       what, view.tensor, view.tile, home.address, view.bytes, piece, view.address);
  }
  return {};
}

Result<void> check_view_read_by_kernel(CallerHomes& caller, const TensorHomes& homes, const CallerView& view,
                                       std::string_view what, std::string_view piece) {
  TRELM_TRY(check_view_addressed(homes, view, what, piece));
  // The read is asked at view.live_from, the compute phase whose kernel reads the view.
  TRELM_TRY_ASSIGN(const ComputeInputRead read, caller.kernel_read(view.tensor, view.tile, view.live_from));
  if (read.from == ComputeInputRead::From::DirectStaging) {
    // The exchange phase named is view.live_from - 1, the one directly before the reading kernel's
    // phase.
    return graph_error("{} tensor {} on tile {} is replaced by the copy that exchange phase {} stages at 0x{:x}, which "
                       "a kernel of phase {} would read instead of its {}-byte {} at 0x{:x}",
                       what, view.tensor, view.tile, view.live_from - 1, read.address, view.live_from, view.bytes,
                       piece, view.address);
  }
  // Addressed views have no staged copy and start at their one live home.
  TRELM_ASSERT(read.address == view.address, "a kernel reads {} tensor {} on tile {} at 0x{:x}, not at 0x{:x}", what,
               view.tensor, view.tile, read.address, view.address);
  return {};
}

Result<void> check_caller_schedule(const Schedule& schedule) {
  const std::uint16_t tiles = schedule.tile_count;
  for (const Allocation& allocation : schedule.allocations) {
    TRELM_TRY(check_tile(allocation.tile, tiles, "an allocation"));
  }
  for (const Phase& phase : schedule.phases) {
    // A phase that is neither an exchange nor a compute phase is not checked.
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        TRELM_TRY(check_tile(transfer.source_tile, tiles, "a transfer's source"));
        TRELM_TRY(check_tile(transfer.destination_tile, tiles, "a transfer's destination"));
      }
    } else if (const Phase::Compute* compute = phase.as_compute()) {
      for (const SharedKernelCommand& command : compute->commands) {
        // A null command is reported before its tile is read, so command->tile is never reached
        // through a null pointer.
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
  // Only each entry's tile is checked; the byte counts are not read.
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    TRELM_TRY(check_tile(tile, tiles, "a peak-SRAM entry"));
  }
  // An empty optional compares unequal to the maximum, so a schedule without allocations passes
  // this test.
  if (schedule.allocations.maximum_tensor_id() == std::numeric_limits<std::uint64_t>::max()) {
    return graph_error("tensor ID {} leaves no fresh tensor ID", std::numeric_limits<std::uint64_t>::max());
  }
  return {};
}

Result<void> check_word_address(std::string_view what, TensorId tensor, std::uint16_t tile, std::uint32_t address) {
  // For example, 0x102 % 4 is 2 and fails, while 0x104 passes.
  if (address % 4 != 0) {
    return graph_error("{} tensor {} on tile {} starts at 0x{:x}, not on a whole word", what, tensor, tile, address);
  }
  return {};
}

Result<FreshTensorIds> FreshTensorIds::after(const Schedule& schedule, StaticText owner) {
  const std::optional<std::uint64_t> maximum = schedule.allocations.maximum_tensor_id();
  // Without allocations the first identifier is 1, so after never hands out 0.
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
  // A count of 0 would wrap count - 1 to the largest value.
  TRELM_ASSERT(count > 0, "taking no fresh tensor IDs");
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // The test avoids computing next + count - 1: with next at largest - 1, a count of 2 gives 1 >
  // 1, false, and takes up to largest, while a count of 3 gives 2 > 1 and fails.
  if (!next_ || count - 1 > largest - *next_) {
    return graph_error("{} tensor ID overflow", owner_.view());
  }
  const std::uint64_t first = *next_;
  const std::uint64_t last = first + (count - 1);
  // Taking the largest identifier empties next_, so every later take fails at the !next_ test.
  next_ = last == largest ? std::nullopt : std::optional<std::uint64_t>(last + 1);
  return first;
}

}  // namespace trelm
