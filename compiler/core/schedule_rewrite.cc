#include "compiler/core/schedule_rewrite.h"

#include <optional>

#include "support/defect.h"

namespace trelm {

// Moves a tensor identifier up by base; passing 64 bits fails the assertion rather than returning
// an error.
TensorId shifted_tensor(TensorId tensor, std::uint64_t base) {
  const std::optional<std::uint64_t> value = checked_add(tensor.value, base);
  TRELM_ASSERT(value.has_value(), "tensor {} cannot move {} identifiers up", tensor.value, base);
  return TensorId{*value};
}

}  // namespace trelm
