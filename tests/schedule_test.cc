// The schedule model: value equality of shared commands, kernel memory ABIs,
// repeated regions, schedule composition and transfers' staging addresses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiler/core/kernel.h"
#include "compiler/core/repeated_region.h"
#include "compiler/core/schedule.h"
#include "compiler/core/schedule_composition.h"
#include "support/debug_format.h"
#include "support/defect.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

// Lifetime end meaning "lives to the end". In the composition test an allocation ending at MAX
// keeps that end after shifting, while finite bounds move.
constexpr std::uint64_t MAX = LIVE_FOREVER;

using testing::error_text;

// Only the operation name and the memory ABI vary. The other fields are fixed, so two calls with
// the same arguments give equal keys that are separate objects.
SpecializationKey key(std::string operation, KernelAbi abi = KernelAbi::generic()) {
  return SpecializationKey{std::move(operation), {64}, 6, "body", 16, abi};
}

// Builds a fresh command each call, with fixed fields and a newly made shared key, so only the
// metadata can tell two results apart.
KernelCommand command(CommandMetadata metadata = {}) {
  return KernelCommand{1, TensorId{2}, {TensorId{0}, TensorId{0}}, {8, 1, 2},
                       make_shared_value<SpecializationKey>(key("add")), std::move(metadata)};
}

// A two-tile schedule: one exchange moving 256 bytes of tensor 0 from tile 0 to tile 1 with no
// staging address, then one compute phase holding the given command. Apart from that command,
// every call yields the same content.
Schedule schedule_with(SharedKernelCommand shared) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::exchange_phase({Transfer{0, 1, TensorId{0}, 256, std::nullopt}}),
                     Phase::compute_phase(OpId{1}, {std::move(shared)})};
  schedule.allocations.push(Allocation{TensorId{0}, 1, 0x60000, 256, 0, MAX, AllocationKind::home()});
  schedule.peak_sram = {{1, 256}};
  return schedule;
}

TEST(Schedule, CommandsAndKeysCompareByValue) {
  // Separately built commands and keys: equal by content, never by identity.
  const Schedule left = schedule_with(make_shared_value<KernelCommand>(command({{"label", "add"}})));
  // Left mutable because it is queried and changed below, while left never builds its query index.
  Schedule right = schedule_with(make_shared_value<KernelCommand>(command({{"label", "add"}})));
  EXPECT_EQ(left, right);

  // Whether a store has built its query index takes no part.
  EXPECT_EQ(right.allocations.next_tensor_id(), 1U);
  EXPECT_EQ(left, right);

  // Only the label metadata differs here, so metadata takes part in equality.
  EXPECT_NE(left, schedule_with(make_shared_value<KernelCommand>(command({{"label", "other"}}))));
  KernelCommand other_key = command({{"label", "add"}});
  // This key differs from key("add") only in its ABI, and the schedules still compare unequal, so
  // comparison reaches through the command into the shared key.
  other_key.specialization = make_shared_value<SpecializationKey>(key("add", KernelAbi::pace_with_left_access_tail(
                                                                                      64, 64, 64, 0, false)));
  EXPECT_NE(left, schedule_with(make_shared_value<KernelCommand>(other_key)));
  // peak_sram is a map that holds only tile 1, so operator[] inserts a new tile 0 entry and the
  // maps differ.
  right.peak_sram[0] = 1;
  EXPECT_NE(left, right);

  // Equal keys hash equally, whichever object holds them.
  EXPECT_EQ(std::hash<SpecializationKey>{}(key("add")), std::hash<SpecializationKey>{}(key("add")));
}

// Each case asks a key named "gemm" for one operand's access size. A zero in bytes marks a case
// that must fail with the given message, which quotes that name.
TEST(KernelAbi, OperandAccessBytes) {
  struct Case {
    std::string label;
    KernelAbi abi;
    KernelOperand operand;
    std::uint32_t bytes;  // 0: the error below
    std::string error;
  };
  // Judging from the cases, the first size belongs to the output, the second to the left input,
  // and the fourth is a tail added only to the left input. Input 0 reads 64 + 16 = 80 bytes while
  // the output and input 1 read 64.
  const KernelAbi tailed = KernelAbi::pace_with_left_access_tail(64, 64, 64, 16, false);
  // Inputs past the second, and every generic operand, report 1 byte. A left size of UINT32_MAX -
  // 16 plus a 32-byte tail overflows 32 bits, while plus a 16-byte tail reaches UINT32_MAX exactly
  // and still passes.
  const Case cases[] = {
      {"pace output", tailed, KernelOperand::output(), 64, ""},
      {"pace left with tail", tailed, KernelOperand::input(0), 80, ""},
      {"pace right", tailed, KernelOperand::input(1), 64, ""},
      {"pace third input", tailed, KernelOperand::input(2), 1, ""},
      {"generic output", KernelAbi::generic(), KernelOperand::output(), 1, ""},
      {"generic input", KernelAbi::generic(), KernelOperand::input(1), 1, ""},
      {"zero-sized output", KernelAbi::pace_with_left_access_tail(0, 64, 64, 0, false), KernelOperand::output(), 0,
       "invalid graph: kernel gemm has a zero-sized memory ABI operand"},
      {"access overflows", KernelAbi::pace_with_left_access_tail(64, UINT32_MAX - 16, 64, 32, false),
       KernelOperand::input(0), 0, "invalid graph: kernel gemm memory ABI operand access overflows"},
      {"access reaches the largest count", KernelAbi::pace_with_left_access_tail(64, UINT32_MAX - 16, 64, 16, false),
       KernelOperand::input(0), UINT32_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<std::uint32_t> result = key("gemm", c.abi).operand_access_bytes(c.operand);
    if (c.bytes == 0) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_text(result.error()), c.error);
    } else {
      // Streams the error text, so a failure shows why the access was refused.
      ASSERT_TRUE(result.has_value()) << error_text(result.error());
      EXPECT_EQ(*result, c.bytes);
    }
  }
}

TEST(KernelAbi, ConstraintsFollowTheAbiInOrder) {
  // Renders each constraint through its debug format ("{:?}"), keeping the key's order, so the
  // expectations compare text in sequence. With the name "any_name", the results depend on the ABI
  // alone.
  const auto constraints = [](KernelAbi abi) {
    std::vector<std::string> texts;
    for (const KernelMemoryConstraint& constraint : key("any_name", abi).memory_constraints()) {
      texts.push_back(fmt::format("{:?}", constraint));
    }
    return texts;
  };
  const std::string output_interleaved = "InClass { operand: Output, memory_class: Trelm21Interleaved }";
  const std::string distinct = "DistinctEffectiveElements { operands: [Output, Input(0)] }";
  EXPECT_EQ(constraints(KernelAbi::generic()), std::vector<std::string>{});
  EXPECT_EQ(constraints(KernelAbi::pace_with_left_access_tail(1, 1, 1, 0, false)),
            (std::vector<std::string>{output_interleaved, distinct}));
  // Setting the last flag adds an interleaved-class constraint on the right input, placed between
  // the output's class constraint and the distinct-elements constraint.
  EXPECT_EQ(constraints(KernelAbi::pace_with_left_access_tail(1, 1, 1, 0, true)),
            (std::vector<std::string>{output_interleaved,
                                      "InClass { operand: Input(1), memory_class: Trelm21Interleaved }", distinct}));
}

// Six phases alternating exchange and compute.
Schedule alternating_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  for (std::uint64_t index = 0; index < 6; ++index) {
    // Even indices become exchange phases and odd ones compute phases whose op ID equals the
    // index. So [0,2) and [2,4) share one shape, while [1,3) starts with compute.
    schedule.phases.push_back(index % 2 == 0 ? Phase::exchange_phase() : Phase::compute_phase(OpId{index}));
  }
  return schedule;
}

TEST(RepeatedRegion, RejectsRangesAndLeavesTheRegionUnchanged) {
  const Schedule schedule = alternating_schedule();
  struct Case {
    std::string label;
    PhaseRange range;
    std::string error;
  };
  const Case cases[] = {
      {"beyond the phases", {5, 7}, "invalid graph: repeated region phase range 5..7 exceeds 6 phases"},
      {"inverted", {4, 3}, "invalid graph: repeated region phase range 4..3 exceeds 6 phases"},
      {"empty", {3, 3}, "invalid graph: repeated region must contain at least one phase"},
      {"other structure", {1, 3}, "invalid graph: instance 2 of repeated region block has a different phase structure"},
      {"overlapping", {2, 4}, "invalid graph: instances of repeated region block overlap or are out of order"},
      {"before the last instance", {0, 2}, "invalid graph: instances of repeated region block overlap or are out of order"},
  };
  // The region starts from phases [0,2) and takes [2,4) as a second instance, so every case below
  // is tried against two held instances.
  RepeatedRegion region = *RepeatedRegion::create("block", schedule, {0, 2});
  ASSERT_TRUE(region.push_instance(schedule, {2, 4}).has_value());
  // Copy taken after the valid push and compared after each refusal, showing that a failed push
  // changes nothing.
  const RepeatedRegion before = region;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<void> result = region.push_instance(schedule, c.range);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), c.error);
    EXPECT_EQ(region, before);
  }
  // Compatibility looks at the structure only, not at the instances already held.
  EXPECT_TRUE(region.is_compatible(schedule, {0, 2}));
  EXPECT_FALSE(region.is_compatible(schedule, {1, 3}));
  EXPECT_FALSE(region.is_compatible(schedule, {5, 7}));
  // create applies the same non-empty rule as push_instance.
  EXPECT_EQ(error_text(RepeatedRegion::create("block", schedule, {3, 3}).error()),
            "invalid graph: repeated region must contain at least one phase");
}

// Holds one exchange phase, so a parent built from it shifts an appended child by one phase.
Schedule one_phase_schedule(std::uint16_t tile_count) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.phases = {Phase::exchange_phase()};
  return schedule;
}

// Every allocation shares the same fixed fields, and only the tensor, its live range and its kind
// vary, so store comparisons hinge on those.
Allocation allocation(std::uint64_t tensor, std::uint64_t live_from, std::uint64_t live_until,
                      AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, 0, 0x60000, 64, live_from, live_until, kind};
}

TEST(Composition, ShiftsPhasesAndMergesPeaks) {
  Schedule parent = one_phase_schedule(2);
  parent.allocations.push(allocation(0, 0, 1));
  parent.peak_sram = {{0, 100}};
  ASSERT_EQ(parent.allocations.next_tensor_id(), 1U);  // the parent's index is built and must take the moved ones

  Schedule child = one_phase_schedule(2);
  child.phases.push_back(Phase::compute_phase(OpId{0}, {make_shared_value<KernelCommand>(command())}));
  child.allocations.push(allocation(1, 1, MAX));
  child.allocations.push(allocation(2, 0, 1));
  child.allocations.push(allocation(3, 0, MAX, AllocationKind::exchange_staging(0)));
  child.peak_sram = {{0, 80}, {1, 50}};
  child.layouts = {Layout{TensorId{1}, {0}, Sharding::Rows, 16}};

  // The parent holds one phase, so the child's phases and finite lifetimes move by one.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  // Tensor 1's 1..MAX becomes 2..MAX and tensor 2's 0..1 becomes 1..2. The staging allocation
  // keeps 0..MAX but has its staging phase moved from 0 to 1.
  EXPECT_EQ(parent.allocations,
            AllocationStore({allocation(0, 0, 1), allocation(1, 2, MAX), allocation(2, 1, 2),
                             allocation(3, 0, MAX, AllocationKind::exchange_staging(1))}));
  ASSERT_EQ(parent.phases.size(), 3U);
  // The child's compute phase lands at index 2, after the parent's exchange and the child's own
  // exchange, with OpId 0 moved to 1. The command itself comes through unchanged.
  EXPECT_EQ(parent.phases[2].as_compute()->op, OpId{1});
  EXPECT_EQ(*parent.phases[2].as_compute()->commands[0], command());
  // Peaks merge per tile by the larger value: tile 0 keeps the parent's 100 over the child's 80,
  // and tile 1 gains the child's 50.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 50}}));
  // The child's layouts are not carried into the parent.
  EXPECT_TRUE(parent.layouts.empty());
  // Tensors 0 to 3 are now held, so the already-built index counts the moved allocations and
  // reports 4.
  EXPECT_EQ(parent.allocations.next_tensor_id(), 4U);
  // The append drains the child.
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_TRUE(child.phases.empty());

  // Onto an empty parent nothing moves.
  Schedule empty;
  empty.tile_count = 2;
  Schedule second = one_phase_schedule(2);
  second.allocations.push(allocation(1, 0, 1, AllocationKind::exchange_staging(0)));
  ASSERT_TRUE(append_child_schedule(empty, second).has_value());
  // With no phases in the parent the offset is zero, so the staging phase and the lifetime stay as
  // they were.
  EXPECT_EQ(empty.allocations, AllocationStore({allocation(1, 0, 1, AllocationKind::exchange_staging(0))}));
}

// Each child either mismatches the tile count or pushes a value past 64 bits once shifted by the
// parent's base of 2. Every failure must leave the parent equal to its earlier copy.
TEST(Composition, FailuresLeaveTheParentUnchanged) {
  struct Case {
    std::string label;
    Schedule child;
    std::string error;
  };
  Schedule phase_overflow = one_phase_schedule(1);
  // live_from MAX - 1 plus the base of 2 leaves 64 bits.
  phase_overflow.allocations.push(allocation(1, MAX - 1, MAX));
  Schedule until_overflow = one_phase_schedule(1);
  // MAX - 1 is a finite end, unlike MAX, so it is shifted and overflows.
  until_overflow.allocations.push(allocation(1, 0, MAX - 1));
  Schedule staging_overflow = one_phase_schedule(1);
  // Staging phase MAX - 1 overflows once moved by the base.
  staging_overflow.allocations.push(allocation(1, 0, MAX, AllocationKind::exchange_staging(MAX - 1)));
  Schedule op_overflow = one_phase_schedule(1);
  // Op ID MAX - 1 overflows when offset.
  op_overflow.phases.push_back(Phase::compute_phase(OpId{MAX - 1}));
  const Case cases[] = {
      {"tile counts", one_phase_schedule(2), "invalid graph: composed schedules have different tile counts"},
      {"live_from", phase_overflow, "invalid graph: allocation phase overflow"},
      {"live_until", until_overflow, "invalid graph: allocation phase overflow"},
      {"staging phase", staging_overflow, "invalid graph: staging phase overflow"},
      {"operation", op_overflow, "invalid graph: operation ID overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Schedule parent = one_phase_schedule(1);
    parent.phases.push_back(Phase::exchange_phase());  // base 2
    parent.allocations.push(allocation(0, 0, 2));
    const Schedule before = parent;
    // Copied because append_child_schedule takes the child by mutable reference and, on success,
    // empties it.
    Schedule child = c.child;
    const Result<void> result = append_child_schedule(parent, child);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), c.error);
    EXPECT_EQ(parent, before);
  }

  // A refused append also leaves the child untouched; here the tile counts differ, 2 against 1.
  Schedule mismatched = one_phase_schedule(2);
  mismatched.allocations.push(allocation(1, 0, 1));
  const Schedule mismatched_before = mismatched;
  Schedule parent = one_phase_schedule(1);
  ASSERT_FALSE(append_child_schedule(parent, mismatched).has_value());
  EXPECT_EQ(mismatched, mismatched_before);

  // A schedule appended to itself would read its own moved-out phases.
  EXPECT_THROW((void)append_child_schedule(parent, parent), Defect);
}

// A staging address reads, prints and is built as the optional 32-bit address it replaced, down to
// the last address below the sentinel; the sentinel itself and reading an absent address are defects.
TEST(StagingAddress, ReadsAndPrintsAsAnOptionalAddress) {
  // Runs from absent through zero to 0xFFFFFFFE, the largest value accepted. 0xFFFFFFFF, one
  // higher, throws below.
  const std::optional<std::uint32_t> cases[] = {std::nullopt, 0, 0x50000, 0x57FFC, 0xFFFFFFFE};
  for (const std::optional<std::uint32_t>& expected : cases) {
    // Builds the address from the plain value or from nullopt, so the next line checks both
    // constructors against the one taking an optional.
    const StagingAddress address = expected ? StagingAddress(*expected) : StagingAddress(std::nullopt);
    SCOPED_TRACE(fmt::format("{}", debug(expected)));
    EXPECT_EQ(StagingAddress(expected), address);
    // A Transfer's last field takes the optional directly and converts it.
    EXPECT_EQ((Transfer{1, 2, TensorId{3}, 64, expected}.staging_address), address);
    EXPECT_EQ(address.has_value(), expected.has_value());
    // value_or returns the fallback 7 only for an absent address, just as std::optional does.
    EXPECT_EQ(address.value_or(7), expected.value_or(7));
    if (expected) {
      EXPECT_EQ(*address, *expected);
      EXPECT_EQ(address.value(), *expected);
    }
    // A default-built address is absent and compares equal only to another absent one.
    EXPECT_EQ(address == StagingAddress(), !expected);
    const Transfer transfer{1, 2, TensorId{3}, 64, address};
    // The debug print of a Transfer shows the staging address exactly as the optional prints.
    EXPECT_EQ(fmt::format("{:?}", transfer),
              fmt::format("Transfer {{ source_tile: 1, destination_tile: 2, tensor: TensorId(3), bytes: 64, "
                          "staging_address: {} }}",
                          debug(expected)));
  }
  EXPECT_NE(StagingAddress(0x50000), StagingAddress(0x50004));
  // Both the plain and the optional constructor refuse 0xFFFFFFFF.
  EXPECT_THROW(StagingAddress(0xFFFFFFFF), Defect);
  EXPECT_THROW(StagingAddress(std::optional<std::uint32_t>(0xFFFFFFFF)), Defect);
  // Dereferencing an absent address throws Defect instead of yielding a value.
  EXPECT_THROW(static_cast<void>(*StagingAddress()), Defect);
}

}  // namespace
}  // namespace trelm
