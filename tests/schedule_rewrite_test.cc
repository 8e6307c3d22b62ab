// Schedule rewriting: renumbering every tensor reference, mapping every tile and changing shared
// commands by copy.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/core/schedule_rewrite.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;

// The largest tensor ID; adding any non-zero base to it overflows.
constexpr std::uint64_t TOP = UINT64_MAX;

// Tensor 3 has a home and an alias 4 on tile 0, travels from tile 0 to tile 1, and a command on
// tile 1 writes tensor 5 from both; every tile has a peak entry but tile 2.
Schedule rewrite_fixture(std::uint64_t command_input = 4) {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.layouts = {Layout{TensorId{3}, {0, 2}, Sharding::Rows, 0}};
  // Tensor 4 lies at 0x60040, within tensor 3's 256 bytes (0x60000 to 0x60100), and is its home
  // alias, so renumbering must also move the alias's target.
  schedule.allocations.push(Allocation{TensorId{3}, 0, 0x60000, 256, 0, LIVE_FOREVER, AllocationKind::home()});
  schedule.allocations.push(
      Allocation{TensorId{4}, 0, 0x60040, 64, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{3})});
  const auto command = make_shared_value<KernelCommand>(
      KernelCommand{1, TensorId{5}, {TensorId{3}, TensorId{command_input}}, {1}, nullptr, {}});
  schedule.phases = {Phase::exchange_phase({Transfer{0, 1, TensorId{3}, 256, std::nullopt}}),
                     Phase::compute_phase(OpId{1}, {command})};
  // Tile 2 has no peak entry, so merging tiles 0 and 1 is the only way two entries meet.
  schedule.peak_sram = {{0, 100}, {1, 200}};
  return schedule;
}

// The fixture's only command: the first one of compute phase 1.
const KernelCommand& only_command(const Schedule& schedule) {
  return *schedule.phases.at(1).as_compute()->commands.at(0);
}

TEST(ScheduleRewrite, ShiftingTensorsMovesEveryReferenceOrNone) {
  struct Case {
    const char* name;
    std::uint64_t base;
    TensorReferences references;
    std::uint64_t placement;      // the plan's own placement list holds this one tensor
    std::uint64_t command_input;  // the command's second input
    bool overflows;
  };
  // Worked overflow: with base 10, TOP - 9 would become TOP + 1 and overflows, while TOP - 10
  // becomes exactly TOP and fits. A Data-only shift leaves commands alone, so a command input at
  // TOP - 9 does not overflow, and base 0 never does.
  const Case cases[] = {
      {"all references", 10, TensorReferences::All, 7, 4, false},
      {"data only leaves the commands", 10, TensorReferences::Data, 7, 4, false},
      {"base 0", 0, TensorReferences::All, TOP, TOP, false},
      {"a placement at the top", 10, TensorReferences::All, TOP - 9, 4, true},
      {"a command input at the top", 10, TensorReferences::All, 7, TOP - 9, true},
      {"a command input at the top, data only", 10, TensorReferences::Data, 7, TOP - 9, false},
      {"the largest that still fits", 10, TensorReferences::All, TOP - 10, TOP - 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Schedule original = rewrite_fixture(c.command_input);
    const SharedKernelCommand shared = original.phases.at(1).as_compute()->commands.at(0);
    Schedule schedule = original;  // shares its command with the original
    std::vector<TensorId> placements{TensorId{c.placement}};
    // Passes each caller-held ID by reference to the visitor, so shift_tensors renumbers tensors
    // kept outside the schedule as well.
    const auto visit_placements = [&placements](auto&& visit) {
      for (TensorId& tensor : placements) {
        visit(tensor);
      }
    };

    const Result<void> shifted = shift_tensors(schedule, c.base, "test", visit_placements, c.references);
    EXPECT_EQ(*shared, only_command(original)) << "the shared command was changed in place";
    // On overflow nothing may change: neither the schedule nor the caller's placement.
    if (c.overflows) {
      ASSERT_FALSE(shifted.has_value());
      EXPECT_EQ(error_text(shifted.error()), "invalid graph: test tensor ID overflow");
      EXPECT_EQ(schedule, original);
      EXPECT_EQ(placements.at(0).value, c.placement);
      continue;
    }
    ASSERT_TRUE(shifted.has_value()) << error_text(shifted.error());
    const auto moved = [&c](std::uint64_t tensor) { return TensorId{tensor + c.base}; };
    EXPECT_EQ(placements.at(0), moved(c.placement));
    EXPECT_EQ(schedule.allocations[0].tensor, moved(3));
    EXPECT_EQ(schedule.allocations[1].tensor, moved(4));
    EXPECT_EQ(schedule.allocations[1].kind, AllocationKind::home_alias(moved(3)));
    EXPECT_EQ(schedule.phases.at(0).as_exchange()->transfers.at(0).tensor, moved(3));
    // Layouts keep their tensor IDs even though they name tensor 3.
    EXPECT_EQ(schedule.layouts, original.layouts);
    const KernelCommand& command = only_command(schedule);
    if (c.references == TensorReferences::All) {
      EXPECT_EQ(command.output, moved(5));
      EXPECT_EQ(command.inputs[0], moved(3));
      EXPECT_EQ(command.inputs[1], moved(c.command_input));
    } else {
      // With Data references the command compares equal to the shared original.
      EXPECT_EQ(command, *shared);
    }
  }
}

TEST(ScheduleRewrite, MappingTilesMovesEveryTileAndReportsMeetingPeakEntries) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> image;  // of tiles 0, 1, 2
    PeakSramEntries entries;
    std::map<std::uint16_t, std::uint32_t> peak_sram;
  };
  // Rotation traced: tile 0 goes to 1 and takes 100, tile 1 goes to 2 and takes 200. When tiles 0
  // and 1 both go to 2, the result is Collided and only tile 0's 100 remains.
  const Case cases[] = {
      {"identity", {0, 1, 2}, PeakSramEntries::Kept, {{0, 100}, {1, 200}}},
      {"rotation", {1, 2, 0}, PeakSramEntries::Kept, {{1, 100}, {2, 200}}},
      {"permutation", {2, 0, 1}, PeakSramEntries::Kept, {{2, 100}, {0, 200}}},
      {"two peak tiles onto one", {2, 2, 0}, PeakSramEntries::Collided, {{2, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Schedule original = rewrite_fixture();
    const SharedKernelCommand shared = original.phases.at(1).as_compute()->commands.at(0);
    Schedule schedule = original;
    // at() throws for any tile beyond the three in the image.
    const auto image = [&c](std::uint16_t tile) { return c.image.at(tile); };

    EXPECT_EQ(map_tiles(schedule, image), c.entries);
    EXPECT_EQ(schedule.peak_sram, c.peak_sram);
    EXPECT_EQ(schedule.allocations[0].tile, c.image[0]);
    EXPECT_EQ(schedule.allocations[1].tile, c.image[0]);
    // Each tile of the layout, {0, 2}, is mapped on its own.
    EXPECT_EQ(schedule.layouts.at(0).tiles, (std::vector<std::uint16_t>{c.image[0], c.image[2]}));
    const Transfer& transfer = schedule.phases.at(0).as_exchange()->transfers.at(0);
    EXPECT_EQ(transfer.source_tile, c.image[0]);
    EXPECT_EQ(transfer.destination_tile, c.image[1]);
    EXPECT_EQ(only_command(schedule).tile, c.image[1]);
    EXPECT_EQ(shared->tile, 1) << "the shared command was changed in place";
    // Only a command whose tile changes is copied.
    EXPECT_EQ(schedule.phases.at(1).as_compute()->commands.at(0) == shared, c.image[1] == 1);
  }
}

}  // namespace
}  // namespace trelm
