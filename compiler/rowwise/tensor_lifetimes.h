// Tensor lifetimes: ending the storage of tensors that are no longer needed,
// at the current end of a schedule, and making storage resident for the whole
// program.
//
// Ending follows the explicit alias records between tensors (a view and the
// tensor it views end together) and never the addresses that other tensors
// happen to reuse. The attention output gather ends its per-task outputs here.
// Both operations change only lifetimes of existing allocations, and check
// everything before changing anything: a failed call leaves the caller's
// schedule unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <vector>

#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"

namespace trelm::rowwise {

// Ends at the schedule's phase count every open (live to the end) Home or HomeAlias allocation of
// the tensors and of every tensor linked to them by alias, in either direction and transitively.
// Allocations with a finite end keep it, so an alias that stays live after that phase must still lie
// inside storage of its source once the call is done; the call refuses to take that storage away.
// Graph errors: a tensor without any allocation ("cannot end unknown tensor {}"), an allocation to be
// ended that becomes live only at or after that phase, or such an alias ("tensor {} cannot end at
// phase {} while its alias {} on tile {} at 0x{:x} stays live until phase {}", naming the alias's
// source, the alias and where it lies).
// Repeated tensors are harmless.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Makes the tensors' Home and HomeAlias allocations from position `allocation_start` on live for the
// whole program; aliases are not followed. The tensors must have no allocation before that position
// and at least one home from it on. Graph errors, besides: a home that would come to share bytes of
// its tile with an allocation it was never live beside (storage that another tensor reused after
// this one ended), naming both tensors; an alias that would not lie inside a resident home of its
// source.
Result<void> make_tensors_resident_since(Schedule& schedule, std::uint64_t allocation_start,
                                         std::span<const TensorId> tensors);

// make_tensors_resident_since from position 0.
Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

// The same operations for one tensor or for any sequence of tensor identifiers (for example the
// tensors of a list of placements).
inline Result<void> end_tensor_lifetimes(Schedule& schedule, TensorId tensor) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(&tensor, 1));
}
inline Result<void> make_tensors_resident(Schedule& schedule, TensorId tensor) {
  return make_tensors_resident(schedule, std::span<const TensorId>(&tensor, 1));
}

template <class R>
concept TensorSequence = std::ranges::input_range<R> &&
                         std::convertible_to<std::ranges::range_reference_t<R>, TensorId> &&
                         !std::convertible_to<R, std::span<const TensorId>>;

template <TensorSequence R>
Result<void> end_tensor_lifetimes(Schedule& schedule, R&& tensors) {
  const std::vector<TensorId> list(std::ranges::begin(tensors), std::ranges::end(tensors));
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(list));
}
template <TensorSequence R>
Result<void> make_tensors_resident(Schedule& schedule, R&& tensors) {
  const std::vector<TensorId> list(std::ranges::begin(tensors), std::ranges::end(tensors));
  return make_tensors_resident(schedule, std::span<const TensorId>(list));
}
template <TensorSequence R>
Result<void> make_tensors_resident_since(Schedule& schedule, std::uint64_t allocation_start, R&& tensors) {
  const std::vector<TensorId> list(std::ranges::begin(tensors), std::ranges::end(tensors));
  return make_tensors_resident_since(schedule, allocation_start, std::span<const TensorId>(list));
}

}  // namespace trelm::rowwise
