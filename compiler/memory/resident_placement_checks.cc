// Self-checks of repeated resident placement: transient profile, resident capacity, owner replay and
// the placement optimiser.
#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/memory/resident_placement.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {

namespace {

// A home allocation of `size` bytes at `address` on `tile`, live over phases [live_from,
// live_until).
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Every phase is a plain exchange phase with no transfers, so only the allocations and the tile
// count matter to the checks.
Schedule schedule_of(std::size_t phase_count, std::uint16_t tile_count, std::vector<Allocation> allocations) {
  return Schedule{
      .layouts = {},
      .phases = std::vector<Phase>(phase_count, Phase::exchange_phase()),
      .allocations = AllocationStore(std::move(allocations)),
      .tile_count = tile_count,
      .peak_sram = {},
  };
}

// A template holding one multiply decision that weighs nothing, so that every rotation scores alike
// and only the owner decisions are placed. Its key is the one resident_placement_key gives for an
// F16 multiply whose shape and block sizes are all 1, on 4 tiles with the data window [0, 1000):
// spelled out field by field, so that tile memory's checks need none of the multiply's types.
ResidentPlacementTemplate optimizer_template() {
  const ResidentPlacementKey key{
      .rows = 1,
      .inner_dimension = 1,
      .columns = 1,
      .block_dimension = 1,
      .inner_block_dimension = 1,
      .row_block_dimension = 1,
      .tile_count = 4,
      .data_base = 0,
      .data_limit = 1000,
      .data_type = GemmPlacementType::F16,
  };
  ResidentPlacementTemplate placement_template;
  placement_template.decisions->push_back(ResidentPlacementDecision{
      .key = key,
      .rotation = 0,
      .resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(4, 0),
  });
  return placement_template;
}

// The probe schedule has no phases and 4 tiles, and every tile's headroom is zero; its window [0,
// 1000) matches the key's data window, so a tile with nothing on it has 1000 bytes of slack.
std::vector<std::int64_t> optimize(const ResidentPlacementTemplate& placement_template,
                                   std::vector<Allocation> probe_allocations) {
  const Schedule probe = schedule_of(0, 4, std::move(probe_allocations));
  const std::vector<std::uint64_t> headroom(4, 0);
  return UNWRAP(MemoryPolicy::contiguous(0, 1000).optimize_repeated_resident_placement(placement_template, probe, 0,
                                                                                        2, headroom));
}

}  // namespace

TRELM_SELF_CHECK(transient_profile_measures_peak_owned_storage_per_tile) {
  const Schedule schedule = schedule_of(6, 2,
                                        {
                                            home(0, 0, 0xA0000, 100, 0, LIVE_FOREVER),
                                            home(1, 0, 0xA0100, 80, 1, 4),
                                            home(2, 0, 0xA0200, 120, 3, LIVE_FOREVER),
                                            home(3, 1, 0xA0300, 64, 2, 3),
                                        });
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  // Tile 0 peaks at 200, which is tensors 1 and 2 (80 + 120) both live at phase 3. Tensor 0, live
  // since phase 0 before the range [1, 5), adds nothing. Tile 1 peaks at its one 64-byte tensor.
  const std::vector<std::uint64_t> peaks = UNWRAP(policy.transient_peak_bytes_by_tile(schedule, PhaseRange{1, 5}));
  CHECK_EQ(peaks, (std::vector<std::uint64_t>{200, 64}));
}

TRELM_SELF_CHECK(repeated_resident_capacity_accounts_for_baseline_and_replicas) {
  const Schedule schedule = schedule_of(0, 2,
                                        {
                                            home(0, 0, 0xA0000, 100, 0, LIVE_FOREVER),
                                            home(1, 0, 0xA0100, 40, 0, LIVE_FOREVER),
                                            home(2, 1, 0xA0200, 20, 0, LIVE_FOREVER),
                                        });
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xA1000);
  const std::vector<std::uint64_t> headroom = {10, 30};
  // The window [0xA0000, 0xA1000) is 4096 bytes, and the headroom leaves 4086 and 4066. The
  // expected slack therefore counts 220 bytes taken on tile 0 and 60 on tile 1.
  const std::vector<std::int64_t> slack = UNWRAP(policy.repeated_resident_slack_by_tile(schedule, 1, 3, headroom));
  CHECK_EQ(slack, (std::vector<std::int64_t>{3866, 4006}));
}

TRELM_SELF_CHECK(repeated_resident_owner_replay_distributes_instances_across_tiles) {
  const Schedule schedule = schedule_of(0, 8, {});
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  const ResidentPlacementTemplate placement_template;
  const ResidentOwnerKey key = ResidentOwnerKey::affine_layer_norm(128);

  const MemoryPolicy recording = UNWRAP(policy.record_resident_placement(placement_template, schedule, 4));
  // While recording, the owner asked for (tile 1) is the one returned.
  CHECK_EQ(UNWRAP(recording.select_repeated_resident_owner(key, 8, 1)), 1);
  UNWRAP(recording.finish_resident_placement());

  const auto replay_instance = [&](std::size_t instance) {
    // Each replay is a new policy built from the unchanged `policy`, so no instance sees another's
    // choice.
    const MemoryPolicy replaying = UNWRAP(policy.replay_resident_placement_instance(placement_template, instance, 4));
    // The 7 passed here does not decide the owner: the expected list shows that instance i gets 1
    // + 2i, spreading the four instances over the 8 tiles.
    const std::uint16_t owner = UNWRAP(replaying.select_repeated_resident_owner(key, 8, 7));
    UNWRAP(replaying.finish_resident_placement());
    return owner;
  };
  std::vector<std::uint16_t> owners;
  for (std::size_t instance = 0; instance < 4; ++instance) {
    owners.push_back(replay_instance(instance));
  }
  CHECK_EQ(owners, (std::vector<std::uint16_t>{1, 3, 5, 7}));
}

TRELM_SELF_CHECK(repeated_resident_optimizer_projects_distributed_owners) {
  const ResidentPlacementTemplate placement_template = optimizer_template();
  // `owner_decisions` is reached through a pointer, so the const template still takes the
  // decision, and the optimiser's later changes to it can be read back through the same pointer.
  placement_template.owner_decisions->push_back({ResidentOwnerKey::affine_layer_norm(100), 1});
  const std::vector<std::int64_t> slack = optimize(placement_template, {home(0, 1, 0, 100, 0, LIVE_FOREVER)});
  // The 100 bytes probed on tile 1 show on tiles 1 and 3 (1000 - 100 = 900), while tiles 0 and 2
  // keep the whole window.
  CHECK_EQ(slack, (std::vector<std::int64_t>{1000, 900, 1000, 900}));
}

TRELM_SELF_CHECK(repeated_resident_optimizer_separates_owner_sequences) {
  const ResidentPlacementTemplate placement_template = optimizer_template();
  placement_template.owner_decisions->push_back({ResidentOwnerKey::affine_layer_norm(100), 1});
  placement_template.owner_decisions->push_back({ResidentOwnerKey::affine_layer_norm(100), 1});
  const std::vector<std::int64_t> slack = optimize(placement_template, {
                                                                           home(0, 1, 0, 100, 0, LIVE_FOREVER),
                                                                           home(1, 1, 100, 100, 0, LIVE_FOREVER),
                                                                       });
  // Both probes sit on tile 1, yet each tile ends with 900, so the two owners are not projected
  // onto the same tiles.
  CHECK_EQ(slack, (std::vector<std::int64_t>{900, 900, 900, 900}));
  // Both decisions entered with tile 1 and both are read back after optimising, so different tiles
  // here mean the optimiser moved at least one of them.
  const std::vector<ResidentOwnerDecision> owners = placement_template.owner_decisions->snapshot();
  CHECK_EQ(owners.size(), 2u);
  CHECK_NE(owners[0].tile, owners[1].tile);
}

}  // namespace trelm::tests
