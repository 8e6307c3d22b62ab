/*
 * Derives the exchange and compute pattern of a run of schedule phases and builds repeated regions
 * whose instances all share one pattern. create records the first instance's range and shape;
 * push_instance accepts a further range only when its shape matches and it starts at or after the
 * previous instance's end. is_compatible gives the shape test alone, without adding anything, and
 * the formatters print shapes by name and regions as debug structs.
 */
#include "compiler/core/repeated_region.h"

#include <algorithm>

#include "support/debug_format.h"

namespace trelm {

Result<std::vector<RepeatedPhaseShape>> repeated_region_shape(const Schedule& schedule, PhaseRange phases) {
  const std::uint64_t phase_count = schedule.phases.size();
  // Bounds are tested before emptiness, so an inverted range such as 5..3 of 10 phases is reported
  // as exceeding, not as empty.
  if (phases.start > phases.end || phases.end > phase_count) {
    return graph_error("repeated region phase range {}..{} exceeds {} phases", phases.start, phases.end,
                       phase_count);
  }
  if (phases.empty()) {
    return graph_error("repeated region must contain at least one phase");
  }
  std::vector<RepeatedPhaseShape> shape;
  shape.reserve(phases.end - phases.start);
  for (std::uint64_t index = phases.start; index < phases.end; ++index) {
    // Any phase that is not an exchange phase is recorded as Compute.
    shape.push_back(schedule.phases[index].is_exchange() ? RepeatedPhaseShape::Exchange
                                                         : RepeatedPhaseShape::Compute);
  }
  return shape;
}

bool repeated_shapes_compatible(std::span<const RepeatedPhaseShape> left, std::span<const RepeatedPhaseShape> right) {
  // The lengths must match too, so shapes with different phase counts never match.
  return std::ranges::equal(left, right);
}

Result<RepeatedRegion> RepeatedRegion::create(std::string name, const Schedule& schedule, PhaseRange phases) {
  TRELM_TRY_ASSIGN(auto shape, repeated_region_shape(schedule, phases));
  return RepeatedRegion{std::move(name), {phases}, std::move(shape)};
}

Result<void> RepeatedRegion::push_instance(const Schedule& schedule, PhaseRange phases) {
  TRELM_TRY_ASSIGN(const auto instance_shape, repeated_region_shape(schedule, phases));
  if (!repeated_shapes_compatible(shape, instance_shape)) {
    // The instance number in the message is the count of instances so far, which is the index the
    // rejected range would have taken.
    return graph_error("instance {} of repeated region {} has a different phase structure", phase_instances.size(),
                       name);
  }
  // Only the last instance is compared, which keeps the list ascending; touching is allowed, so
  // [0, 3) then [3, 6) passes while [0, 3) then [2, 5) fails.
  if (!phase_instances.empty() && phase_instances.back().end > phases.start) {
    return graph_error("instances of repeated region {} overlap or are out of order", name);
  }
  phase_instances.push_back(phases);
  return {};
}

bool RepeatedRegion::is_compatible(const Schedule& schedule, PhaseRange phases) const {
  // A range that fails shape derivation yields false, and its error message is dropped.
  const auto instance_shape = repeated_region_shape(schedule, phases);
  return instance_shape && repeated_shapes_compatible(shape, *instance_shape);
}

}  // namespace trelm

fmt::format_context::iterator fmt::formatter<trelm::RepeatedPhaseShape>::format(trelm::RepeatedPhaseShape shape,
                                                                                fmt::format_context& context) const {
  return fmt::format_to(context.out(), "{}", shape == trelm::RepeatedPhaseShape::Exchange ? "Exchange" : "Compute");
}

fmt::format_context::iterator fmt::formatter<trelm::RepeatedRegion>::format(const trelm::RepeatedRegion& region,
                                                                            fmt::format_context& context) const {
  return trelm::debug_struct(context.out(), "RepeatedRegion")
      .field("name", region.name)
      .field("phase_instances", region.phase_instances)
      .field("shape", region.shape)
      .finish();
}
