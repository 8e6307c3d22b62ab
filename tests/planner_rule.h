// The rule every public planner keeps, as its tests ask it: a call returns an
// error, or a schedule that allocation validation accepts and that lowers to
// tile programs on k840. Tables of calls with the outcome each must have.
#pragma once

#include <functional>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"

namespace trelm::testing {

inline ::testing::AssertionResult validates_and_lowers(const Schedule& schedule) {
  if (const Result<void> valid = validate_allocations(schedule); !valid) {
    return ::testing::AssertionFailure() << fmt::format("{}", valid.error());
  }
  const Result<std::vector<LoweredTileProgram>> programs = lower_tile_programs(schedule, exchange::Topology::k840());
  if (!programs) {
    return ::testing::AssertionFailure() << fmt::format("{}", programs.error());
  }
  return ::testing::AssertionSuccess();
}

enum class Outcome { Lowers, GraphError, MemoryError };

// One planner call and the outcome it must have: `run` returns the call's error, or the schedule the
// call planned or appended to.
struct RuleCase {
  const char* name;
  std::function<Result<Schedule>()> run;
  Outcome outcome;
};

inline void expect_rule(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Schedule> schedule = c.run();
    switch (c.outcome) {
      case Outcome::Lowers:
        if (!schedule) {
          ADD_FAILURE() << fmt::format("{}", schedule.error());
        } else {
          EXPECT_TRUE(validates_and_lowers(*schedule));
        }
        break;
      case Outcome::GraphError:
        EXPECT_TRUE(!schedule && schedule.error().is_graph())
            << (schedule ? "planned" : fmt::format("{}", schedule.error()));
        break;
      case Outcome::MemoryError:
        EXPECT_TRUE(!schedule && schedule.error().is_memory())
            << (schedule ? "planned" : fmt::format("{}", schedule.error()));
        break;
    }
  }
}

}  // namespace trelm::testing
