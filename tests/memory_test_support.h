// Helpers shared by the tile-memory unit tests: results read as their Memory
// message, so that tables of cases compare exact texts.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/compile_error.h"
#include "tests/test_support.h"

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

}  // namespace trelm::testing
