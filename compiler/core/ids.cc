/*
 * Formats tensor and op identifiers for fmt. The debug spec `{:?}` wraps the number in the type's
 * name, as in `OpId(7)`, while `{}` prints only the bare number, as in `7`.
 */
#include "compiler/core/ids.h"

#include "support/debug_format.h"

fmt::format_context::iterator fmt::formatter<trelm::TensorId>::format(const trelm::TensorId& id,
                                                                      fmt::format_context& context) const {
  return debug ? fmt::format_to(context.out(), "TensorId({})", id.value)
               : fmt::format_to(context.out(), "{}", id.value);
}

fmt::format_context::iterator fmt::formatter<trelm::OpId>::format(const trelm::OpId& id,
                                                                  fmt::format_context& context) const {
  return debug ? fmt::format_to(context.out(), "OpId({})", id.value) : fmt::format_to(context.out(), "{}", id.value);
}
