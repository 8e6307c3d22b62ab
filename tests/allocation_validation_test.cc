// Allocation validation: tile and address checks, alias backing, the overlap sweep and its messages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::allocation;
using testing::schedule_with;

// The Memory message of a failed validation, or none when it passes.
std::optional<std::string> failure(const Schedule& schedule) {
  // Returns no message when validation passes; otherwise the error must be of the memory kind, and
  // its display text is returned for exact comparison.
  const Result<void> result = validate_allocations(schedule);
  if (result) {
    return std::nullopt;
  }
  EXPECT_TRUE(result.error().is_memory()) << result.error().debug_form();
  return result.error().display();
}

// Kind for an allocation that views the bytes of a home of the given source tensor.
AllocationKind alias_of(std::uint64_t source) { return AllocationKind::home_alias(TensorId{source}); }

struct Case {
  const char* name;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count;
  std::optional<std::string> message;  // without the "SRAM allocation failed: " prefix; none passes
};

TEST(AllocationValidation, ReportsTheFirstFaultWithItsExactText) {
  // Each case passes or fails on its first fault. In the overlap messages the allocation that
  // starts later is named first, each side shows its kind then its uses after the semicolon (none
  // here), and byte ranges and phases are half-open, as in 0x60008..0x60018 at phases 1..3.
  const Case cases[] = {
      {"tile outside the schedule, even when empty",
       {allocation(5, 64, 0x60000, 0, 0, 1)},
       64,
       "tensor 5 is allocated on tile 64, outside the 64-tile schedule"},
      {"end past 32 bits", {allocation(2, 0, 0xFFFFFFF0, 0x10, 0, 1)}, 1,
       "tensor 2 allocation address overflows on tile 0"},
      {"later-starting allocation named first",
       {allocation(1, 0, 0x60000, 16, 0, 2), allocation(2, 0, 0x60008, 16, 1, 3)},
       1,
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x60008..0x60018 at phases 1..3 and "
       "0x60000..0x60010 at phases 0..2"},
      {"start just below a live allocation",
       {allocation(1, 0, 0x60000, 16, 0, 2), allocation(2, 0, 0x5FFF8, 16, 1, 3)},
       1,
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x5fff8..0x60008 at phases 1..3 and "
       "0x60000..0x60010 at phases 0..2"},
      {"one ends where the other starts", {allocation(1, 0, 0x60000, 16, 0, 2), allocation(2, 0, 0x60008, 16, 2, 3)},
       1, std::nullopt},
      {"same address, consecutive lifetimes",
       {allocation(1, 0, 0x60000, 16, 0, 2), allocation(2, 0, 0x60000, 16, 2, 4)},
       1,
       std::nullopt},
      {"touching byte ranges", {allocation(1, 0, 0x60000, 16, 0, 2), allocation(2, 0, 0x60010, 16, 0, 2)}, 1,
       std::nullopt},
      {"resident overlapping a later staging buffer",
       {allocation(1, 0, 0x60000, 16, 0, LIVE_FOREVER),
        allocation(2, 0, 0x60004, 4, 3, 4, AllocationKind::exchange_staging(2))},
       1,
       "live tensors 2 (ExchangeStaging { phase: 2 }; ) and 1 (Home; ) overlap on tile 0: 0x60004..0x60008 at "
       "phases 3..4 and 0x60000..0x60010 at phases 0..18446744073709551615"},
      {"same bytes on different tiles", {allocation(1, 0, 0x60000, 16, 0, 2), allocation(2, 1, 0x60000, 16, 0, 2)}, 2,
       std::nullopt},
      {"zero-sized and inverted allocations take no part",
       {allocation(1, 0, 0x60000, 64, 0, 4), allocation(2, 0, 0x60000, 0, 0, 4), allocation(3, 0, 0x60000, 64, 3, 3),
        allocation(4, 0, 0x60000, 64, 3, 1, alias_of(77))},
       1, std::nullopt},
      {"alias inside a home of its source",
       {allocation(8, 0, 0x60000, 64, 0, 3), allocation(9, 0, 0x60010, 16, 1, 2, alias_of(8))},
       2, std::nullopt},
      {"alias on a tile where its source has no home",
       {allocation(8, 0, 0x60000, 64, 0, 3), allocation(9, 1, 0x60010, 16, 1, 2, alias_of(8))},
       2,
       "tensor 9 alias 0x60010..0x60020@1..2 on tile 1 is not backed by source tensor 8 (local: ; global: "
       "tile0:0x60000..0x60040@0..3 Home)"},
      {"alias outliving its source's home, both lists filled",
       {allocation(8, 0, 0x60000, 64, 0, 3), allocation(8, 1, 0x70000, 64, 0, 1),
        allocation(9, 0, 0x60010, 16, 1, 4, alias_of(8))},
       2,
       "tensor 9 alias 0x60010..0x60020@1..4 on tile 0 is not backed by source tensor 8 (local: "
       "0x60000..0x60040@0..3 Home; global: tile0:0x60000..0x60040@0..3 Home, tile1:0x70000..0x70040@0..1 Home)"},
      {"chain of views ending in a home",
       {allocation(7, 0, 0x60000, 256, 0, 8), allocation(8, 0, 0x60040, 64, 1, 6, alias_of(7)),
        allocation(9, 0, 0x60050, 16, 2, 4, alias_of(8))},
       1, std::nullopt},
      // An alias never backs itself: without a home of its own tensor it escapes nothing.
      {"alias of its own tensor without a home",
       {allocation(6, 0, 0x60000, 64, 0, 2), allocation(9, 0, 0x60000, 64, 0, 2, alias_of(9))},
       1,
       "tensor 9 alias 0x60000..0x60040@0..2 on tile 0 is not backed by source tensor 9 (local: "
       "0x60000..0x60040@0..2 HomeAlias { source: TensorId(9) }; global: tile0:0x60000..0x60040@0..2 HomeAlias { "
       "source: TensorId(9) })"},
      {"alias of its own tensor inside that tensor's home",
       {allocation(9, 0, 0x60000, 64, 0, 2), allocation(9, 0, 0x60010, 16, 0, 2, alias_of(9))},
       1, std::nullopt},
      // Two views of each other back nothing, so the home they hide in cannot be overlapped silently.
      {"cycle of aliases",
       {allocation(6, 0, 0x60000, 64, 0, 2), allocation(8, 0, 0x60000, 64, 0, 2, alias_of(9)),
        allocation(9, 0, 0x60000, 64, 0, 2, alias_of(8))},
       1,
       "tensor 8 alias 0x60000..0x60040@0..2 on tile 0 is not backed by source tensor 9 (local: "
       "0x60000..0x60040@0..2 HomeAlias { source: TensorId(8) }; global: tile0:0x60000..0x60040@0..2 HomeAlias { "
       "source: TensorId(8) })"},
      {"alias covered only by an unbacked alias",
       {allocation(8, 0, 0x60000, 64, 0, 2, alias_of(5)), allocation(9, 0, 0x60010, 16, 0, 2, alias_of(8))},
       1,
       "tensor 8 alias 0x60000..0x60040@0..2 on tile 0 is not backed by source tensor 5 (local: ; global: )"},
      // Views of each other that also lie in a home: the search from the first meets the
      // second before the home, and the second is then still backed through the first.
      {"views of each other inside a home",
       {allocation(8, 0, 0x60000, 64, 0, 2, alias_of(9)), allocation(9, 0, 0x60000, 64, 0, 2, alias_of(8)),
        allocation(9, 0, 0x60000, 64, 0, 2)},
       1, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> expected =
        c.message ? std::optional<std::string>("SRAM allocation failed: " + *c.message) : std::nullopt;
    // schedule_with builds a schedule with the given tile count and allocations, and the message
    // gains the common prefix before comparison.
    EXPECT_EQ(failure(schedule_with(c.tile_count, c.allocations)), expected) << c.name;
  }
}

// Nothing lies past the end of data memory, whatever its size or lifetime.
TEST(AllocationValidation, RefusesDataPastTheEndOfDataMemory) {
  struct Row {
    const char* name;
    Allocation allocation;
    bool valid;
  };
  // The rows put the end of data memory at 0xE8000: a range ending there passes, a byte more
  // fails, and a range past it fails even when empty or dead; 0xFFFFFFF0 plus 0x0F fits 32 bits
  // but still lies past data memory.
  const Row rows[] = {
      {"ends at the end of data memory", allocation(1, 0, 0xE7FF0, 0x10, 0, 1), true},
      {"empty at the end of data memory", allocation(1, 0, 0xE8000, 0, 0, 1), true},
      {"ends one byte past", allocation(1, 0, 0xE7FF0, 0x11, 0, 1), false},
      {"starts at the end of data memory", allocation(1, 0, 0xE8000, 0x10, 0, 1), false},
      {"dead, past data memory", allocation(1, 0, 0xF0000, 0x10, 1, 1), false},
      {"empty, past data memory", allocation(1, 0, 0xF0000, 0, 0, 1), false},
      {"ends at the top of the address space", allocation(2, 0, 0xFFFFFFF0, 0x0F, 0, 1), false},
  };
  for (const Row& row : rows) {
    const Result<void> result = validate_allocations(schedule_with(1, {row.allocation}));
    EXPECT_EQ(result.has_value(), row.valid) << row.name;
    // Every refusal must be a memory error.
    if (!result) {
      EXPECT_TRUE(result.error().is_memory()) << row.name;
    }
  }
}

// One command writing the given output tensor and reading the listed inputs; the overlap message
// names each use by its phase and text from this key, as in 2:copy_u32:test.
SharedKernelCommand command_using(std::uint64_t output, std::vector<TensorId> inputs) {
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"copy_u32", {1}, 6, "test", 4, KernelAbi::generic()});
  return make_shared_value<KernelCommand>(KernelCommand{0, TensorId{output}, std::move(inputs), {}, key, {}});
}

TEST(AllocationValidation, OverlapMessageNamesAtMostThreeUsesOfEachTensor) {
  // Tensor 1 at 0x60000..0x60010 during 0..9 overlaps tensor 2 at 0x60008..0x60018 during 1..3.
  Schedule schedule = schedule_with(1, {allocation(1, 0, 0x60000, 16, 0, 9), allocation(2, 0, 0x60008, 16, 1, 3)});
  // Every phase is pushed, even one with no commands, so phase numbers in the message count from 0
  // in push order.
  for (std::uint64_t phase = 0; phase < 8; ++phase) {
    // Tensor 1 is written in even phases and read twice in phase 2.
    std::vector<SharedKernelCommand> commands;
    if (phase % 2 == 0) {
      commands.push_back(command_using(1, {}));
    }
    if (phase == 2) {
      commands.push_back(command_using(3, {TensorId{1}, TensorId{1}}));
    }
    schedule.phases.push_back(Phase::compute_phase(OpId{phase}, std::move(commands)));
  }
  // Tensor 1 has more than three uses, yet the message stops after three, from phases 0, 2 and 2;
  // tensor 2 has none and shows an empty list.
  EXPECT_EQ(failure(schedule),
            "SRAM allocation failed: live tensors 2 (Home; ) and 1 (Home; 0:copy_u32:test, 2:copy_u32:test, "
            "2:copy_u32:test) overlap on tile 0: 0x60008..0x60018 at phases 1..3 and 0x60000..0x60010 at phases 0..9");
}

}  // namespace
}  // namespace trelm
