// The self-check runner: command line, selection, execution and report.
//
// `run_self_check_program` is the whole behaviour of a self-check executable:
// it reads the process's arguments and environment, runs the selected checks,
// each on a thread of its own and up to the configured number at once, reports
// them and returns the exit status (0, or 101 when a check failed or the
// command line was rejected).
#pragma once

#include <cstddef>

#include "runner/self_check.h"

namespace trelm::runner {

inline constexpr int EXIT_CHECK_FAILED = 101;

int run_self_check_program(const SelfCheckEntry* const* table, std::size_t count);

}  // namespace trelm::runner
