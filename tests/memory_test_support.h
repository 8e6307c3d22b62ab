// Helpers shared by the tile-memory unit tests: results read as their Memory
// message, so that tables of cases compare exact texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"

namespace trelm::testing {

// The Memory error's message; "ok" for a success and a marked text for an error of another variant.
template <class T>
std::string memory_message(const Result<T>& result) {
  if (result) {
    return "ok";
  }
  if (const auto* memory = std::get_if<CompileError::Memory>(&result.error().value)) {
    return memory->message;
  }
  return "not a Memory error: " + result.error().display();
}

// One row of a table of failures: what to run, read as memory_message, and the text it must give.
struct MessageCase {
  const char* name;
  std::function<std::string()> run;
  std::string expected;
};

inline void expect_messages(const std::vector<MessageCase>& cases) {
  for (const MessageCase& message_case : cases) {
    EXPECT_EQ(message_case.run(), message_case.expected) << message_case.name;
  }
}

inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

inline Schedule schedule_of(std::size_t phase_count, std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.phases.assign(phase_count, Phase::exchange_phase());
  schedule.allocations = AllocationStore(std::move(allocations));
  schedule.tile_count = tile_count;
  return schedule;
}

}  // namespace trelm::testing
