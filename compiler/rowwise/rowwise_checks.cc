// Self-checks of the row-shard choice, tensor lifetimes, the residual add and
// the affine layer normalisation.
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/rowwise/affine_layer_norm.h"
#include "compiler/rowwise/residual_add.h"
#include "compiler/rowwise/row_shard_choice.h"
#include "compiler/rowwise/tensor_lifetimes.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "rowwise::tests"

namespace trelm::rowwise::tests {
namespace {

// The exact 32-bit pattern of the float 1e-6, which the layer-norm configs below take as their
// epsilon.
const std::uint32_t EPSILON_BITS = std::bit_cast<std::uint32_t>(1e-6F);

// A Home allocation of `size` bytes at `address` on `tile`, live from phase live_from until
// live_until; LIVE_FOREVER marks storage still open at the schedule's end.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Only phases, tile count and allocations are set; no planner check runs while building.
Schedule schedule_of(std::vector<Phase> phases, std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.phases = std::move(phases);
  schedule.tile_count = tile_count;
  schedule.allocations = AllocationStore(std::move(allocations));
  return schedule;
}

// Listed resident and transient arenas, Balanced, no projection and no session.
MemoryPolicy policy_of(std::vector<MemoryArena> resident, std::vector<MemoryArena> transient) {
  MemoryPolicy policy;
  policy.resident = std::move(resident);
  policy.transient = std::move(transient);
  return policy;
}

// Returns the first allocation of `tensor` in store order, and fails the check when none exists.
const Allocation& allocation_of(const Schedule& schedule, TensorId tensor) {
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor) {
      return allocation;
    }
  }
  CHECK(false, "tensor {} has no allocation", tensor);
  return schedule.allocations[0];
}

}  // namespace

// A 12×16 FP16 copy is 12 × 16 × 2 = 384 bytes, exactly the 0x1180 − 0x1000 arena per tile. Two
// copies fit as whole 12-row shards on the two tiles, but three need 1152 bytes against 768 in
// all.
TRELM_SELF_CHECK(row_shard_choice_distributes_simultaneously_live_copies) {
  const Schedule schedule = schedule_of({}, 2, {});
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x1000, 0x1180)};
  CHECK_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas), std::optional<std::uint16_t>(12));
  CHECK_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 3, arenas), std::nullopt);
}

TRELM_SELF_CHECK(resident_tensors_cover_the_full_execution_lifetime) {
  // Tensor 4 starts with the range [1, 2); being made resident must widen it to phase 0 onwards
  // and forever.
  Schedule schedule = schedule_of({Phase::exchange_phase()}, 1, {home(4, 0, 0x80000, 128, 1, 2)});
  UNWRAP(make_tensors_resident(schedule, TensorId{4}));
  CHECK_EQ(schedule.allocations[0].live_from, 0U);
  CHECK_EQ(schedule.allocations[0].live_until, LIVE_FOREVER);
}

TRELM_SELF_CHECK(lifetime_end_follows_explicit_alias_ownership_not_reused_addresses) {
  // Tensors 11, 13 and 16 share bytes of tile 0 with tensor 10, and 12 uses one of those addresses
  // on tile 1, but none aliases 10. Making 10 resident passes because 11 and 13 were already live
  // beside it in phase 0.
  Schedule schedule = schedule_of({Phase::exchange_phase(), Phase::compute_phase(OpId{1})}, 2,
                                  {
                                      home(10, 0, 0x80000, 256, 0, 1),
                                      home(11, 0, 0x800f0, 32, 0, LIVE_FOREVER),
                                      home(12, 1, 0x80020, 32, 0, LIVE_FOREVER),
                                      home(13, 0, 0x80020, 32, 0, 1),
                                  });
  UNWRAP(make_tensors_resident(schedule, TensorId{10}));
  // Tensor 14 aliases 10 and must end with it, 15 is exchange staging, and 16 is a plain home over
  // 10's bytes; all three are open.
  schedule.allocations.extend(std::vector<Allocation>{
      {TensorId{14}, 0, 0x80040, 32, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{10})},
      {TensorId{15}, 0, 0x80060, 32, 0, LIVE_FOREVER, AllocationKind::exchange_staging(0)},
      home(16, 0, 0x80080, 32, 0, LIVE_FOREVER),
  });
  const std::vector<Allocation> before(schedule.allocations.begin(), schedule.allocations.end());
  UNWRAP(end_tensor_lifetimes(schedule, TensorId{10}));

  for (std::size_t index = 0; index < before.size(); ++index) {
    const Allocation& old = before[index];
    const bool follows_tensor_10 =
        old.tensor == TensorId{10} || (old.kind.alias() != nullptr && old.kind.alias()->source == TensorId{10});
    // With two phases, open allocations of tensor 10 or its aliases must end at 2; every other
    // allocation keeps its end, so 13 stays at 1 and 16 stays open.
    const std::uint64_t expected = old.is_live_forever() && follows_tensor_10 ? 2 : old.live_until;
    CHECK_EQ(schedule.allocations[index].live_until, expected);
  }
}

TRELM_SELF_CHECK(row_sharded_add_stages_only_remote_sources) {
  const auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint64_t tensor) {
    return RowShardPlacement{tile, row_start, 4, 16, TensorId{tensor}, 0x90000};
  };
  // Shards hold 4 rows of 16 FP16 (128 bytes). Rows 0..3 of both operands share tile 0, but rows
  // 4..7 of the source sit on tile 2 while the destination is on tile 1, so exactly one transfer
  // precedes one command per destination shard.
  const std::vector<RowShardPlacement> destination{shard(0, 0, 0), shard(1, 4, 1)};
  const std::vector<RowShardPlacement> source{shard(0, 0, 2), shard(2, 4, 3)};
  std::vector<Allocation> homes;
  for (const std::vector<RowShardPlacement>* shards : {&destination, &source}) {
    for (const RowShardPlacement& placed : *shards) {
      homes.push_back(home(placed.tensor.value, placed.tile, placed.address, 4 * 16 * 2, 0, LIVE_FOREVER));
    }
  }
  Schedule schedule = schedule_of({}, 3, std::move(homes));
  CHECK_EQ(UNWRAP(append_add_f16_row_shards_in_place(schedule, destination, source)), destination);
  CHECK_EQ(schedule.phases.size(), 2U);
  const Phase::Exchange* exchange = schedule.phases[0].as_exchange();
  CHECK(exchange != nullptr, "phase 0 is not an exchange phase");
  CHECK_EQ(exchange->transfers.size(), 1U);
  const Phase::Compute* compute = schedule.phases[1].as_compute();
  CHECK(compute != nullptr, "phase 1 is not a compute phase");
  CHECK_EQ(compute->commands.size(), destination.size());
}

TRELM_SELF_CHECK(affine_layer_norm_balances_non_divisible_rows) {
  const AffineLayerNormPlan plan =
      UNWRAP(plan_affine_layer_norm_f16(AffineLayerNormConfig{729, 1152, 12, 1472, 0xa0000, 0xe8000, EPSILON_BITS}));
  // The 61 shards' rows must sum to exactly 729 with the last holding 9, leaving 720 rows for the
  // other 60; output shards must start on 8-byte boundaries.
  CHECK_EQ(plan.input.size(), 61U);
  std::uint32_t rows = 0;
  for (const RowShardPlacement& shard : plan.input) {
    rows += shard.rows;
  }
  CHECK_EQ(rows, 729U);
  CHECK_EQ(plan.input.back().rows, 9U);
  for (const RowShardPlacement& shard : plan.output) {
    CHECK_EQ(shard.address % 8, 0U);
  }
}

TRELM_SELF_CHECK(affine_layer_norm_selects_a_feasible_parameter_owner) {
  std::vector<RowShardPlacement> input;
  std::vector<Allocation> allocations;
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    input.push_back(RowShardPlacement{tile, tile, 1, 64, TensorId{tile}, 0xb0000});
    allocations.push_back(home(tile, tile, 0xb0000, 128, 0, LIVE_FOREVER));
  }
  // Tile 0's resident arena is broken up by allocations that add no pressure; tile 1 carries more
  // resident bytes but keeps a 256-byte gap.
  for (std::uint32_t index = 0; index < 4; ++index) {
    // Empty [1, 1) ranges placed every 0x100 with 128 bytes each leave tile 0 free runs of at most
    // 128 bytes.
    allocations.push_back(home(index + 2, 0, 0xc0000 + 0x100 * index, 128, 1, 1));
  }
  // Tile 1's 640 bytes end at 0xc0280, leaving a single free run of 0x180 = 384 bytes.
  allocations.push_back(home(6, 1, 0xc0000, 640, 0, LIVE_FOREVER));
  Schedule schedule = schedule_of({}, 2, std::move(allocations));
  const MemoryPolicy policy = policy_of({MemoryArena::low(0xc0000, 0xc0400)}, {MemoryArena::low(0xb0000, 0xb1000)});

  const AppendedAffineLayerNorm appended = UNWRAP(append_affine_layer_norm_f16_with_memory_policy(
      schedule, input, AppendAffineLayerNormConfig{0xb0000, 0xc0400, EPSILON_BITS}, policy));
  // Both parameter placements must go to tile 1, the tile with the longer free run, and the result
  // must still validate.
  CHECK_EQ(appended.affine.size(), 2U);
  for (const RowShardPlacement& parameter : appended.affine) {
    CHECK_EQ(parameter.tile, 1U);
  }
  UNWRAP(validate_allocations(schedule));
}

TRELM_SELF_CHECK(appended_norm_reuses_storage_after_tensor_lifetime_ends) {
  const RowShardPlacement input{0, 0, 4, 16, TensorId{1}, 0xb0000};
  // Tensor 0's 128 bytes at 0xa0000 end at phase 1. Only 64 bytes of the 192-byte window
  // 0xa0000..0xa00c0 are free otherwise, so the norm must reuse that storage.
  Schedule schedule = schedule_of({Phase::compute_phase(OpId{0})}, 1,
                                  {home(0, 0, 0xa0000, 128, 0, LIVE_FOREVER), home(1, 0, 0xb0000, 128, 0, LIVE_FOREVER)});
  UNWRAP(end_tensor_lifetimes(schedule, TensorId{0}));
  const AppendedAffineLayerNorm appended = UNWRAP(append_affine_layer_norm_f16(
      schedule, std::vector<RowShardPlacement>{input}, AppendAffineLayerNormConfig{0xa0000, 0xa00c0, EPSILON_BITS}));
  CHECK_EQ(appended.output.size(), 1U);
  const std::uint32_t affine_start = appended.affine.front().address;
  // The parameters for 16 columns take 16 × 4 = 64 bytes and the 4×16 FP16 output takes 128;
  // together they fill the 192-byte window exactly.
  const std::uint32_t affine_end = affine_start + 64;
  const std::uint32_t output_start = appended.output.front().address;
  const std::uint32_t output_end = output_start + 128;
  for (const std::uint32_t bound : {affine_start, affine_end, output_start, output_end}) {
    CHECK(bound >= 0xa0000 && bound <= 0xa00c0, "0x{:x} lies outside the window", bound);
  }
  CHECK(affine_end <= output_start || output_end <= affine_start,
        "parameters [0x{:x}, 0x{:x}) overlap the output [0x{:x}, 0x{:x})", affine_start, affine_end, output_start,
        output_end);
}

TRELM_SELF_CHECK(colocated_residual_layer_norm_uses_one_fused_compute_phase) {
  const RowShardPlacement residual{0, 0, 8, 64, TensorId{0}, 0xa0000};
  const RowShardPlacement right{0, 0, 8, 64, TensorId{1}, 0xa1000};
  Schedule schedule = schedule_of(
      {}, 1, {home(0, 0, 0xa0000, 1024, 0, LIVE_FOREVER), home(1, 0, 0xa1000, 1024, 0, LIVE_FOREVER)});
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xc0000, 0xe8000)}, {MemoryArena::low(0xb0000, 0xc0000)});

  const AppendedAffineLayerNorm appended = UNWRAP(append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, std::vector<RowShardPlacement>{residual}, std::vector<RowShardPlacement>{right},
      AppendAffineLayerNormConfig{0xb0000, 0xe8000, EPSILON_BITS}, policy));
  CHECK_EQ(appended.output.size(), 1U);
  // Colocated operands still yield an exchange phase, but one without transfers, followed by a
  // single fused command.
  CHECK_EQ(schedule.phases.size(), 2U);
  const Phase::Exchange* exchange = schedule.phases[0].as_exchange();
  CHECK(exchange != nullptr && exchange->transfers.empty(), "phase 0 is not an exchange phase without transfers");
  const Phase::Compute* compute = schedule.phases[1].as_compute();
  CHECK(compute != nullptr && compute->commands.size() == 1, "phase 1 is not a compute phase with one command");
  const KernelCommand& command = *compute->commands.front();
  CHECK_EQ(command.specialization->operation, "add_layer_norm_affine_f16");
  CHECK_EQ(command.inputs.size(), 3U);
  CHECK_EQ(command.inputs.front(), residual.tensor);

  const Allocation& gamma = allocation_of(schedule, appended.affine[0].tensor);
  const Allocation& beta = allocation_of(schedule, appended.affine[1].tensor);
  // The gamma allocation spans 64 × 4 = 256 bytes, and beta is a home alias starting 128 bytes in,
  // so both parameter rows share one allocation.
  CHECK_EQ(gamma.size, 64U * 4);
  CHECK_EQ(beta.address, gamma.address + gamma.size / 2);
  CHECK_EQ(beta.kind, AllocationKind::home_alias(gamma.tensor));
  UNWRAP(validate_allocations(schedule));
}

}  // namespace trelm::rowwise::tests
