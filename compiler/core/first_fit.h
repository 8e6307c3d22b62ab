// The compile driver's first-fit placement of tensor homes and exchange landing
// buffers in tile memory.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/compiler_options.h"
#include "compiler/core/ids.h"
#include "compiler/core/layout.h"
#include "compiler/core/memory_arena.h"

namespace trelm {

struct Graph;
struct Phase;

// The allocations one planning run has made on one tile, arranged so that a
// search visits only those whose lifetimes can meet its request.
//
// Regions are kept in creation order and grouped into a binary tree over that
// order: blocks of a few regions, pairs of blocks, pairs of pairs. Each group
// knows the span of its regions' lifetimes and addresses, and the union of
// their byte ranges. A search skips a group whose lifetimes all miss the
// request, takes the union of a group whose lifetimes all meet it, and opens
// only the groups in between. Planners create data roughly in the order it
// lives, so old groups are skipped or taken whole. Regions are only ever
// appended; a group is built once, when it is complete.
class TileRegions {
public:
  struct Region {
    std::uint64_t address = 0;
    std::uint64_t end = 0;  // address + size, exclusive
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;
  };
  // A byte range [start, end); a zero-length one still meets a request that strictly contains it.
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  // The regions with a non-empty lifetime, in creation order; a region whose lifetime is empty meets no request.
  std::span<const Region> in_creation_order() const { return regions_; }
  // Appends the region [address, address + size) live during [live_from, live_until).
  void insert(std::uint32_t address, std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until);
  // Forgets every region, keeping the storage for the next tile.
  void clear();
  // Replaces `found` with byte ranges, sorted by start, that a candidate range meets exactly when it
  // meets a region whose lifetime overlaps [live_from, live_until); only regions that reach into
  // [low, high) need be listed. The caller owns `found`, so concurrent searches of one tile's regions
  // never share an answer.
  void live_ranges(std::uint64_t live_from, std::uint64_t live_until, std::uint64_t low, std::uint64_t high,
                   std::vector<Range>& found) const;

private:
  struct Group {
    std::uint64_t earliest_from = 0;
    std::uint64_t latest_from = 0;
    std::uint64_t earliest_until = 0;
    std::uint64_t latest_until = 0;
    std::uint64_t lowest_address = 0;
    std::uint64_t highest_end = 0;
    // The union of the regions' ranges, in `unions_` of the group's level.
    std::size_t union_begin = 0;
    std::size_t union_end = 0;
  };

  void complete_groups();
  void collect(std::size_t level, std::size_t index, std::uint64_t live_from, std::uint64_t live_until,
               std::uint64_t low, std::uint64_t high, std::vector<Range>& found) const;

  std::vector<Region> regions_;
  // Level k holds one group per 2^k complete blocks of regions, in creation order.
  std::vector<std::vector<Group>> groups_;
  std::vector<std::vector<Range>> unions_;
};

// Per-tile regions of one planning run. Only looked up by tile, never iterated,
// so its order never reaches a schedule.
using AllocationsByTile = std::unordered_map<std::uint16_t, TileRegions>;

// Places one allocation at the lowest aligned address, in the first arena (in
// list order, each searched from its base upwards) where its bytes meet no
// allocation of the same tile whose lifetime overlaps [live_from, live_until),
// and records it in both `allocations` and `by_tile`. Fails with "address
// overflow" when a candidate's end passes 32 bits, or with "tile {} has no arena
// for {} bytes allocating {}" (naming `label`) when no arena has room.
Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label);

// Places every tensor's homes (by tensor, then tile) and then every exchange
// landing buffer (by phase, then transfer) first-fit; returns the allocations
// in creation order. A tile's addresses depend only on that tile's requests, so
// the tiles are placed one at a time, on the worker pool; the result and the
// error (the one that comes first in creation order) are those of placing in
// creation order, on any pool size.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options);

// The highest byte in use on every tile that holds an allocation, measured
// from the lower of the exchange base and the first data arena's base.
std::map<std::uint16_t, std::uint32_t> peak_sram_by_tile(std::span<const Allocation> allocations,
                                                         const CompilerOptions& options);

}  // namespace trelm
