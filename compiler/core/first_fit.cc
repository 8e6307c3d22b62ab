#include "compiler/core/first_fit.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "compiler/core/graph.h"
#include "compiler/core/schedule.h"
#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"
#include "support/memory_hints.h"
#include "support/worker_pool.h"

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

// NextArena: this arena has no room; NoRoom: no arena of the list has.
enum class Outcome { Fit, NextArena, NoRoom, AddressOverflow };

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
// whether one does depends on exactly which candidates the walk visits; and
// zero-size requests, which the joined live ranges cannot answer.
ArenaSearch walk_in_creation_order(std::span<const TileRegions::Region> regions, const MemoryArena& arena,
                                   const Request& request) {
  std::vector<TileRegions::Region> live;
  for (const TileRegions::Region& region : regions) {
    if (lives_with(region, request)) {
      live.push_back(region);
    }
  }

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

// The lowest aligned address in the arena whose bytes meet no live range.
// Sweeping the ranges by start and jumping past any conflicting one skips only
// addresses that conflict with it, so this finds the same address as the
// creation-order walk wherever no candidate can overflow.
ArenaSearch sweep_by_address(std::span<const TileRegions::Range> ranges, const MemoryArena& arena,
                             const Request& request) {
  std::optional<std::uint64_t> address = align_address(arena.base, request.alignment);
  for (const TileRegions::Range& range : ranges) {
    if (!address || *address >= arena.limit) {
      return {Outcome::NextArena, 0};
    }
    if (range.start >= *address + request.size) {
      break;  // this and every later range start above the candidate's end
    }
    if (range.end > *address) {
      address = align_address(range.end, request.alignment);
    }
  }
  if (!address || *address >= arena.limit || *address + request.size > arena.limit) {
    return {Outcome::NextArena, 0};
  }
  return {Outcome::Fit, *address};
}

// Joins the ranges from `first` on, sorted by start, that overlap or touch.
// A candidate of at least one byte meets the joined range exactly when it
// meets one of its parts; a zero-size candidate could fit between two touching
// parts, so zero-size requests never search the joined ranges.
void join_overlapping(std::vector<TileRegions::Range>& ranges, std::size_t first) {
  std::size_t written = first;
  for (std::size_t read = first; read < ranges.size(); ++read) {
    if (written > first && ranges[read].start <= ranges[written - 1].end) {
      ranges[written - 1].end = std::max(ranges[written - 1].end, ranges[read].end);
    } else {
      ranges[written++] = ranges[read];
    }
  }
  ranges.resize(written);
}

bool starts_before(const TileRegions::Range& a, const TileRegions::Range& b) { return a.start < b.start; }

// Where a request lands among a tile's regions: the first arena, in list order, with room. `live` is the
// caller's scratch for the ranges live during the request, gathered once for every arena.
ArenaSearch place_on_tile(const TileRegions& regions, const Request& request, std::span<const MemoryArena> arenas,
                          std::vector<TileRegions::Range>& live) {
  live.clear();
  if (!arenas.empty() && request.size != 0) {
    const MemoryArena span = arena_span(arenas);
    regions.live_ranges(request.live_from, request.live_until, span.base, span.limit, live);
  }
  for (const MemoryArena& arena : arenas) {
    const ArenaSearch search = request.size == 0 || std::uint64_t{arena.limit} + request.size > U32_MAX + 1
                                   ? walk_in_creation_order(regions.in_creation_order(), arena, request)
                                   : sweep_by_address(live, arena, request);
    if (search.outcome != Outcome::NextArena) {
      return search;
    }
  }
  return {Outcome::NoRoom, 0};
}

void collect_region(const TileRegions::Region& region, std::uint64_t live_from, std::uint64_t live_until,
                    std::uint64_t low, std::uint64_t high, std::vector<TileRegions::Range>& found) {
  if (lifetimes_overlap(region.live_from, region.live_until, live_from, live_until) && region.end > low &&
      region.address < high) {
    found.push_back(TileRegions::Range{region.address, region.end});
  }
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

// Regions per block, the groups of the lowest level.
constexpr std::size_t BLOCK_REGIONS = 8;

void TileRegions::insert(std::uint32_t address, std::uint32_t size, std::uint64_t live_from,
                         std::uint64_t live_until) {
  if (live_from >= live_until) {
    return;
  }
  regions_.push_back(Region{address, std::uint64_t{address} + size, live_from, live_until});
  if (regions_.size() % BLOCK_REGIONS == 0) {
    complete_groups();
  }
}

void TileRegions::clear() {
  regions_.clear();
  // Levels stay, empty: a level's groups exist only once enough blocks complete them.
  for (std::vector<Group>& level : groups_) {
    level.clear();
  }
  for (std::vector<Range>& pool : unions_) {
    pool.clear();
  }
}

void TileRegions::complete_groups() {
  // The block just completed, then each group of a higher level that it completes.
  const std::size_t blocks = regions_.size() / BLOCK_REGIONS;
  if (groups_.empty()) {
    groups_.emplace_back();
    unions_.emplace_back();
  }
  {
    const std::span<const Region> block = std::span(regions_).subspan((blocks - 1) * BLOCK_REGIONS, BLOCK_REGIONS);
    Group group{block[0].live_from, block[0].live_from, block[0].live_until, block[0].live_until,
                block[0].address,   block[0].end,       0,                   0};
    std::vector<Range>& pool = unions_[0];
    group.union_begin = pool.size();
    for (const Region& region : block) {
      group.earliest_from = std::min(group.earliest_from, region.live_from);
      group.latest_from = std::max(group.latest_from, region.live_from);
      group.earliest_until = std::min(group.earliest_until, region.live_until);
      group.latest_until = std::max(group.latest_until, region.live_until);
      group.lowest_address = std::min(group.lowest_address, region.address);
      group.highest_end = std::max(group.highest_end, region.end);
      pool.push_back(Range{region.address, region.end});
    }
    std::sort(pool.begin() + static_cast<std::ptrdiff_t>(group.union_begin), pool.end(), starts_before);
    join_overlapping(pool, group.union_begin);
    group.union_end = pool.size();
    groups_[0].push_back(group);
  }
  for (std::size_t level = 1; blocks % (std::size_t{1} << level) == 0; ++level) {
    if (groups_.size() == level) {
      groups_.emplace_back();
      unions_.emplace_back();
    }
    const std::vector<Group>& below = groups_[level - 1];
    const Group& left = below[below.size() - 2];
    const Group& right = below[below.size() - 1];
    Group group{std::min(left.earliest_from, right.earliest_from),
                std::max(left.latest_from, right.latest_from),
                std::min(left.earliest_until, right.earliest_until),
                std::max(left.latest_until, right.latest_until),
                std::min(left.lowest_address, right.lowest_address),
                std::max(left.highest_end, right.highest_end),
                0,
                0};
    const std::vector<Range>& below_pool = unions_[level - 1];
    std::vector<Range>& pool = unions_[level];
    group.union_begin = pool.size();
    const auto at = [&below_pool](std::size_t i) { return below_pool.begin() + static_cast<std::ptrdiff_t>(i); };
    std::merge(at(left.union_begin), at(left.union_end), at(right.union_begin), at(right.union_end),
               std::back_inserter(pool), starts_before);
    join_overlapping(pool, group.union_begin);
    group.union_end = pool.size();
    groups_[level].push_back(group);
  }
}

void TileRegions::collect(std::size_t level, std::size_t index, std::uint64_t live_from, std::uint64_t live_until,
                          std::uint64_t low, std::uint64_t high, std::vector<Range>& found) const {
  const Group& group = groups_[level][index];
  const bool none_live = group.earliest_from >= live_until || group.latest_until <= live_from;
  if (none_live || group.highest_end <= low || group.lowest_address >= high) {
    return;
  }
  if (group.latest_from < live_until && group.earliest_until > live_from) {
    const std::vector<Range>& pool = unions_[level];
    found.insert(found.end(), pool.begin() + static_cast<std::ptrdiff_t>(group.union_begin),
                 pool.begin() + static_cast<std::ptrdiff_t>(group.union_end));
    return;
  }
  if (level == 0) {
    for (const Region& region : std::span(regions_).subspan(index * BLOCK_REGIONS, BLOCK_REGIONS)) {
      collect_region(region, live_from, live_until, low, high, found);
    }
    return;
  }
  collect(level - 1, 2 * index, live_from, live_until, low, high, found);
  collect(level - 1, 2 * index + 1, live_from, live_until, low, high, found);
}

void TileRegions::live_ranges(std::uint64_t live_from, std::uint64_t live_until, std::uint64_t low,
                              std::uint64_t high, std::vector<Range>& found) const {
  found.clear();
  if (live_from >= live_until) {
    return;
  }
  // The complete blocks split into whole groups, largest first, then the regions after the last block.
  const std::size_t blocks = regions_.size() / BLOCK_REGIONS;
  std::size_t start = 0;
  for (std::size_t level = groups_.size(); level-- > 0;) {
    const std::size_t width = std::size_t{1} << level;
    if (start + width <= blocks) {
      collect(level, start / width, live_from, live_until, low, high, found);
      start += width;
    }
  }
  for (const Region& region : std::span(regions_).subspan(blocks * BLOCK_REGIONS)) {
    collect_region(region, live_from, live_until, low, high, found);
  }
  std::sort(found.begin(), found.end(), starts_before);
}

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t alignment, AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  TRELM_ASSERT(alignment != 0, "allocating {} with alignment 0", label);
  const auto found = by_tile.find(tile);
  const TileRegions none;
  const TileRegions& regions = found == by_tile.end() ? none : found->second;
  std::vector<TileRegions::Range> live;
  const ArenaSearch search = place_on_tile(regions, Request{size, live_from, live_until, alignment}, arenas, live);
  if (search.outcome == Outcome::AddressOverflow) {
    return memory_error("address overflow");
  }
  if (search.outcome != Outcome::Fit) {
    return memory_error("tile {} has no arena for {} bytes allocating {}", tile, size, label);
  }
  const auto address = static_cast<std::uint32_t>(search.address);
  by_tile[tile].insert(address, size, live_from, live_until);
  allocations.push_back(Allocation{tensor, tile, address, size, live_from, live_until, std::move(kind)});
  return {};
}

namespace {

constexpr std::uint64_t NO_POSITION = UINT64_MAX;
// Tiles placed by one pool task, which reuses its search structures from tile to tile.
constexpr std::size_t TILES_PER_TASK = 8;
// Below this many requests the pool's start-up costs more than the placement.
constexpr std::size_t POOL_REQUESTS = 4096;
// How many requests ahead a tile's placement fetches its allocation records.
constexpr std::size_t PREFETCH_AHEAD = 4;

// The first request of a tile that did not fit; NO_POSITION when every request the tile reached fits.
struct TileFailure {
  std::uint64_t position = NO_POSITION;
  Outcome outcome = Outcome::Fit;
};

// The requests of one planning run: the allocations in creation order, their addresses still to come,
// and the positions of each tile's among them.
struct PlacementRun {
  std::span<Allocation> allocations;
  // Each tile's positions in the list, ascending. A position fits 32 bits: a list of 2^32 allocations
  // would not fit in memory.
  std::vector<std::vector<std::uint32_t>> positions_by_tile;
  // Tensor t's homes stand at [home_begin[t], home_begin[t + 1]); the landing buffers follow the last.
  std::vector<std::uint64_t> home_begin;
  std::span<const Layout> layouts;
  std::span<const MemoryArena> data_arenas;
  MemoryArena exchange_window;
  std::vector<TileFailure> failures;
  // The lowest position known to fail, or the first request that fails before any search: no request
  // at or after it can change the outcome, so tiles stop there.
  std::atomic<std::uint64_t> first_failure{NO_POSITION};
};

// Places one tile's requests in creation order until one fails or reaches a position known to fail.
void place_tile(PlacementRun& run, std::size_t tile, TileRegions& regions, std::vector<TileRegions::Range>& live) {
  regions.clear();
  const std::uint64_t homes_end = run.home_begin.back();
  // The tensor of the home at hand; the tile's positions ascend, so it only moves on.
  std::size_t tensor = 0;
  const std::span<const std::uint32_t> positions = run.positions_by_tile[tile];
  for (std::size_t k = 0; k < positions.size(); ++k) {
    // A tile's allocations lie far apart in a large list: fetch the next ones while this one is placed.
    if (k + PREFETCH_AHEAD < positions.size()) {
      __builtin_prefetch(&run.allocations[positions[k + PREFETCH_AHEAD]]);
    }
    const std::uint32_t position = positions[k];
    std::uint64_t first_failure = run.first_failure.load(std::memory_order_relaxed);
    if (position >= first_failure) {
      return;
    }
    Allocation& allocation = run.allocations[position];
    const bool staging = position >= homes_end;
    std::uint32_t alignment = STAGING_ALIGNMENT;
    if (!staging) {
      while (run.home_begin[tensor + 1] <= position) {
        ++tensor;
      }
      alignment = run.layouts[tensor].alignment;
    }
    const std::span<const MemoryArena> arenas = staging ? std::span(&run.exchange_window, 1) : run.data_arenas;
    const Request request{allocation.size, allocation.live_from, allocation.live_until, alignment};
    const ArenaSearch search = place_on_tile(regions, request, arenas, live);
    if (search.outcome != Outcome::Fit) {
      run.failures[tile] = TileFailure{position, search.outcome};
      while (position < first_failure &&
             !run.first_failure.compare_exchange_weak(first_failure, position, std::memory_order_relaxed)) {
      }
      return;
    }
    allocation.address = static_cast<std::uint32_t>(search.address);
    regions.insert(allocation.address, allocation.size, allocation.live_from, allocation.live_until);
  }
}

// Places every tile, on the pool when the run is large. Each tile's outcome depends only on its own
// requests, so the pool's size and order never change a result.
void place_tiles(PlacementRun& run) {
  const std::size_t tiles = run.positions_by_tile.size();
  run.failures.assign(tiles, TileFailure{});
  const std::size_t tasks = (tiles + TILES_PER_TASK - 1) / TILES_PER_TASK;
  const auto place_task = [&run, tiles](std::size_t task, TileRegions& regions,
                                        std::vector<TileRegions::Range>& live) {
    for (std::size_t tile = task * TILES_PER_TASK; tile < std::min(tiles, (task + 1) * TILES_PER_TASK); ++tile) {
      place_tile(run, tile, regions, live);
    }
  };
  if (run.allocations.size() < POOL_REQUESTS) {
    TileRegions regions;
    std::vector<TileRegions::Range> live;
    for (std::size_t task = 0; task < tasks; ++task) {
      place_task(task, regions, live);
    }
    return;
  }
  const std::atomic<bool> never{false};
  pool_for_each(tasks, never, [&place_task](std::size_t task) {
    TileRegions regions;
    std::vector<TileRegions::Range> live;
    place_task(task, regions, live);
  });
}

}  // namespace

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

  TRELM_ASSERT(most_allocations <= UINT32_MAX, "{} allocations leave no 32-bit position", most_allocations);

  // Every request in creation order: the list, with addresses still to come, and each tile's share.
  std::vector<Allocation> allocations;
  allocations.reserve(most_allocations);
  // A list of a million allocations is tens of megabytes, fresh from the system on every compile; its first
  // touch page by page can cost more than its placement.
  prefer_huge_pages(std::as_writable_bytes(std::span(allocations.data(), allocations.capacity())));
  PlacementRun run;
  run.home_begin.reserve(tensor_count + 1);
  const auto request = [&](Allocation allocation) {
    if (allocation.tile >= run.positions_by_tile.size()) {
      run.positions_by_tile.resize(std::size_t{allocation.tile} + 1);
    }
    run.positions_by_tile[allocation.tile].push_back(static_cast<std::uint32_t>(allocations.size()));
    allocations.push_back(std::move(allocation));
  };
  // A request that fails before any search (a home of no 32-bit size, a home of a broken layout, a
  // landing buffer of no 32-bit size) ends the requests: placing in creation order stops there. Its
  // error, or the layout's defect, stands unless a placement before it fails.
  std::optional<CompileError> unplaceable;
  std::exception_ptr broken_layout;

  for (std::size_t t = 0; t < tensor_count; ++t) {
    const Tensor& tensor = graph.tensors[t];
    const Layout& layout = layouts[t];
    run.home_begin.push_back(allocations.size());
    std::uint32_t size = 0;
    try {
      Result<std::uint32_t> sized = home_size(tensor, layout);
      if (!sized) {
        unplaceable = std::move(sized).error();
        break;
      }
      size = *sized;
    } catch (const Defect&) {
      broken_layout = std::current_exception();
      break;
    }
    // A produced tensor that nothing reads is still written by its kernel, so
    // its bytes stay reserved through the producing phase.
    const std::uint64_t live_until = has_producer_phase[t] ? std::max(consumed[t], produced[t] + 1) : consumed[t];
    for (const std::uint16_t tile : layout.tiles) {
      request(Allocation{tensor.id, tile, 0, size, produced[t], live_until, AllocationKind::home()});
    }
  }
  run.home_begin.resize(tensor_count + 1, allocations.size());
  for (std::uint64_t p = 0; p < phases.size() && !unplaceable && !broken_layout; ++p) {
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
      const std::optional<std::uint64_t> size = checked_align_up<std::uint64_t>(transfer.bytes, STAGING_ALIGNMENT);
      if (!size || *size > U32_MAX) {
        unplaceable = memory_error("tile {} has no arena for {} bytes allocating tensor {} exchange staging",
                                   transfer.destination_tile, size.value_or(transfer.bytes), transfer.tensor.value)
                          .error();
        break;
      }
      request(Allocation{transfer.tensor, transfer.destination_tile, 0, static_cast<std::uint32_t>(*size), p, p + 1,
                         AllocationKind::exchange_staging(p)});
    }
  }

  run.allocations = allocations;
  run.layouts = layouts;
  run.data_arenas = options.data_arenas;
  run.exchange_window = MemoryArena::low(options.exchange_base, options.exchange_limit);
  const bool requests_end_early = unplaceable || broken_layout;
  run.first_failure.store(requests_end_early ? allocations.size() : NO_POSITION, std::memory_order_relaxed);
  place_tiles(run);

  // The failure that placing in creation order would meet first.
  TileFailure failure;
  for (const TileFailure& tile_failure : run.failures) {
    if (tile_failure.position < failure.position) {
      failure = tile_failure;
    }
  }
  if (failure.position != NO_POSITION) {
    const Allocation& failed = checked_at(allocations, failure.position);
    if (failure.outcome == Outcome::AddressOverflow) {
      return memory_error("address overflow");
    }
    if (failed.kind.staging() != nullptr) {
      return memory_error("tile {} has no arena for {} bytes allocating tensor {} exchange staging", failed.tile,
                          failed.size, failed.tensor.value);
    }
    const auto after = std::ranges::upper_bound(run.home_begin, failure.position);
    const auto t = static_cast<std::size_t>(after - run.home_begin.begin()) - 1;
    return memory_error("tile {} has no arena for {} bytes allocating {}", failed.tile, failed.size,
                        checked_at(graph.tensors, t).name);
  }
  if (broken_layout) {
    std::rethrow_exception(broken_layout);
  }
  if (unplaceable) {
    return std::unexpected(std::move(*unplaceable));
  }
  return allocations;
}

std::map<std::uint16_t, std::uint32_t> peak_sram_by_tile(std::span<const Allocation> allocations,
                                                         const CompilerOptions& options) {
  const std::uint32_t first_base =
      options.data_arenas.empty() ? options.exchange_base : options.data_arenas.front().base;
  const std::uint64_t memory_base = std::min(first_base, options.exchange_base);
  // Dense by tile while the list is read; a tile without allocations gets no entry.
  std::vector<std::optional<std::uint32_t>> by_tile;
  for (const Allocation& allocation : allocations) {
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    TRELM_ASSERT(end >= memory_base && end - memory_base <= U32_MAX, "{:?} lies below the memory base {}", allocation,
                 memory_base);
    if (allocation.tile >= by_tile.size()) {
      by_tile.resize(std::size_t{allocation.tile} + 1);
    }
    std::optional<std::uint32_t>& entry = by_tile[allocation.tile];
    entry = std::max(entry.value_or(0), static_cast<std::uint32_t>(end - memory_base));
  }
  std::map<std::uint16_t, std::uint32_t> peak;
  for (std::size_t tile = 0; tile < by_tile.size(); ++tile) {
    if (by_tile[tile]) {
      peak.emplace_hint(peak.end(), static_cast<std::uint16_t>(tile), *by_tile[tile]);
    }
  }
  return peak;
}

}  // namespace trelm
