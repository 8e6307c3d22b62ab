// Transient profile, repeated resident capacity and the placement optimiser: exact messages, what a
// failure leaves in the template, and inputs beyond the tile count or the numeric widths.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/schedule.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/memory/resident_placement.h"
#include "support/defect.h"
#include "tests/memory_test_support.h"

namespace trelm {
namespace {

using testing::home;
using testing::expect_messages;
using testing::memory_message;
using testing::MessageCase;
using testing::schedule_of;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t SIZE_MAX_VALUE = std::numeric_limits<std::size_t>::max();

// Builds a multiply decision whose `resident_bytes` holds one entry per tile in the list order.
// The key is left default and the rotation is 0 unless given, so tests vary only the byte split
// and the recorded rotation.
ResidentPlacementDecision decision(std::vector<std::uint64_t> bytes, std::uint16_t rotation = 0) {
  return ResidentPlacementDecision{
      .key = ResidentPlacementKey{},
      .rotation = rotation,
      .resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(std::move(bytes)),
  };
}

// A template with the given multiply decisions and owner decisions of the given (bytes, tile).
ResidentPlacementTemplate template_of(std::vector<ResidentPlacementDecision> decisions,
                                      std::vector<std::pair<std::uint32_t, std::uint16_t>> owners = {}) {
  // Each call returns a fresh template. The optimiser rewrites decisions in place (the
  // signed-range test reads the new rotation back), so sharing one template across cases would
  // carry one case's choice into the next.
  ResidentPlacementTemplate placement_template;
  placement_template.decisions->replace(std::move(decisions));
  for (const auto& [bytes, tile] : owners) {
    // Owner decisions are appended in the order given, each keyed as an affine layer norm of that
    // many bytes and pinned to that tile.
    placement_template.owner_decisions->push_back({ResidentOwnerKey::affine_layer_norm(bytes), tile});
  }
  return placement_template;
}

// The expectations read 1000 as each tile's capacity: a tile carrying 100 resident bytes reports
// 900 of slack, as the modulo test shows.
const MemoryPolicy POLICY = MemoryPolicy::contiguous(0, 1000);
// Four zeros, matching the four-tile probes, so no tile starts with extra load; a probe with
// another tile count needs a headroom list of its own length.
const std::vector<std::uint64_t> NO_HEADROOM(4, 0);

// Reorders the arguments and defaults the allocation start to 0, so the whole probe counts as the
// repeated instance unless a test moves the start.
Result<std::vector<std::int64_t>> optimize(const ResidentPlacementTemplate& placement_template, const Schedule& probe,
                                           std::size_t repetitions,
                                           const std::vector<std::uint64_t>& headroom = NO_HEADROOM,
                                           std::size_t allocation_start = 0) {
  return POLICY.optimize_repeated_resident_placement(placement_template, probe, allocation_start, repetitions,
                                                     headroom);
}

TEST(ResidentCapacityTest, FailuresReportTheirExactMessages) {
  const Schedule six_phases = schedule_of(6, 2, {});
  // Each case wraps its query in a thunk, so nothing runs until `expect_messages` calls it. The
  // thunks capture `six_phases` by reference, which holds only while the cases run inside this
  // test.
  const auto profile = [&six_phases](std::uint64_t start, std::uint64_t end) {
    return [&six_phases, start, end] {
      return memory_message(POLICY.transient_peak_bytes_by_tile(six_phases, PhaseRange{start, end}));
    };
  };
  // Two tiles with 100 permanent bytes on each, so every headroom list passed to `slack` needs
  // exactly two entries.
  const Schedule two_residents = schedule_of(0, 2, {home(0, 0, 0, 100, 0, LIVE_FOREVER), home(1, 1, 0, 100, 0, LIVE_FOREVER)});
  const auto slack = [&two_residents](std::size_t start, std::size_t repetitions, std::vector<std::uint64_t> headroom) {
    return [=, &two_residents] {
      return memory_message(POLICY.repeated_resident_slack_by_tile(two_residents, start, repetitions, headroom));
    };
  };
  // Four tiles, one permanent 100-byte home on tile 1 that a 100-byte owner on tile 1 accounts for.
  const Schedule owner_probe = schedule_of(0, 4, {home(0, 1, 0, 100, 0, LIVE_FOREVER)});
  // The byte list is all zeros; only the 100-byte owner on tile 1 accounts for the probe's home.
  const auto owner_template = [] { return template_of({decision({0, 0, 0, 0})}, {{100, 1}}); };
  const std::string invalid_optimization = "invalid repeated resident-placement optimization";
  const std::string incomplete = "repeated resident-placement optimization has no complete decisions";

  // Worked numbers for the overflow rows. On tile 0, headroom U64_MAX - 100 plus the 100 resident
  // bytes reaches exactly U64_MAX, which still fits, but 1000 minus it lies below the i64 range.
  // Headroom U64_MAX - 50 plus 100 wraps instead. Likewise, 100 bytes times SIZE_MAX / 64
  // repetitions passes 64 bits.
  const std::vector<MessageCase> cases = {
      {"empty phase range", profile(3, 3), "invalid transient-profile phase range 3..3 for 6 phases"},
      {"range beyond the phases", profile(2, 7), "invalid transient-profile phase range 2..7 for 6 phases"},
      {"allocation start beyond the store", slack(3, 1, {0, 0}), "invalid repeated resident-capacity query"},
      {"no repetitions", slack(0, 0, {0, 0}), "invalid repeated resident-capacity query"},
      {"headroom of the wrong length", slack(0, 1, {0}), "invalid repeated resident-capacity query"},
      {"bytes times instances beyond 64 bits", slack(0, SIZE_MAX_VALUE / 64, {0, 0}),
       "repeated resident-capacity byte count overflow"},
      {"used bytes beyond 64 bits", slack(0, 1, {U64_MAX - 50, 0}), "repeated resident-capacity aggregate overflow"},
      {"slack below the signed range", slack(0, 1, {U64_MAX - 100, 0}), "repeated resident-capacity slack exceeds i64"},
      {"no tiles",
       [&] { return memory_message(optimize(owner_template(), schedule_of(0, 0, {}), 2, {})); }, invalid_optimization},
      {"allocation start beyond the probe",
       [&] { return memory_message(optimize(owner_template(), owner_probe, 2, NO_HEADROOM, 2)); },
       invalid_optimization},
      {"no instance", [&] { return memory_message(optimize(owner_template(), owner_probe, 0)); }, invalid_optimization},
      {"headroom of the wrong length",
       [&] { return memory_message(optimize(owner_template(), owner_probe, 2, {0, 0})); }, invalid_optimization},
      {"owner decisions only",
       [&] { return memory_message(optimize(template_of({}, {{100, 1}}), owner_probe, 2)); }, incomplete},
      {"short byte list",
       [&] { return memory_message(optimize(template_of({decision({0, 0, 0})}, {{100, 1}}), owner_probe, 2)); },
       incomplete},
      {"no byte list",
       [&] {
         // A decision built normally, then stripped of its byte list. The empty pointer is
         // reported as an incomplete template, the same as a short list.
         ResidentPlacementDecision without = decision({});
         without.resident_bytes = nullptr;
         return memory_message(optimize(template_of({without}, {{100, 1}}), owner_probe, 2));
       },
       incomplete},
      {"owner index beyond the machine word",
       [&] { return memory_message(optimize(owner_template(), owner_probe, SIZE_MAX_VALUE / 2 + 1)); },
       "resident owner distribution index overflow"},
      {"owner load beyond 64 bits",
       [&] { return memory_message(optimize(owner_template(), owner_probe, SIZE_MAX_VALUE / 4)); },
       "resident owner distribution byte count overflow"},
  };
  expect_messages(cases);
}

TEST(ResidentCapacityTest, DecisionsBeyondTheProbeLeaveTheTemplateUnchanged) {
  // The two owners record 200 bytes on tile 1, where the probe holds only 100. Together with the
  // 50-byte multiply, the template claims 250 bytes against the probe's 150.
  const ResidentPlacementTemplate placement_template = template_of({decision({50, 0, 0, 0})}, {{100, 1}, {100, 1}});
  const Schedule probe = schedule_of(0, 4, {home(0, 1, 0, 100, 0, LIVE_FOREVER), home(1, 0, 100, 50, 0, LIVE_FOREVER)});
  EXPECT_EQ(memory_message(optimize(placement_template, probe, 2)),
            "recorded resident-placement bytes exceed probe resident storage");
  // The owner tiles read back as recorded, so the size check runs before any owner is moved.
  const std::vector<ResidentOwnerDecision> owners = placement_template.owner_decisions->snapshot();
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].tile, 1);
  EXPECT_EQ(owners[1].tile, 1);
}

// The template is rewritten before the slack is converted, so a conversion failure keeps the choices.
TEST(ResidentCapacityTest, SlackBeyondTheSignedRangeKeepsTheOptimisedTemplate) {
  const ResidentPlacementTemplate placement_template = template_of({decision({100, 0})});
  const Schedule probe = schedule_of(0, 2, {home(0, 0, 0, 100, 0, LIVE_FOREVER)});
  // Loads just above 2^63 on both tiles, tile 0 the fuller: the multiply moves to tile 1.
  const std::uint64_t headroom = (std::uint64_t{1} << 63) + 2000;
  EXPECT_EQ(memory_message(optimize(placement_template, probe, 1, {headroom + 200, headroom})),
            "optimized repeated-placement slack exceeds i64");
  // The error still leaves rotation 1 in the template.
  EXPECT_EQ(placement_template.decisions->snapshot().at(0).rotation, 1);
}

TEST(ResidentCapacityTest, RecordedRotationsAreReducedModuloTheTileCount) {
  // Rotation 5 of 4 tiles is rotation 1: the decision's 100 bytes at rotation 0 on tile 0 lie on tile 1.
  const ResidentPlacementTemplate placement_template = template_of({decision({100, 0, 0, 0}, 5)});
  const Schedule probe = schedule_of(0, 4, {home(0, 1, 0, 100, 0, LIVE_FOREVER)});
  // Slack is 1000 minus each tile's load. Only tile 1 carries the 100 bytes, matching the stored
  // rotation of 1 rather than 5.
  EXPECT_EQ(optimize(placement_template, probe, 1), (std::vector<std::int64_t>{1000, 900, 1000, 1000}));
  EXPECT_EQ(placement_template.decisions->snapshot().at(0).rotation, 1);
}

TEST(ResidentCapacityTest, TilesBeyondTheTileCountAreDefects) {
  // Both homes sit on tile 4 of a four-tile schedule. All three queries throw `Defect` instead of
  // returning an error result.
  const Schedule beyond = schedule_of(2, 4, {home(0, 4, 0, 100, 0, LIVE_FOREVER), home(1, 4, 0, 100, 0, 2)});
  EXPECT_THROW(static_cast<void>(POLICY.transient_peak_bytes_by_tile(beyond, PhaseRange{0, 2})), Defect);
  EXPECT_THROW(static_cast<void>(POLICY.repeated_resident_slack_by_tile(beyond, 0, 1, NO_HEADROOM)), Defect);
  EXPECT_THROW(static_cast<void>(optimize(template_of({decision({0, 0, 0, 0})}), beyond, 1)), Defect);
  const Schedule inside = schedule_of(0, 4, {home(0, 1, 0, 100, 0, LIVE_FOREVER)});
  // The schedule itself is in range; only the owner decision names tile 4, and that alone throws.
  EXPECT_THROW(static_cast<void>(optimize(template_of({decision({0, 0, 0, 0})}, {{100, 4}}), inside, 1)), Defect);
}

TEST(ResidentCapacityTest, OptimiserSumsBeyondTheirWidthsAreDefects) {
  // Allocation start 1 puts the 100-byte home before the probe instance, so it adds to tile 0's
  // U64_MAX headroom and overflows the baseline.
  const Schedule earlier_resident = schedule_of(0, 4, {home(0, 0, 0, 100, 0, LIVE_FOREVER)});
  // The baseline: headroom plus the resident data before the probe instance.
  EXPECT_THROW(static_cast<void>(optimize(template_of({decision({0, 0, 0, 0})}), earlier_resident, 1,
                                          {U64_MAX, 0, 0, 0}, 1)),
               Defect);
  // The sum of squared loads beyond 128 bits.
  EXPECT_THROW(static_cast<void>(optimize(template_of({decision({0, 0, 0, 0})}), schedule_of(0, 4, {}), 1,
                                          {U64_MAX, U64_MAX, 0, 0})),
               Defect);
  // A multiply's bytes times the instances.
  const Schedule probe = schedule_of(0, 4, {home(0, 0, 0, 100, 0, LIVE_FOREVER)});
  // 100 bytes times SIZE_MAX / 2 instances exceeds 64 bits on a 64-bit `size_t`.
  EXPECT_THROW(static_cast<void>(optimize(template_of({decision({100, 0, 0, 0})}), probe, SIZE_MAX_VALUE / 2)),
               Defect);
}

}  // namespace
}  // namespace trelm
