// What every public planner checks of its caller's input before it plans, and
// the fresh tensor identifiers it hands out while it plans.
//
// A planner returns an error or a schedule that allocation validation accepts
// and that lowers. These checks run first, on everything the caller handed
// over, so that no caller input reaches a defect further down: a defect stays
// reserved for indexes the system derived itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/core/alias_backing.h"
#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/compute_input.h"
#include "compiler/core/ids.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/schedule.h"
#include "compiler/core/tensor_on_tile.h"
#include "support/static_text.h"

namespace trelm {

// Memory error when the non-empty byte range [base, limit) overlaps the exchange
// window or ends beyond data memory; both are reserved on every tile. An empty or
// inverted range passes: the planner reports it with its own message.
Result<void> check_data_range(std::uint32_t base, std::uint32_t limit);

// check_data_range for every arena of the list.
Result<void> check_arenas(std::span<const MemoryArena> arenas);

// Graph error when `what` lies on a tile at or above the schedule's tile count.
Result<void> check_tile(std::uint16_t tile, std::uint16_t tile_count, std::string_view what);

// Graph error when an allocation, transfer, kernel command, layout or peak-SRAM
// entry of the caller's schedule names a tile at or above its tile count, when a
// compute phase holds an empty command, or when the largest tensor identifier
// of its allocations leaves no room for a fresh one.
Result<void> check_caller_schedule(const Schedule& schedule);

// Caller bytes that a planner reads or writes in place: `bytes` at `address` on `tile`, touched over the
// phases [live_from, live_until). They must lie inside storage of `tensor` on that tile that is live for
// all of those phases; otherwise the plan would read or overwrite bytes it does not own.
struct CallerView {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
};

// The homes (Home and HomeAlias) of one tensor on one tile, in list order, and which of them hold the
// tensor's data: a Home, or an alias that allocation validation finds backed by its source. Besides,
// the tensor's exchange-staged copies on the tile, which lowering reads in preference to a home.
struct TensorHomes {
  std::vector<Allocation> homes;
  std::vector<bool> backed;  // by home
  std::vector<Allocation> staged;
};

// Looks up the homes of the caller's tensors. The allocation list must stay as it is while the object
// is in use, so a planner looks up every view's homes before it appends anything; a lookup after the
// list has grown or shrunk is a defect.
class CallerHomes {
public:
  explicit CallerHomes(const Schedule& schedule);
  CallerHomes(const CallerHomes&) = delete;
  CallerHomes& operator=(const CallerHomes&) = delete;

  TensorHomes on_tile(TensorId tensor, std::uint16_t tile);

  // What a kernel of compute phase `phase` on `tile` reads for `tensor`, asked as lowering asks it of
  // the caller's schedule: the phases a planner appends are not in it, so a planner vouches for what
  // its own exchange phases stage.
  Result<ComputeInputRead> kernel_read(TensorId tensor, std::uint16_t tile, std::uint64_t phase);

  // on_tile for every piece (anything with a `tensor` and a `tile`), in order.
  template <class Piece>
  std::vector<TensorHomes> of_each(std::span<const Piece> pieces) {
    std::vector<TensorHomes> homes;
    homes.reserve(pieces.size());
    for (const Piece& piece : pieces) {
      homes.push_back(on_tile(piece.tensor, piece.tile));
    }
    return homes;
  }

private:
  std::span<const std::uint64_t> positions(const TensorOnTile& location);

  const AllocationStore& allocations_;
  std::span<const Allocation> list_;  // the list as it was when the object was made
  const std::vector<Phase>& phases_;
  std::size_t phase_count_;  // as it was when the object was made
  std::unordered_map<TensorOnTile, std::vector<std::uint64_t>, TensorOnTileHash> positions_;
  AliasBacking backing_;
};

// For a view that a planner reads or writes through an alias it places at the view's own address:
// Graph error "{what} tensor {} has no live home on tile {} holding its {}-byte {piece} at 0x{:x} over
// phases [{}, {})" unless one of `homes` (the view's tensor's homes on its tile) that holds data holds
// the view's bytes over its phases.
Result<void> check_view_held(const TensorHomes& homes, const CallerView& view, std::string_view what,
                             std::string_view piece);

// For a view that a kernel or transfer addresses through the caller's tensor itself, which lowering
// resolves to the address of the tensor's live home on the tile. Besides being held, the homes must
// not disagree on their address at any phase of the view (Graph error "{what} tensor {} has two live
// homes on tile {} at phase {}: 0x{:x} and 0x{:x}"), no exchange-staged copy of the tensor on the tile
// may be readable then (Graph error "{what} tensor {} on tile {} has an exchange-staged copy at 0x{:x}
// that would be read instead of its {}-byte {piece} at 0x{:x}"), and the view must start at its home
// (Graph error "{what} tensor {} on tile {} is addressed at its home 0x{:x}, not at its {}-byte {piece}
// at 0x{:x}").
Result<void> check_view_addressed(const TensorHomes& homes, const CallerView& view, std::string_view what,
                                  std::string_view piece);

// For a view that a kernel of compute phase `view.live_from` reads through the caller's tensor:
// check_view_addressed, and then lowering's own answer for that operand must be the view. The one way it
// is not after those checks is a copy that the caller's exchange phase directly before stages on the
// tile, which the kernel would read instead (Graph error "{what} tensor {} on tile {} is replaced by the
// copy that exchange phase {} stages at 0x{:x}, which a kernel of phase {} would read instead of its
// {}-byte {piece} at 0x{:x}").
Result<void> check_view_read_by_kernel(CallerHomes& caller, const TensorHomes& homes, const CallerView& view,
                                       std::string_view what, std::string_view piece);

// Graph error "{what} tensor {} on tile {} starts at 0x{:x}, not on a whole word" when caller data that a
// planner sends from `address` cannot travel: the exchange moves whole 4-byte words.
Result<void> check_word_address(std::string_view what, TensorId tensor, std::uint16_t tile, std::uint32_t address);

// Hands out fresh tensor identifiers in increasing order. Running past the
// largest identifier is the Graph error "{owner} tensor ID overflow".
class FreshTensorIds {
public:
  // Hands out `next` first; the largest identifier is handed out too, and then no other.
  FreshTensorIds(std::uint64_t next, StaticText owner) : next_(next), owner_(owner) {}

  // Starts one above the largest tensor identifier among the schedule's allocations (at 1 when it has
  // none); identifiers named only by transfers or commands are not read.
  static Result<FreshTensorIds> after(const Schedule& schedule, StaticText owner);

  // The next identifier, which is then taken.
  Result<TensorId> take();
  // The first of `count` (at least 1) consecutive identifiers, which are then taken.
  Result<std::uint64_t> take(std::uint64_t count);

private:
  std::optional<std::uint64_t> next_;  // none once the largest identifier is taken
  StaticText owner_;
};

}  // namespace trelm
