// The query index behind an allocation store.
//
// Positions by tensor, positions by end phase, the live-forever allocations
// with a cached per-tile view of their memory and a kept ascending list of
// them, and the largest tensor identifier. The store builds it on the first
// query and keeps it current while allocations are added and retimed.
// Retiming never searches: it records the allocation under its new end and
// leaves the old entry behind, and queries skip entries whose end no longer
// matches the allocation (they are stale).
//
// An allocation [live_from, live_until) overlaps a span [from, until) when
// live_from < until and live_until > from, even when retiming left its own
// lifetime empty; one that starts at the end value overlaps no span at all,
// not even one that runs to the end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/occupied_intervals.h"
#include "compiler/core/overlapping_positions.h"
#include "support/debug_format_spec.h"

namespace trelm {

// A byte range of one tile.
struct TileInterval {
  std::uint16_t tile = 0;
  OccupiedInterval interval;

  bool operator==(const TileInterval&) const = default;
};

struct AllocationStoreIndex {
  // Entry t: positions of every allocation of tensor t, ascending, for the tensors recorded here (see
  // `sparse_by_tensor`).
  std::vector<std::vector<std::uint64_t>> by_tensor;
  // The same for tensors whose identifier lay beyond the table's bound when first recorded: a table
  // grows only up to a bound relative to the allocation count, so that one huge identifier costs one
  // entry instead of a table up to it. A tensor stays where its first allocation was recorded.
  std::map<std::uint64_t, std::vector<std::uint64_t>> sparse_by_tensor;
  // Entry t: positions of the `Home` allocations (not aliases) on tile t, ascending.
  std::vector<std::vector<std::uint64_t>> homes_by_tile;
  // Entry t: the non-empty byte ranges of the allocations on tile t, in position order.
  OccupiedIntervalsByTile all_by_tile;
  // Positions recorded under each finite end phase; ordered so that a query starts at the first end above its span.
  std::map<std::uint64_t, std::vector<std::uint64_t>> finite_by_live_until;
  // Positions recorded as live-forever, in the order recorded.
  std::vector<std::uint64_t> live_forever;
  // The exact number of allocations that are live-forever now.
  std::uint64_t live_forever_count = 0;
  // Per tile up to the highest tile of a live-forever allocation with a non-empty lifetime, the
  // normalised, unclipped ranges of those allocations. Built by the first occupancy query to the end of
  // the program; later additions wait in `live_forever_additions` until the next such query.
  std::optional<OccupancyByTile> live_forever_by_tile;
  std::vector<TileInterval> live_forever_additions;
  // The current live-forever allocations in ascending position, shared with the overlap answers that
  // list them all. Built by the first overlap query; extended in place by additions while no answer
  // holds it, dropped otherwise.
  std::shared_ptr<std::vector<std::uint64_t>> live_forever_ascending;
  // At least the latest start among them: a query that ends after it lists them all.
  std::uint64_t live_forever_latest_start = 0;
  std::optional<std::uint64_t> maximum_tensor;

  // Every field, the shared list by value.
  bool operator==(const AllocationStoreIndex& other) const;

  // The index of a whole list: every allocation added at its position, in position order.
  static AllocationStoreIndex build(std::span<const Allocation> allocations);

  // Records the allocation found at `position`, which lies beyond every position recorded so far.
  void add(std::uint64_t position, const Allocation& allocation);

  // Positions of every allocation of the tensor, ascending; empty for a tensor without allocations.
  std::span<const std::uint64_t> positions_of(TensorId tensor) const;

  // Records that the allocation at `position` now ends at `phase` instead of `previous`.
  void record_live_until(std::uint64_t position, std::uint64_t previous, std::uint64_t phase);
  // Records that `before`, the allocation at `position`, now starts at `phase`.
  void record_live_from(const Allocation& before, std::uint64_t phase);
  // Records that `before`, the allocation at `position`, is now resident.
  void record_resident(std::uint64_t position, const Allocation& before);

  // The query work below runs under the store's lock, over the list the index describes.

  // Keeps only the current, distinct entries of `live_forever` once stale ones dominate a long list.
  void compact_live_forever(std::span<const Allocation> allocations);
  // Positions of the allocations overlapping [from, until), ascending and each once; empty when from >= until.
  OverlappingPositions overlapping(std::span<const Allocation> allocations, std::uint64_t from, std::uint64_t until);
  // Normalised occupancy inside [base, limit) of every allocation that overlaps [from, end of program);
  // needs from below the end value.
  OccupancyByTile occupied_to_end(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                  std::uint64_t from, std::uint32_t base, std::uint32_t limit);
  // Normalised occupancy inside [base, limit) of the allocations at `positions`.
  static OccupancyByTile occupied_by(std::span<const Allocation> allocations, const OverlappingPositions& positions,
                                     std::uint16_t tile_count, std::uint32_t base, std::uint32_t limit);

private:
  // Drops both views of the live-forever set after it changed other than by an addition.
  void drop_live_forever_views();
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::TileInterval> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::TileInterval& interval, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::AllocationStoreIndex> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::AllocationStoreIndex& index, fmt::format_context& context) const;
};
