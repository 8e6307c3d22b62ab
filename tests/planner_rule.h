// The rule every public planner keeps, as its tests ask it: a call returns an
// error, or a schedule that allocation validation accepts and that lowers to
// tile programs on k840. Tables of calls with the outcome each must have.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// What one planner call came to: its error, the schedule it planned or appended to, and, where it
// appended to a caller's schedule, that schedule as it was before.
struct PlannerCall {
  // A call that hands back its schedule only: what it did to a caller's schedule is not known.
  PlannerCall(Result<Schedule> planned)
      : result(planned ? Result<void>() : std::unexpected(planned.error())),
        after(planned ? std::move(*planned) : Schedule{}) {}
  PlannerCall(Result<void> called, Schedule changed, Schedule original)
      : result(std::move(called)), after(std::move(changed)), before(std::move(original)) {}

  Result<void> result;
  Schedule after;
  std::optional<Schedule> before;
};

// Runs `call` (a planner entry on a schedule, returning a Result of anything) on `schedule`.
template <class Call>
PlannerCall call_on(Schedule schedule, const Call& call) {
  Schedule before = schedule;
  const auto result = call(schedule);
  return PlannerCall(result ? Result<void>() : std::unexpected(result.error()), std::move(schedule),
                     std::move(before));
}

// One planner call and the outcome it must have. A refusal carries `message` where one is given and,
// unless the entry documents that a failed call keeps what it appended (`partial`), leaves the caller's
// schedule as it was.
struct RuleCase {
  const char* name;
  std::function<PlannerCall()> run;
  Outcome outcome;
  std::string message = {};
  bool partial = false;
};

inline void expect_rule(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PlannerCall call = c.run();
    const std::string refused = call.result ? "planned" : fmt::format("{}", call.result.error());
    switch (c.outcome) {
      case Outcome::Lowers:
        if (!call.result) {
          ADD_FAILURE() << refused;
        } else {
          EXPECT_TRUE(validates_and_lowers(call.after));
        }
        break;
      case Outcome::GraphError:
        EXPECT_TRUE(!call.result && call.result.error().is_graph()) << refused;
        break;
      case Outcome::MemoryError:
        EXPECT_TRUE(!call.result && call.result.error().is_memory()) << refused;
        break;
    }
    if (call.result) {
      continue;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(refused, c.message);
    }
    if (call.before && !c.partial) {
      EXPECT_EQ(call.after, *call.before) << "a refused call changed the schedule";
    }
  }
}

}  // namespace trelm::testing
