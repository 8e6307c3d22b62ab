/*
 * Expands the check list twice: first declaring each module's entry, then filling the table with
 * their addresses in list order.
 */
#include "selfcheck/self_checks.h"

#define TRELM_SELF_CHECK_ENTRY(module, function_name) \
  namespace trelm::module {                           \
  extern const ::trelm::SelfCheckEntry function_name##_entry;  \
  }
#include "selfcheck/self_check_list.h"
#undef TRELM_SELF_CHECK_ENTRY

namespace trelm {

// The trailing comma each expansion leaves is allowed in a braced initialiser.
#define TRELM_SELF_CHECK_ENTRY(module, function_name) &::trelm::module::function_name##_entry,
const std::array<const SelfCheckEntry*, SELF_CHECK_COUNT> SELF_CHECKS = {
#include "selfcheck/self_check_list.h"
};
#undef TRELM_SELF_CHECK_ENTRY

}  // namespace trelm
