// Profile-metadata discard: cleared descriptive data, shared equal keys, untouched other holders.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/profile_metadata.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Each call makes its own SpecializationKey, so no two commands share a key before the discard.
// The role goes into the key and into the label metadata, and the shape goes into the key, giving
// the discard descriptive data to clear.
SharedKernelCommand command(std::string operation, std::uint8_t workers, std::uint32_t alignment,
                            std::vector<std::uint64_t> shape, std::string role) {
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{std::move(operation), std::move(shape), workers, role, alignment, KernelAbi::generic()});
  return make_shared_value<KernelCommand>(
      KernelCommand{0, TensorId{0}, {TensorId{1}, TensorId{2}}, {}, key, {{"label", role}}});
}

// `phase` must name a compute phase; at() throws for an index past the phase list.
const std::vector<SharedKernelCommand>& commands(const Schedule& schedule, std::size_t phase) {
  return schedule.phases.at(phase).as_compute()->commands;
}

// Commands 0 and 1 of phase 0 and the command of phase 2 differ only in shape and role, so
// afterwards they point to one key, even across the exchange phase between them. Commands 2, 3 and
// 4 differ in alignment, worker count or operation, so each keeps its own key.
TEST(ProfileMetadata, OnlyKeysThatDifferInDescriptiveDataBecomeOneValue) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::compute_phase(OpId{0}, {command("add_u32", 6, 4, {64}, "left"),
                                                    command("add_u32", 6, 4, {128}, "right"),
                                                    command("add_u32", 6, 8, {64}, "left"),
                                                    command("add_u32", 5, 4, {64}, "left"),
                                                    command("copy_u32", 6, 4, {64}, "left")}),
                     Phase::exchange_phase(),
                     Phase::compute_phase(OpId{2}, {command("add_u32", 6, 4, {32}, "late")})};
  discard_profile_metadata(schedule, PhaseRange{0, 3});

  const auto& first = commands(schedule, 0);
  EXPECT_EQ(first[0]->specialization.get(), first[1]->specialization.get());
  EXPECT_EQ(first[0]->specialization.get(), commands(schedule, 2)[0]->specialization.get());
  for (std::size_t i = 2; i < first.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(first[i]->specialization.get(), first[j]->specialization.get()) << i << " and " << j;
    }
  }
  for (const auto& cleared : first) {
    EXPECT_TRUE(cleared->metadata.empty());
    EXPECT_TRUE(cleared->specialization->shape.empty());
    EXPECT_TRUE(cleared->specialization->role.empty());
  }
  // Fields that are not descriptive survive the discard: alignment 8 and worker count 5 remain.
  EXPECT_EQ(first[2]->specialization->alignment, 8U);
  EXPECT_EQ(first[3]->specialization->worker_count, 5U);
}

TEST(ProfileMetadata, TouchesOnlyTheRangeAndLeavesOtherHoldersTheirData) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::compute_phase(OpId{0}, {command("add_u32", 6, 4, {64}, "left")}),
                     Phase::compute_phase(OpId{1}, {command("add_u32", 6, 4, {64}, "right")})};
  const Schedule other = schedule;  // shares every command and key
  const Schedule before = schedule;

  // A range whose start equals its end changes nothing.
  discard_profile_metadata(schedule, PhaseRange{1, 1});
  EXPECT_EQ(schedule, before);

  discard_profile_metadata(schedule, PhaseRange{1, 2});
  // Phase 0 lies outside {1, 2}, so its command is still the object `other` holds. Phase 1's
  // command is replaced in `schedule` only, and the copy still sees its label, role and shape.
  EXPECT_EQ(commands(schedule, 0)[0], commands(other, 0)[0]);
  EXPECT_TRUE(commands(schedule, 1)[0]->metadata.empty());
  const SharedKernelCommand& kept = commands(other, 1)[0];
  EXPECT_EQ(kept->metadata.at("label"), "right");
  EXPECT_EQ(kept->specialization->role, "right");
  EXPECT_EQ(kept->specialization->shape, std::vector<std::uint64_t>{64});
}

TEST(ProfileMetadata, RangeOutsideThePhaseListIsADefect) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::exchange_phase(), Phase::exchange_phase()};
  // An end past the two phases, a start past them and a start after the end each throw a Defect.
  // The whole list {0, 2} and the empty range {2, 2} at its end are accepted.
  for (const PhaseRange range : {PhaseRange{0, 3}, PhaseRange{3, 3}, PhaseRange{2, 1}}) {
    EXPECT_THROW(discard_profile_metadata(schedule, range), Defect) << range.start << ".." << range.end;
  }
  discard_profile_metadata(schedule, PhaseRange{0, 2});
  discard_profile_metadata(schedule, PhaseRange{2, 2});
}

}  // namespace
}  // namespace trelm
