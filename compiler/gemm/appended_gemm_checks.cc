// Self-checks of appended multiplies: the resident tile rotation with its
// recording, replay and optimisation, placement into a parent's free memory,
// and bias addition on output blocks.
#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/appended_gemm.h"
#include "compiler/gemm/gemm_bias.h"
#include "compiler/gemm/gemm_data_type.h"
#include "compiler/gemm/resident_rotation.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/memory/resident_placement.h"
#include "runner/self_check.h"

// Every self-check below is registered under this module name.
#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {
namespace {

// Most checks place memory in the window from WINDOW_BASE to WINDOW_LIMIT, 0x48000 bytes.
constexpr std::uint32_t WINDOW_BASE = 0xA0000;
constexpr std::uint32_t WINDOW_LIMIT = 0xE8000;
// A window of 0x10000 bytes, small enough for one permanent allocation of that size to fill a
// tile.
constexpr std::uint32_t SMALL_WINDOW_LIMIT = 0xB0000;

// A home allocation live from phase 0 until LIVE_FOREVER, the kind of data these checks count as a
// tile's resident load.
Allocation permanent(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, LIVE_FOREVER, AllocationKind::home()};
}

// Builds a schedule with only a tile count, allocations and optional phases set, as the parent of
// an appended multiply.
Schedule parent_schedule(std::uint16_t tile_count, std::vector<Allocation> allocations,
                         std::vector<Phase> phases = {}) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.allocations = AllocationStore(std::move(allocations));
  schedule.phases = std::move(phases);
  return schedule;
}

// A weight block of a child multiply at 0xA0000, block row 0 and row start 0.
BlockPlacement child_block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t columns,
                           std::uint16_t block_column = 0, std::uint16_t column_start = 0) {
  // Only the tensor, tile, block column, column start and shape vary; every such block starts at
  // WINDOW_BASE.
  return BlockPlacement{.tensor = TensorId{tensor},
                        .tile = tile,
                        .address = WINDOW_BASE,
                        .block_row = 0,
                        .block_column = block_column,
                        .row_start = 0,
                        .rows = rows,
                        .column_start = column_start,
                        .columns = columns};
}

// A 64 x 64 x 64 F16 multiply with 64-element blocks on `tile_count` tiles, without profile metadata.
BlockedGemmConfig square_config(std::uint16_t tile_count, std::uint32_t data_limit) {
  // The checks vary only the tile count and the data limit.
  return BlockedGemmConfig{64, 64, 64, 64, 64, 64, tile_count, WINDOW_BASE, data_limit, GemmDataType::f16(), false};
}

// The policy is taken by value, so the caller's copy keeps its own tile assignment.
MemoryPolicy fixed(MemoryPolicy policy) {
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  return policy;
}

// One rotation per recorded decision, in the order the template's decisions list them.
std::vector<std::uint16_t> recorded_rotations(const ResidentPlacementTemplate& placement_template) {
  std::vector<std::uint16_t> rotations;
  for (const ResidentPlacementDecision& decision : placement_template.decisions->snapshot()) {
    rotations.push_back(decision.rotation);
  }
  return rotations;
}

// Two 1 x 32 FP16 weight blocks on tiles 0 and 1, in block columns 0 and 1.
std::vector<BlockPlacement> two_child_blocks() {
  // The blocks sit on neighbouring tiles with adjacent column ranges, 0 to 31 and 32 to 63, so a
  // rotation r puts them on tiles r and (r + 1) mod 4.
  return {child_block(1, 0, 1, 32, 0, 0), child_block(2, 1, 1, 32, 1, 32)};
}

}  // namespace

TRELM_SELF_CHECK(appended_gemm_rotation_avoids_resident_tile_pressure) {
  // Only tile 0 carries a permanent allocation, 0x80 bytes, so it is the one loaded tile of four.
  const Schedule parent = parent_schedule(4, {permanent(0, 0, WINDOW_BASE, 0x80)});
  const MemoryPolicy memory = MemoryPolicy::contiguous(WINDOW_BASE, WINDOW_LIMIT);
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, two_child_blocks(), GemmDataType::f16().element_bytes(), memory);
  // Rotations 0 and 3 would both put a child block on the loaded tile 0.
  CHECK_NE(rotation, 0);
  CHECK_NE(rotation, 3);
}

TRELM_SELF_CHECK(transient_pressure_does_not_skew_resident_tile_balance) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(WINDOW_BASE, WINDOW_LIMIT);
  const std::uint32_t element_bytes = GemmDataType::f16().element_bytes();
  // Every parent built here has the same 0x80-byte load on tile 0 and one exchange phase; only the
  // extra allocations differ.
  const auto parent = [](std::vector<Allocation> extra) {
    std::vector<Allocation> allocations{permanent(0, 0, WINDOW_BASE, 0x80)};
    allocations.insert(allocations.end(), extra.begin(), extra.end());
    return parent_schedule(4, std::move(allocations), {Phase::exchange_phase()});
  };
  const std::uint16_t baseline =
      choose_resident_tile_rotation_in_arenas(parent({}), two_child_blocks(), element_bytes, memory);
  // The extra data goes on the very tile the baseline chose and runs from 0xA1000 to 0xC1000, far
  // more than tile 0's load, yet it lives only from phase 0 to 2.
  const Allocation transient{TensorId{3}, baseline, 0xA1000, 0x20000, 0, 2, AllocationKind::home()};
  const std::uint16_t rotation =
      choose_resident_tile_rotation_in_arenas(parent({transient}), two_child_blocks(), element_bytes, memory);
  // Data with a finite lifetime is no resident load.
  CHECK_EQ(rotation, baseline);
}

TRELM_SELF_CHECK(resident_rotation_uses_static_activity_to_break_load_ties) {
  // The key and command only give tile 0 one kernel command; the parent holds no allocations at
  // all.
  const auto key = make_shared_value<SpecializationKey>(SpecializationKey{
      .operation = "busy_tile", .shape = {}, .worker_count = 1, .role = "test", .alignment = 8,
      .abi = KernelAbi::generic()});
  const auto command = make_shared_value<KernelCommand>(
      KernelCommand{.tile = 0, .output = TensorId{0}, .inputs = {}, .arguments = {}, .specialization = key, .metadata = {}});
  const Schedule parent = parent_schedule(4, {}, {Phase::compute_phase(OpId{0}, {command})});
  const MemoryPolicy memory = MemoryPolicy::contiguous(WINDOW_BASE, WINDOW_LIMIT);
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, std::vector{child_block(1, 0, 1, 32)}, GemmDataType::f16().element_bytes(), memory);
  // Every rotation carries the same load; the busy tile 0 loses the tie.
  CHECK_NE(rotation, 0);
}

TRELM_SELF_CHECK(repeated_resident_placement_replays_balanced_operation_sequence) {
  // The parent's single 4096-byte permanent allocation lands on the given tile, so parent(0) and
  // parent(2) load different tiles.
  const auto parent = [](std::uint16_t tile) { return parent_schedule(4, {permanent(0, tile, WINDOW_BASE, 4096)}); };
  const std::vector<BlockPlacement> child{child_block(1, 0, 64, 64)};
  const BlockedGemmConfig config = square_config(4, WINDOW_LIMIT);
  const MemoryPolicy memory = MemoryPolicy::contiguous(WINDOW_BASE, WINDOW_LIMIT);
  const ResidentPlacementTemplate placement_template;

  const MemoryPolicy recording = UNWRAP(memory.record_resident_placement(placement_template, parent(0), 3));
  const std::uint16_t expected = UNWRAP(resident_tile_rotation(parent(0), config, child, recording));
  UNWRAP(recording.finish_resident_placement());

  // Replay runs against parent(2), whose load sits elsewhere, so equal rotations show that the
  // decision is taken from the recording and not chosen again.
  const MemoryPolicy replaying = UNWRAP(memory.replay_resident_placement(placement_template));
  const std::uint16_t actual = UNWRAP(resident_tile_rotation(parent(2), config, child, replaying));
  UNWRAP(replaying.finish_resident_placement());

  CHECK_EQ(actual, expected);
}

TRELM_SELF_CHECK(repeated_resident_placement_reserves_measured_transient_headroom) {
  // Two empty tiles: without headroom the rotations would tie, so only the recorded headroom can
  // decide.
  const Schedule parent = parent_schedule(2, {});
  const std::vector<BlockPlacement> child{child_block(0, 0, 1, 64)};
  const MemoryPolicy memory = MemoryPolicy::contiguous(WINDOW_BASE, SMALL_WINDOW_LIMIT);
  const MemoryPolicy recording = UNWRAP(memory.record_resident_placement_with_transient_headroom(
      ResidentPlacementTemplate{}, parent, 1, std::vector<std::uint64_t>{4096, 0}));
  const std::uint16_t rotation =
      UNWRAP(resident_tile_rotation(parent, square_config(2, SMALL_WINDOW_LIMIT), child, recording));
  // The headroom of tile 0 outweighs the child's 128 bytes.
  CHECK_EQ(rotation, 1);
}

TRELM_SELF_CHECK(repeated_resident_optimizer_coordinates_recorded_operations) {
  const Schedule parent = parent_schedule(4, {});
  const std::vector<BlockPlacement> child{child_block(0, 0, 1, 100)};
  const BlockedGemmConfig config = square_config(4, SMALL_WINDOW_LIMIT);
  const MemoryPolicy memory = MemoryPolicy::contiguous(WINDOW_BASE, SMALL_WINDOW_LIMIT);
  // Transient headroom of 300 bytes on tile 0 and none on the other three tiles.
  const std::vector<std::uint64_t> headroom{300, 0, 0, 0};
  const ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording =
      UNWRAP(memory.record_resident_placement_with_transient_headroom(placement_template, parent, 2, headroom));

  // Recording does not see the decision recorded just before: both choose the same tile.
  UNWRAP(resident_tile_rotation(parent, config, child, recording));
  // The second call sees the same empty parent and headroom as the first, so it records the same
  // rotation.
  UNWRAP(resident_tile_rotation(parent, config, child, recording));
  UNWRAP(recording.finish_resident_placement());
  const std::vector<std::uint16_t> initial = recorded_rotations(placement_template);
  CHECK_EQ(initial, (std::vector<std::uint16_t>{1, 1}));

  // The probe stands for the parent after both recorded operations: one 200-byte permanent
  // allocation per decision, on the tile that decision chose, here tile 1 twice.
  std::vector<Allocation> probe_allocations;
  for (std::size_t decision = 0; decision < initial.size(); ++decision) {
    probe_allocations.push_back(permanent(decision, initial[decision], WINDOW_BASE, 200));
  }
  const Schedule probe = parent_schedule(4, std::move(probe_allocations));
  // The recording began on an empty parent: its allocation start is 0.
  const std::vector<std::int64_t> slack =
      UNWRAP(memory.optimize_repeated_resident_placement(placement_template, probe, 0, 2, headroom));
  const std::vector<std::uint16_t> optimized = recorded_rotations(placement_template);

  CHECK_EQ(optimized.size(), 2U);
  CHECK_NE(optimized[0], optimized[1]);
  CHECK(!slack.empty());
  for (const std::int64_t tile_slack : slack) {
    CHECK_GT(tile_slack, 0);
  }
}

TRELM_SELF_CHECK(appended_gemm_uses_a_feasible_rotation_when_the_preference_is_full) {
  // Three tiles: with two, the single output block needs tile 0 either for its operands or for its
  // home, and tile 0 is full.
  const Schedule parent = parent_schedule(3, {permanent(0, 0, WINDOW_BASE, 0x10000)});
  // Tile 0's 0x10000-byte allocation at WINDOW_BASE covers the whole small window, so nothing else
  // fits on that tile.
  const MemoryPolicy memory = fixed(MemoryPolicy::contiguous(WINDOW_BASE, SMALL_WINDOW_LIMIT));
  BlockedGemmConfig config = square_config(3, SMALL_WINDOW_LIMIT);
  // A smaller inner block than square_config's 64, with three tiles, so that some rotation keeps
  // every block off tile 0.
  config.inner_block_dimension = 32;

  // UNWRAP fails the check when no rotation places the plan; success alone does not prove tile 0
  // was avoided, which the loop below checks block by block.
  const BlockedGemmPlan plan = UNWRAP(plan_appended_blocked_gemm_with_memory_policy(parent, config, memory));
  for (const std::vector<BlockPlacement>* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      CHECK(block.tile != 0, "block {:?} lies on the full tile", block);
    }
  }
}

TRELM_SELF_CHECK(c16_bias_is_stored_once_per_column_block_and_shared_across_rows) {
  std::vector<BlockPlacement> output;
  std::vector<Allocation> allocations;
  for (std::uint16_t block_row = 0; block_row < 2; ++block_row) {
    for (std::uint16_t block_column = 0; block_column < 2; ++block_column) {
      // Output block (r, c) lies on tile 2r + c, one block per tile over four tiles.
      const auto tile = static_cast<std::uint16_t>(block_row * 2 + block_column);
      output.push_back(BlockPlacement{.tensor = TensorId{tile},
                                      .tile = tile,
                                      .address = WINDOW_BASE,
                                      .block_row = block_row,
                                      .block_column = block_column,
                                      .row_start = static_cast<std::uint16_t>(block_row * 12),
                                      .rows = 12,
                                      .column_start = static_cast<std::uint16_t>(block_column * 64),
                                      .columns = 64});
      // Each output home holds 12 rows of 64 two-byte elements, 1536 bytes, at WINDOW_BASE on its
      // own tile.
      allocations.push_back(permanent(tile, tile, WINDOW_BASE, 12 * 64 * 2));
    }
  }
  Schedule schedule = parent_schedule(4, std::move(allocations));

  // One bias block per column block, shared by both block rows, gives two biases for four output
  // blocks.
  const std::vector<BlockPlacement> biases =
      UNWRAP(append_bias_f16_c16(schedule, output, WINDOW_BASE, WINDOW_LIMIT));
  CHECK_EQ(biases.size(), 2U);
  // The schedule began without phases, so exactly one exchange and then one compute phase were
  // appended.
  CHECK_EQ(schedule.phases.size(), 2U);
  const Phase::Exchange* exchange = schedule.phases[0].as_exchange();
  CHECK(exchange != nullptr, "the first phase is not an exchange phase");
  CHECK_EQ(exchange->transfers.size(), 2U);
  const Phase::Compute* compute = schedule.phases[1].as_compute();
  CHECK(compute != nullptr, "the second phase is not a compute phase");
  // The compute phase issues one command per output block, four in all.
  CHECK_EQ(compute->commands.size(), output.size());
}

}  // namespace trelm::tests
