// Self-checks of the graph and schedule core.
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {}  // namespace trelm::tests
