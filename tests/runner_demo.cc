// A small self-check program whose checks exercise every outcome the runner
// reports; the runner tests drive it as a process.
#include <array>
#include <cstddef>
#include <expected>
#include <string>

#include "support/defect.h"
#include "runner/self_check.h"
#include "runner/test_runner.h"
#include "support/worker_pool.h"

// The runner tests expect every check here to be reported under this module name, as
// "demo::passes", "demo::hits_a_defect" and so on.
#define TRELM_CHECK_MODULE "demo"

namespace trelm::demo {

TRELM_SELF_CHECK(fails_an_assertion) { CHECK_EQ(1 + 1, 3); }

TRELM_SELF_CHECK(hits_a_defect) { TRELM_ASSERT(false, "demo invariant {} broken", 7); }

TRELM_SELF_CHECK(passes) { CHECK(true); }

TRELM_SELF_CHECK(prints_output) { check_print("hello from the demo\n"); }

TRELM_SELF_CHECK(throws_inside_a_pool_task) {
  const auto result = parallel_map(64, [](std::size_t i) -> std::expected<std::size_t, std::string> {
    // Only item 17 of 64 fails, inside a pool worker; the runner tests expect "pool item 17 broke"
    // in the report and this check listed as FAILED.
    TRELM_ASSERT(i != 17, "pool item {} broke", i);
    return i;
  });
  CHECK(result.has_value());
}

}  // namespace trelm::demo

int main(int argc, char** argv) {
  // The runner tests rely on this order and count: "running 5 tests" and, with one thread, the
  // terse line "FF..F".
  static const std::array<const trelm::SelfCheckEntry*, 5> table = {
      &trelm::demo::fails_an_assertion_entry, &trelm::demo::hits_a_defect_entry, &trelm::demo::passes_entry,
      &trelm::demo::prints_output_entry, &trelm::demo::throws_inside_a_pool_task_entry};
  return trelm::runner::run_self_check_program(table.data(), table.size(), argc, argv);
}
