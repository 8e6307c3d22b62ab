// The format specifier of our records' formatters: `{}` for the plain text,
// `{:?}` for the structured debug form.
//
// A header that declares a record's formatter needs only this and fmt/core.h:
//
//   template <>
//   struct fmt::formatter<trelm::Layout> : trelm::DebugFormatSpec {
//     fmt::format_context::iterator format(const trelm::Layout& layout, fmt::format_context& context) const;
//   };
//
// and the record's `.cc` defines `format` with the writers of support/debug_format.h.
#pragma once

#include <type_traits>

#include <fmt/core.h>

namespace trelm {

// Base of every formatter of ours: parses "" or "?" and remembers which.
struct DebugFormatSpec {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& context) {
    auto it = context.begin();
    if (it != context.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != context.end() && *it != '}') {
      context.on_error("invalid format specifier: only {} and {:?} are supported");
    }
    return it;
  }
};

template <class T>
concept HasDebugFormatter = std::is_base_of_v<DebugFormatSpec, fmt::formatter<T>>;

}  // namespace trelm
