#include "compiler/core/first_fit.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "compiler/core/graph.h"
#include "compiler/core/schedule.h"
#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {

namespace {

constexpr std::uint64_t U32_MAX = UINT32_MAX;
constexpr std::uint32_t STAGING_ALIGNMENT = 16;

// `value` rounded up to `alignment`, or none when no 32-bit address is that high.
std::optional<std::uint64_t> align_address(std::uint64_t value, std::uint32_t alignment) {
  const auto aligned = checked_align_up<std::uint64_t>(value, alignment);
  if (!aligned || *aligned > U32_MAX) {
    return std::nullopt;
  }
  return aligned;
}

bool bytes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

struct Request {
  std::uint64_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t alignment = 1;
};

enum class Outcome { Fit, NextArena, AddressOverflow };

struct ArenaSearch {
  Outcome outcome = Outcome::NextArena;
  std::uint64_t address = 0;
};

bool lives_with(const TileRegions::Region& region, const Request& request) {
  return lifetimes_overlap(region.live_from, region.live_until, request.live_from, request.live_until);
}

// The plain first-fit walk: from the aligned base, jump past the first
// conflicting allocation in creation order until a candidate fits or leaves
// the arena. Only arenas whose limit lies within `size` of the end of the
// 32-bit space take it, because only there can a candidate's end overflow, and
// whether one does depends on exactly which candidates the walk visits.
ArenaSearch walk_in_creation_order(std::span<const TileRegions::Region> regions, const MemoryArena& arena,
                                   const Request& request) {
  std::vector<TileRegions::Region> live;
  for (const TileRegions::Region& region : regions) {
    if (lives_with(region, request)) {
      live.push_back(region);
    }
  }
  std::ranges::sort(live, {}, &TileRegions::Region::sequence);

  std::optional<std::uint64_t> address = align_address(arena.base, request.alignment);
  while (address && *address < arena.limit) {
    const std::uint64_t end = *address + request.size;
    if (end > U32_MAX) {
      return {Outcome::AddressOverflow, 0};
    }
    if (end > arena.limit) {
      return {Outcome::NextArena, 0};
    }
    const auto conflict = std::ranges::find_if(live, [&](const TileRegions::Region& region) {
      return bytes_overlap(region.address, region.end, *address, end);
    });
    if (conflict == live.end()) {
      return {Outcome::Fit, *address};
    }
    address = align_address(conflict->end, request.alignment);
  }
  return {Outcome::NextArena, 0};
}

// The lowest aligned address in the arena whose bytes meet no live region.
// Sweeping the regions in address order and jumping past any conflicting one
// skips only addresses that conflict with it, so this finds the same address
// as the creation-order walk wherever no candidate can overflow.
ArenaSearch sweep_by_address(std::span<const TileRegions::Region> regions, const MemoryArena& arena,
                             const Request& request) {
  std::optional<std::uint64_t> address = align_address(arena.base, request.alignment);
  for (const TileRegions::Region& region : regions) {
    if (!address || *address >= arena.limit) {
      return {Outcome::NextArena, 0};
    }
    if (region.address >= *address + request.size) {
      break;  // this and every later region start above the candidate's end
    }
    if (region.end > *address && lives_with(region, request)) {
      address = align_address(region.end, request.alignment);
    }
  }
  if (!address || *address >= arena.limit || *address + request.size > arena.limit) {
    return {Outcome::NextArena, 0};
  }
  return {Outcome::Fit, *address};
}

ArenaSearch search_arena(const TileRegions* tile_regions, const MemoryArena& arena, const Request& request) {
  const std::span<const TileRegions::Region> regions =
      tile_regions ? tile_regions->by_address() : std::span<const TileRegions::Region>{};
  if (std::uint64_t{arena.limit} + request.size > U32_MAX + 1) {
    return walk_in_creation_order(regions, arena, request);
  }
  return sweep_by_address(regions, arena, request);
}

// A home's size: the tensor's per-tile share rounded up to the layout's
// alignment, or the "has no arena" error when no 32-bit region could hold it.
Result<std::uint32_t> home_size(const Tensor& tensor, const Layout& layout) {
  TRELM_ASSERT(layout.alignment != 0, "layout of tensor {} has alignment 0", tensor.id);
  const std::uint64_t local = local_bytes(tensor, layout);
  const std::optional<std::uint64_t> size = checked_align_up<std::uint64_t>(local, layout.alignment);
  if (!size || *size > U32_MAX) {
    return memory_error("tile {} has no arena for {} bytes allocating {}", checked_at(layout.tiles, 0),
                        size.value_or(local), tensor.name);
  }
  return static_cast<std::uint32_t>(*size);
}

}  // namespace

void TileRegions::insert(const Allocation& allocation) {
  const Region region{allocation.address, std::uint64_t{allocation.address} + allocation.size, allocation.live_from,
                      allocation.live_until, regions_.size()};
  const auto position = std::ranges::upper_bound(regions_, region.address, {}, &Region::address);
  regions_.insert(position, region);
}

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  TRELM_ASSERT(alignment != 0, "allocating {} with alignment 0", label);
  const Request request{size, live_from, live_until, alignment};
  const auto found = by_tile.find(tile);
  const TileRegions* tile_regions = found == by_tile.end() ? nullptr : &found->second;

  for (const MemoryArena& arena : arenas) {
    const ArenaSearch search = search_arena(tile_regions, arena, request);
    if (search.outcome == Outcome::AddressOverflow) {
      return memory_error("address overflow");
    }
    if (search.outcome == Outcome::Fit) {
      const Allocation allocation{
          tensor, tile, static_cast<std::uint32_t>(search.address), size, live_from, live_until, std::move(kind)};
      by_tile[tile].insert(allocation);
      allocations.push_back(allocation);
      return {};
    }
  }
  return memory_error("tile {} has no arena for {} bytes allocating {}", tile, size, label);
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options) {
  TRELM_ASSERT(layouts.size() == graph.tensors.size(), "{} layouts for {} tensors", layouts.size(),
               graph.tensors.size());
  const std::size_t tensor_count = graph.tensors.size();
  std::vector<std::uint64_t> produced(tensor_count, 0);
  std::vector<std::uint64_t> consumed(tensor_count, 0);
  std::vector<bool> has_producer_phase(tensor_count, false);

  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const Phase& phase = phases[p];
    if (const auto* compute = phase.as_compute()) {
      const Op& op = checked_at(graph.ops, compute->op.value);
      checked_at(produced, op.output.value) = p;
      checked_at(has_producer_phase, op.output.value) = true;
      for (const TensorId input : op.inputs) {
        std::uint64_t& last = checked_at(consumed, input.value);
        last = std::max(last, p + 1);
      }
    } else if (const auto* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        std::uint64_t& last = checked_at(consumed, transfer.tensor.value);
        last = std::max(last, p + 1);
      }
    }
  }
  for (const TensorId output : graph.outputs) {
    checked_at(consumed, output.value) = phases.size();
  }

  // At most one home per layout tile and one landing buffer per transfer.
  std::size_t most_allocations = 0;
  for (const Layout& layout : layouts) {
    most_allocations += layout.tiles.size();
  }
  for (const Phase& phase : phases) {
    if (const auto* exchange = phase.as_exchange()) {
      most_allocations += exchange->transfers.size();
    }
  }
  std::vector<Allocation> allocations;
  allocations.reserve(most_allocations);
  AllocationsByTile by_tile;

  for (std::size_t t = 0; t < tensor_count; ++t) {
    const Tensor& tensor = graph.tensors[t];
    const Layout& layout = layouts[t];
    TRELM_TRY_ASSIGN(const std::uint32_t size, home_size(tensor, layout));
    // A produced tensor that nothing reads is still written by its kernel, so
    // its bytes stay reserved through the producing phase.
    const std::uint64_t live_until = has_producer_phase[t] ? std::max(consumed[t], produced[t] + 1) : consumed[t];
    for (const std::uint16_t tile : layout.tiles) {
      TRELM_TRY(allocate_region(allocations, by_tile, tensor.id, tile, size, produced[t], live_until,
                                layout.alignment, AllocationKind::home(), options.data_arenas, tensor.name));
    }
  }

  const MemoryArena exchange_window = MemoryArena::low(options.exchange_base, options.exchange_limit);
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].as_exchange();
    if (exchange == nullptr) {
      continue;
    }
    // (destination tile, tensor) pairs that already have a landing buffer in this phase.
    std::set<std::pair<std::uint16_t, std::uint64_t>> landed;
    for (const Transfer& transfer : exchange->transfers) {
      if (!landed.emplace(transfer.destination_tile, transfer.tensor.value).second) {
        continue;
      }
      const std::string label = fmt::format("tensor {} exchange staging", transfer.tensor.value);
      const std::optional<std::uint64_t> size = checked_align_up<std::uint64_t>(transfer.bytes, STAGING_ALIGNMENT);
      if (!size || *size > U32_MAX) {
        return memory_error("tile {} has no arena for {} bytes allocating {}", transfer.destination_tile,
                            size.value_or(transfer.bytes), label);
      }
      TRELM_TRY(allocate_region(allocations, by_tile, transfer.tensor, transfer.destination_tile,
                                static_cast<std::uint32_t>(*size), p, p + 1, STAGING_ALIGNMENT,
                                AllocationKind::exchange_staging(p), std::span(&exchange_window, 1), label));
    }
  }
  return allocations;
}

std::map<std::uint16_t, std::uint32_t> peak_sram_by_tile(std::span<const Allocation> allocations,
                                                         const CompilerOptions& options) {
  const std::uint32_t first_base =
      options.data_arenas.empty() ? options.exchange_base : options.data_arenas.front().base;
  const std::uint64_t memory_base = std::min(first_base, options.exchange_base);
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const Allocation& allocation : allocations) {
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    TRELM_ASSERT(end >= memory_base && end - memory_base <= U32_MAX, "{:?} lies below the memory base {}", allocation,
                 memory_base);
    std::uint32_t& entry = peak[allocation.tile];
    entry = std::max(entry, static_cast<std::uint32_t>(end - memory_base));
  }
  return peak;
}

}  // namespace trelm
