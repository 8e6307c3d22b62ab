// The self-check program: hands the table of self-checks to the runner.
#include "runner/test_runner.h"
#include "selfcheck/self_checks.h"

int main(int argc, char** argv) {
  return trelm::runner::run_self_check_program(trelm::SELF_CHECKS.data(), trelm::SELF_CHECKS.size(), argc, argv);
}
