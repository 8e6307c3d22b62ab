// The self-check runner: command line, selection, execution and report.
//
// `run_self_check_program` is the whole behaviour of a self-check executable:
// given the arguments of `main`, it reads the environment, runs the selected checks,
// each on a thread of its own and up to the configured number at once, reports
// them and returns the exit status (0, or 101 when a check failed, the
// command line was rejected or the report could not be written to standard output).
#pragma once

#include <cstddef>

#include "runner/self_check.h"

namespace trelm::runner {

inline constexpr int EXIT_CHECK_FAILED = 101;

// `argc` and `argv` as `main` received them; argv[0], the program's name, is not an argument.
int run_self_check_program(const SelfCheckEntry* const* table, std::size_t count, int argc,
                           const char* const* argv);

}  // namespace trelm::runner
