// Repeated regions: phase ranges of one schedule that share one structure of
// exchange and compute phases, such as the instances of a repeated block.
//
// A region is a value the caller builds and queries; only the order of
// exchange and compute phases counts, never what the phases hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "support/debug_format_spec.h"

namespace trelm {

enum class RepeatedPhaseShape : std::uint8_t { Exchange, Compute };

// The shapes of the phases in `phases`, in order; the range must be a
// non-empty range inside the schedule's phase list.
Result<std::vector<RepeatedPhaseShape>> repeated_region_shape(const Schedule& schedule, PhaseRange phases);

bool repeated_shapes_compatible(std::span<const RepeatedPhaseShape> left, std::span<const RepeatedPhaseShape> right);

struct RepeatedRegion {
  std::string name;
  std::vector<PhaseRange> phase_instances;  // in the order added; each starts at or after the previous end
  std::vector<RepeatedPhaseShape> shape;    // the first instance's shape

  bool operator==(const RepeatedRegion&) const = default;

  // A region with the one instance `phases`.
  static Result<RepeatedRegion> create(std::string name, const Schedule& schedule, PhaseRange phases);

  // Adds a further instance of the same structure after the last one; a
  // failure leaves the region unchanged.
  Result<void> push_instance(const Schedule& schedule, PhaseRange phases);

  // Whether `phases` has the region's structure; existing instances are not consulted.
  bool is_compatible(const Schedule& schedule, PhaseRange phases) const;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::RepeatedPhaseShape> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::RepeatedPhaseShape shape, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::RepeatedRegion> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::RepeatedRegion& region, fmt::format_context& context) const;
};
