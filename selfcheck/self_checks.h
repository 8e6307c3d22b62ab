// The ordered table of every self-check, handed by main to the runner.
#pragma once

#include <array>
#include <cstddef>

#include "runner/self_check.h"

namespace trelm {

#define TRELM_SELF_CHECK_ENTRY(module, function_name) +1
inline constexpr std::size_t SELF_CHECK_COUNT = 0
#include "selfcheck/self_check_list.h"
    ;
#undef TRELM_SELF_CHECK_ENTRY

extern const std::array<const SelfCheckEntry*, SELF_CHECK_COUNT> SELF_CHECKS;

}  // namespace trelm
