// Byte sizes formed from caller input: products that fit 32 bits pass, every other one is the
// planner's Memory error "{what} size overflow".
#include "compiler/core/checked_size.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::string outcome(const Result<std::uint32_t>& result) {
  if (!result) {
    return fmt::format("{} {}", result.error().is_memory() ? "Memory" : "other", error_text(result.error()));
  }
  return fmt::format("{:#x}", *result);
}

TEST(CheckedSize, ProductsFitThirtyTwoBitsOrReportTheirOverflow) {
  constexpr const char* OVERFLOW = "Memory SRAM allocation failed: block size overflow";
  struct Case {
    std::initializer_list<std::uint64_t> factors;
    const char* expected;
  };
  const Case cases[] = {
      {{64, 64, 2}, "0x2000"},
      {{0xFFFF, 0x10001}, "0xffffffff"},  // the largest size
      {{0x10000, 0x8000, 2}, OVERFLOW},   // one past it
      {{0x10000, 0x10000, 0}, "0x0"},     // a zero factor makes nothing, whatever comes before it
      {{U64_MAX, 0}, "0x0"},
      {{0x100000000, 1}, OVERFLOW},
      {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, OVERFLOW},  // beyond 64 bits: no wrap to a small size
      {{1, 0x100000001, 0xFFFFFFFF}, OVERFLOW},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(checked_bytes(c.factors, "block")), c.expected) << "case " << (&c - cases);
  }
  EXPECT_EQ(outcome(checked_size(0xFFFFFFFF, "block")), "0xffffffff");
  EXPECT_EQ(outcome(checked_size(0x100000000, "block")), OVERFLOW);
}

}  // namespace
}  // namespace trelm
