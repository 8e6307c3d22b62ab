// Tile-memory policies: where a planner that adds work to a parent schedule
// may put resident data (live for the whole program) and transient data.
//
// The appended and FP16-input multiplies and the affine layer normalisation
// take a MemoryPolicy, place resident data in its resident arenas and transient
// data in its transient arenas with the free-region allocators, and consult its
// resident-placement session when a block of operations is repeated: a probe
// instance is recorded, the template may be optimised, and every instance
// replays it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/resident_placement.h"
#include "support/debug_format.h"

namespace trelm {

// One named region of the Trelm21 tile memory map.
struct Trelm21MemoryRegion {
  enum class Name : std::uint8_t { OrdinaryLow, Interleaved, OrdinaryHigh };

  Name name = Name::OrdinaryLow;

  // [ordinary-low base, interleaved base): always filled top-down, so that it grows away from the
  // data below it.
  static const Trelm21MemoryRegion OrdinaryLow;
  // [0x80000, 0x88000).
  static const Trelm21MemoryRegion Interleaved;
  // [0x88000, data limit).
  static const Trelm21MemoryRegion OrdinaryHigh;

  // The region's arena; OrdinaryLow is High whatever `placement` asks. Checks nothing.
  MemoryArena arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit, MemoryPlacement placement) const;

  bool operator==(const Trelm21MemoryRegion&) const = default;
};

inline constexpr Trelm21MemoryRegion Trelm21MemoryRegion::OrdinaryLow{Name::OrdinaryLow};
inline constexpr Trelm21MemoryRegion Trelm21MemoryRegion::Interleaved{Name::Interleaved};
inline constexpr Trelm21MemoryRegion Trelm21MemoryRegion::OrdinaryHigh{Name::OrdinaryHigh};

// True when the list is non-empty and names no region twice.
bool unique_trelm21_regions(std::span<const Trelm21MemoryRegion> regions);

struct MemoryPolicy {
  // Where resident data may go; tried in list order.
  std::vector<MemoryArena> resident;
  // Where transient data may go; tried in list order.
  std::vector<MemoryArena> transient;
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  // Resident bytes per tile that the multiply planner's rotation choice takes into account; empty when
  // nothing is projected. Never written after construction, so copies share it.
  std::shared_ptr<const std::vector<std::uint64_t>> projected_resident_bytes =
      std::make_shared<const std::vector<std::uint64_t>>();
  // Present only while a repeated block is recorded or replayed; copies share its template and counters.
  std::optional<ResidentPlacementSession> resident_placement_session;

  // One window for everything: resident data grows down from `limit`, transient data up from `base`.
  // Never fails and validates nothing.
  static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);
  // The named regions of the Trelm21 map, resident ones filled top-down and transient ones bottom-up
  // (OrdinaryLow always top-down), each list in the caller's order of preference.
  static Result<MemoryPolicy> trelm21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                      std::span<const Trelm21MemoryRegion> resident_order,
                                      std::span<const Trelm21MemoryRegion> transient_order);

  // Both arena lists are non-empty, every arena has base < limit and lies in data memory clear of the
  // exchange window. Overlap is allowed.
  Result<void> validate() const;

  // Repeated resident placement. Each returns a copy of this policy carrying a new session; the
  // template's lists and the session's counters are shared with every copy of that result.

  // Empties the template and returns a recording copy; `schedule` is the probe schedule before the
  // probe instance is planned into it. No transient headroom.
  Result<MemoryPolicy> record_resident_placement(const ResidentPlacementTemplate& placement_template,
                                                 const Schedule& schedule, std::size_t repetitions) const;
  Result<MemoryPolicy> record_resident_placement_with_transient_headroom(
      const ResidentPlacementTemplate& placement_template, const Schedule& schedule, std::size_t repetitions,
      std::vector<std::uint64_t> transient_headroom) const;
  // Instance 0 of 1.
  Result<MemoryPolicy> replay_resident_placement(const ResidentPlacementTemplate& placement_template) const;
  // A copy that replays the template for one instance of `repetitions`; the template is not changed.
  Result<MemoryPolicy> replay_resident_placement_instance(const ResidentPlacementTemplate& placement_template,
                                                          std::size_t instance, std::size_t repetitions) const;
  // The owner tile of repeated resident data: `default_owner` without a session or when recording;
  // replaying, the recorded owner moved by instance × tile_count / repetitions.
  Result<std::uint16_t> select_repeated_resident_owner(const ResidentOwnerKey& key, std::uint16_t tile_count,
                                                       std::uint16_t default_owner) const;
  // Succeeds when the session consumed exactly the template's decisions of both kinds.
  Result<void> finish_resident_placement() const;

  // Transient profile, resident capacity and placement optimiser; each reads only Home allocations.

  // Per tile, the peak bytes of transient home data inside the transient arenas over `phases`.
  Result<std::vector<std::uint64_t>> transient_peak_bytes_by_tile(const Schedule& schedule, PhaseRange phases) const;
  // Per tile, the resident-arena bytes left free when the probe instance's resident data (positions
  // from `allocation_start` on) is repeated `repetitions` times beside the earlier resident data and
  // the headroom; negative on an overcommitted tile.
  Result<std::vector<std::int64_t>> repeated_resident_slack_by_tile(
      const Schedule& schedule, std::size_t allocation_start, std::size_t repetitions,
      std::span<const std::uint64_t> transient_headroom) const;
  // Chooses anew every recorded rotation and owner tile so that the resident load of all instances is
  // balanced, rewrites the template's lists and returns the per-tile slack of the chosen placement.
  Result<std::vector<std::int64_t>> optimize_repeated_resident_placement(
      const ResidentPlacementTemplate& placement_template, const Schedule& probe, std::size_t allocation_start,
      std::size_t repetitions, std::span<const std::uint64_t> transient_headroom) const;

  // Projections compare by content; sessions are equal when they share their state.
  bool operator==(const MemoryPolicy& other) const;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::Trelm21MemoryRegion> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::Trelm21MemoryRegion& region, fmt::format_context& context) const;
};
