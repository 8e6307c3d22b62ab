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

// The allocations one planning run has made on one tile, kept sorted by address
// so that a search can sweep upwards through them once instead of rescanning
// the whole list for every candidate address.
class TileRegions {
public:
  struct Region {
    std::uint64_t address = 0;
    std::uint64_t end = 0;  // address + size, exclusive
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;
    std::uint64_t sequence = 0;  // creation order on this tile
  };

  // In ascending address order; equal addresses in creation order.
  std::span<const Region> by_address() const { return regions_; }
  void insert(const Allocation& allocation);

private:
  std::vector<Region> regions_;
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
// in creation order.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options);

// The highest byte in use on every tile that holds an allocation, measured
// from the lower of the exchange base and the first data arena's base.
std::map<std::uint16_t, std::uint32_t> peak_sram_by_tile(std::span<const Allocation> allocations,
                                                         const CompilerOptions& options);

}  // namespace trelm
