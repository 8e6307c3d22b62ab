// What the multiply planners' tests ask of every schedule a planner returns:
// allocation validation accepts it and it lowers to tile programs on k840.
#pragma once

#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"

namespace trelm::gemm_rule {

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

}  // namespace trelm::gemm_rule
