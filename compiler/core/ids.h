// Identifiers of tensors and operations.
//
// In a graph an identifier is the element's position in its list; in a
// planner's schedule tensor identifiers are numbers the planner allocates and a
// compute phase's operation identifier is the phase's own index.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <fmt/core.h>

#include "support/debug_format_spec.h"

namespace trelm {

struct TensorId {
  std::uint64_t value = 0;
  auto operator<=>(const TensorId&) const = default;
};

struct OpId {
  std::uint64_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

}  // namespace trelm

template <>
struct std::hash<trelm::TensorId> {
  std::size_t operator()(const trelm::TensorId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

template <>
struct std::hash<trelm::OpId> {
  std::size_t operator()(const trelm::OpId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

// `{}` prints the number, `{:?}` the debug form `TensorId(3)`.
template <>
struct fmt::formatter<trelm::TensorId> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::TensorId& id, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::OpId> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::OpId& id, fmt::format_context& context) const;
};
