#include "compiler/core/schedule.h"

#include <algorithm>

namespace trelm {

bool Phase::Compute::operator==(const Compute& other) const {
  return op == other.op && std::ranges::equal(commands, other.commands, [](const auto& left, const auto& right) {
           return shared_values_equal(left, right);
         });
}

}  // namespace trelm
