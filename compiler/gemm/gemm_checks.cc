// Self-checks of the blocked multiply: the plan's blocks, phases and commands,
// the row-block choice, the FP8 variants and the reblock count word.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/f8_weight_scales.h"
#include "compiler/gemm/gemm_row_block.h"
#include "compiler/gemm/reblock_packing.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/memory_constraints.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "runner/self_check.h"
#include "support/debug_format.h"
#include "support/defect.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {
namespace {

// Every plan built by gemm_config places its blocks between CHECK_DATA_BASE and CHECK_DATA_LIMIT,
// and the ownership check tests each output block's address against these same two bounds.
constexpr std::uint32_t CHECK_DATA_BASE = 0xA0000;
constexpr std::uint32_t CHECK_DATA_LIMIT = 0xE8000;
// This is the tile count given to most plans and row-block searches here, and multiplies_on_tile
// in the balance check is sized by it, so every command tile must be below it.
constexpr std::uint16_t ALL_TILES = 1472;

// rows x inner_dimension x columns, then the block sizes, tile count and data type, in the
// checks' data window and with profile metadata.
BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t columns,
                              std::uint16_t block_dimension, std::uint16_t inner_block_dimension,
                              std::uint16_t row_block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  // Aggregate initialization is positional, so these arguments must follow BlockedGemmConfig's
  // member order; the trailing true is the profile-metadata setting that one check clears through
  // retain_profile_metadata.
  return BlockedGemmConfig{rows,
                           inner_dimension,
                           columns,
                           block_dimension,
                           inner_block_dimension,
                           row_block_dimension,
                           tile_count,
                           CHECK_DATA_BASE,
                           CHECK_DATA_LIMIT,
                           data_type,
                           true};
}

// Calls `visit(phase index, command)` for every command of every compute phase.
template <class Visit>
void for_each_command(const Schedule& schedule, Visit&& visit) {
  // The index passed to visit is the position in schedule.phases, counting exchange phases too,
  // not a count of compute phases; every caller here ignores it.
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    if (const Phase::Compute* compute = schedule.phases[index].as_compute()) {
      for (const SharedKernelCommand& command : compute->commands) {
        visit(index, *command);
      }
    }
  }
}

// The specialization is dereferenced without a test, so every command visited must carry one.
const std::string& operation_of(const KernelCommand& command) { return command.specialization->operation; }

// The size of the first Home allocation of the block's tensor on the block's tile.
std::uint32_t home_size(const Schedule& schedule, const BlockPlacement& block) {
  // Allocations are scanned in order and the first match wins, so a tensor with several Home
  // allocations on one tile reports the earliest listed.
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == block.tensor && allocation.tile == block.tile && allocation.kind.is_home()) {
      return allocation.size;
    }
  }
  // Fails the running check when no Home allocation matches; the 0 returned afterwards only
  // satisfies the signature.
  CHECK(false, "block {:?} has no home allocation", block);
  return 0;
}

// Rounds up, for example ceil_div(1458, 36) = 41 because 40 * 36 = 1440 falls short of 1458;
// divisor must be nonzero and value + divisor - 1 must fit in 64 bits.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) { return (value + divisor - 1) / divisor; }

// Square sizes shared by the tuning and balance checks; the balance check uses each one as rows,
// inner dimension and columns at once.
constexpr std::uint16_t TUNING_DIMENSIONS[] = {64, 128, 256, 1024, 1920, 2048, 2304, 4096};

}  // namespace

// Packs a count of 17 over 128 columns, once without and once with a scale, and pins both words
// exactly; 80 columns must be rejected since 80 = 2 * 32 + 16.
TRELM_SELF_CHECK(a16_reblock_count_encodes_full_column_span) {
  CHECK_EQ(UNWRAP(pack_a16_reblock_count(17, 128, std::nullopt)), 0x80011U);
  CHECK_EQ(UNWRAP(pack_a16_reblock_count(17, 128, std::int8_t{-4})), 0x4F011U);
  CHECK(!pack_a16_reblock_count(17, 80, std::int8_t{-4}).has_value(),
        "80 columns are not a multiple of the 32-column group");
}

// With 96 rows in 24-row blocks and 128 columns in 32-column blocks, 4 * 4 = 16 output blocks of
// 24 x 32 result, and every multiply is specialized to rows, inner block and columns {24, 64, 32};
// copy_u64 commands are skipped because their shape holds a word count.
TRELM_SELF_CHECK(blocked_f16_gemm_supports_rectangular_output_blocks) {
  const BlockedGemmPlan plan = UNWRAP(plan_blocked_gemm(gemm_config(96, 128, 128, 32, 64, 24, ALL_TILES,
                                                                    GemmDataType::f16())));
  CHECK_EQ(plan.output.size(), 16U);
  for (const BlockPlacement& block : plan.output) {
    CHECK_EQ(block.rows, 24U);
    CHECK_EQ(block.columns, 32U);
  }
  for_each_command(plan.schedule, [](std::size_t, const KernelCommand& command) {
    const std::string& operation = operation_of(command);
    if (operation == "copy_u64") {
      return;
    }
    CHECK(operation.starts_with("gemm_f16_"), "unexpected kernel {}", operation);
    CHECK_EQ(command.specialization->shape, (std::vector<std::uint64_t>{24, 64, 32}));
  });
}

// For 1458 rows the uncapped choice exceeds 35, so a 35-row cap really binds; the capped choice
// must still come from the same candidate list as the uncapped search.
TRELM_SELF_CHECK(gemm_row_block_choice_respects_materialized_row_limit) {
  const GemmDataType f16 = GemmDataType::f16();
  const std::optional<std::uint16_t> unrestricted = choose_gemm_row_block_for(1458, 64, 3456, 64, ALL_TILES, f16);
  CHECK(unrestricted.has_value(), "no unrestricted row block");
  CHECK_GT(*unrestricted, 35U);

  const std::optional<std::uint16_t> constrained =
      choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, ALL_TILES, f16, 35);
  CHECK(constrained.has_value(), "no row block of at most 35 rows");
  CHECK_LE(*constrained, 35U);
  const std::vector<std::uint16_t> candidates = gemm_row_block_candidates_for(1458, 64, 3456, 64, ALL_TILES, f16);
  CHECK(std::ranges::find(candidates, *constrained) != candidates.end(), "{} is not a candidate", *constrained);
}

// Strictly ascending candidates with distinct shard counts mean no two candidates split the rows
// into the same number of blocks; for 64 rows, 33 and 40 would both give ceil(64 / x) = 2 and so
// could not both appear.
TRELM_SELF_CHECK(gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  for (const std::uint16_t dimension : TUNING_DIMENSIONS) {
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates(dimension, 32, dimension, 64, ALL_TILES);
    CHECK(!candidates.empty(), "no candidates for {}", dimension);
    CHECK(std::ranges::adjacent_find(candidates, std::greater_equal<>()) == candidates.end(),
          "candidates for {} are not strictly ascending: {:?}", dimension, debug(candidates));
    std::set<std::uint64_t> shard_counts;
    for (const std::uint16_t candidate : candidates) {
      // The shard count is how many row blocks a candidate needs, e.g. 1920 rows with a 480-row
      // block gives 4.
      shard_counts.insert(ceil_div(dimension, candidate));
    }
    // The set is only as large as the candidate list when no two candidates share a shard count.
    CHECK_EQ(shard_counts.size(), candidates.size());
    const std::optional<std::uint16_t> chosen = choose_gemm_row_block(dimension, 32, dimension, 64, ALL_TILES);
    CHECK(chosen.has_value(), "no row block for {}", dimension);
    CHECK(std::ranges::find(candidates, *chosen) != candidates.end(), "{} is not a candidate", *chosen);
  }
  // For 65 the search must come back empty, pinning this failure as nullopt.
  CHECK_EQ(choose_gemm_row_block(65, 32, 65, 64, ALL_TILES), std::nullopt);
}

// The same 128-cubed shape is planned in FP32 and FP16; allocations are compared by index, so both
// plans must allocate the same tensors on the same tiles in the same order, each FP16 size exactly
// half the FP32 one.
TRELM_SELF_CHECK(blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
  const BlockedGemmPlan f32 =
      UNWRAP(plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, ALL_TILES, GemmDataType::f32())));
  const BlockedGemmPlan f16 =
      UNWRAP(plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, ALL_TILES, GemmDataType::f16())));
  CHECK_EQ(f16.schedule.allocations.size(), f32.schedule.allocations.size());
  for (std::size_t index = 0; index < f16.schedule.allocations.size(); ++index) {
    const Allocation& half = f16.schedule.allocations[index];
    const Allocation& full = f32.schedule.allocations[index];
    CHECK_EQ(half.tensor, full.tensor);
    CHECK_EQ(half.tile, full.tile);
    // Widening to 64 bits keeps the doubled FP16 size from wrapping before the comparison.
    CHECK_EQ(std::uint64_t{half.size} * 2, std::uint64_t{full.size});
  }
  for_each_command(f16.schedule, [](std::size_t, const KernelCommand& command) {
    const std::string& operation = operation_of(command);
    CHECK(operation.starts_with("gemm_f16_") || operation == "copy_u64", "unexpected kernel {}", operation);
  });
}

// Only the second and third arguments differ between the two searches (1152, 64 against 4352,
// 128); the deeper inner dimension may never get a smaller row block than the shallow one.
TRELM_SELF_CHECK(shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions) {
  const GemmDataType f8_weights = GemmDataType::f16_f8_weights(0);
  const std::optional<std::uint16_t> shallow =
      choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, ALL_TILES, f8_weights);
  CHECK(shallow.has_value(), "no row block for the shallow inner dimension");
  const std::optional<std::uint16_t> deep =
      choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, ALL_TILES, f8_weights);
  CHECK(deep.has_value(), "no row block for the deep inner dimension");
  CHECK_GE(*deep, *shallow);
}

// For each square size, plans with the chosen row block and checks column 0: its blocks must start
// at row 0, follow each other without gaps up to the full size, and differ by at most one row;
// then no tile may run more FP32 multiplies in one compute phase than the batch capacity.
TRELM_SELF_CHECK(blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
  for (const std::uint16_t dimension : TUNING_DIMENSIONS) {
    const std::optional<std::uint16_t> row_block = choose_gemm_row_block(dimension, 32, dimension, 64, ALL_TILES);
    CHECK(row_block.has_value(), "no row block for {}", dimension);
    const BlockedGemmPlan plan = UNWRAP(plan_blocked_gemm(
        gemm_config(dimension, dimension, dimension, 64, 32, *row_block, ALL_TILES, GemmDataType::f32())));

    // This relies on plan.output listing column 0's blocks in ascending row order, since
    // contiguity is checked between neighbours in that order.
    std::vector<const BlockPlacement*> first_column;
    for (const BlockPlacement& block : plan.output) {
      if (block.block_column == 0) {
        first_column.push_back(&block);
      }
    }
    CHECK(!first_column.empty(), "no output block in column 0");
    CHECK_EQ(first_column.front()->row_start, 0U);
    // Summing in 32 bits keeps row_start + rows from wrapping at the 16-bit limit.
    CHECK_EQ(std::uint32_t{first_column.back()->row_start} + first_column.back()->rows, std::uint32_t{dimension});
    std::uint16_t largest = 0;
    std::uint16_t smallest = UINT16_MAX;
    for (std::size_t index = 0; index < first_column.size(); ++index) {
      if (index > 0) {
        CHECK_EQ(std::uint32_t{first_column[index - 1]->row_start} + first_column[index - 1]->rows,
                 std::uint32_t{first_column[index]->row_start});
      }
      largest = std::max(largest, first_column[index]->rows);
      smallest = std::min(smallest, first_column[index]->rows);
    }
    // For example, 1920 rows in 7 blocks may only use sizes 274 and 275 (five of 274 plus two of
    // 275), never 270 beside 280.
    CHECK_LE(largest - smallest, 1);

    // The exchange slot of an FP32 left block of `largest` rows and 32 columns beside a 32 x 64 FP32
    // right block.
    const std::uint64_t slot = ceil_div(std::uint64_t{largest} * 128 + 8192, 32) * 32;
    // With largest = 64: slot = 64 * 128 + 8192 = 16384, already a multiple of 32, so the capacity
    // is 0x8000 / 16384 = 2 multiplies per tile in a phase.
    const std::uint64_t batch_capacity = 0x8000 / slot;
    std::vector<std::uint64_t> multiplies_on_tile(ALL_TILES);
    for (const Phase& phase : plan.schedule.phases) {
      const Phase::Compute* compute = phase.as_compute();
      if (compute == nullptr) {
        continue;
      }
      // Counts restart for each compute phase, because the limit holds per phase and not over the
      // whole schedule.
      std::ranges::fill(multiplies_on_tile, 0);
      for (const SharedKernelCommand& command : compute->commands) {
        // Only gemm_f32_ multiplies count toward the limit; copies in the same phase do not.
        if (operation_of(*command).starts_with("gemm_f32_")) {
          const std::uint64_t count = ++checked_at(multiplies_on_tile, command->tile);
          CHECK_LE(count, batch_capacity);
        }
      }
    }
  }
}

// This builds a 128-cubed FP32 plan with 64-wide, 32-deep and 64-row blocks and checks where
// outputs sit, how phases pair up, transfer bounds, each command's ABI and arguments, and
// metadata.
TRELM_SELF_CHECK(blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
  const BlockedGemmPlan plan =
      UNWRAP(plan_blocked_gemm(gemm_config(128, 128, 128, 64, 32, 64, ALL_TILES, GemmDataType::f32())));
  CHECK(!plan.left.empty() && !plan.right.empty() && !plan.output.empty(), "a block list is empty");

  std::set<std::uint16_t> output_tiles;
  for (const BlockPlacement& block : plan.output) {
    CHECK(block.address >= CHECK_DATA_BASE && block.address < CHECK_DATA_LIMIT, "output block {:?} outside the window",
          block);
    // An output starting exactly at TRELM21_INTERLEAVED_MEMORY_BASE fails here even when it lies
    // inside the window.
    CHECK_NE(block.address, TRELM21_INTERLEAVED_MEMORY_BASE);
    // insert reports false on a repeated tile, so each output block must have a tile to itself.
    CHECK(output_tiles.insert(block.tile).second, "two output blocks on tile {}", block.tile);
  }

  const std::vector<Phase>& phases = plan.schedule.phases;
  CHECK_GE(phases.size(), 2U);
  CHECK(phases[phases.size() - 2].is_exchange(), "the next-to-last phase is not an exchange");
  CHECK(phases.back().is_compute(), "the last phase is not a compute phase");
  // An even count plus the pair loop makes the schedule a strict exchange, compute, exchange,
  // compute sequence; the loop stops before the final pair, which the two checks above cover.
  CHECK_EQ(phases.size() % 2, 0U);
  for (std::size_t index = 0; index + 2 < phases.size(); index += 2) {
    CHECK(phases[index].is_exchange() && phases[index + 1].is_compute(), "phases {} and {} are not a pair", index,
          index + 1);
  }

  for (const Phase& phase : phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        CHECK_LE(transfer.bytes, MAX_TRANSFER_BYTES);
        CHECK(transfer.staging_address.has_value(), "transfer {:?} has no staging address", transfer);
      }
    }
  }
  for_each_command(plan.schedule, [](std::size_t, const KernelCommand& command) {
    // Every command, copies included, must have exactly two inputs.
    CHECK_EQ(command.inputs.size(), 2U);
    const SpecializationKey& key = *command.specialization;
    if (key.operation.starts_with("gemm_f32_")) {
      CHECK(command.arguments.empty(), "multiply {} has argument words", key.operation);
      CHECK(key.shape.size() == 3, "blocked GEMM kernel has no matrix shape");
      const std::uint64_t m = key.shape[0];
      const std::uint64_t k = key.shape[1];
      const std::uint64_t n = key.shape[2];
      // Expected sizes are 4 bytes per element with a 32-byte left access tail: output m * n, left
      // m * k, right k * n, so m = 64, k = 32, n = 64 gives 16384, 8192 and 8192.
      CHECK_EQ(key.abi, KernelAbi::pace_with_left_access_tail(static_cast<std::uint32_t>(m * n * 4),
                                                              static_cast<std::uint32_t>(m * k * 4),
                                                              static_cast<std::uint32_t>(k * n * 4), 32, false));
    } else {
      CHECK_EQ(key.operation, "copy_u64");
      CHECK(!key.shape.empty(), "a copy without its word count in the shape");
      const std::uint64_t words = key.shape.front();
      // A copy's three argument words must be exactly what worker_split gives for the word count
      // carried first in its shape.
      const auto split = worker_split(static_cast<std::uint32_t>(words));
      CHECK_EQ(command.arguments, (std::vector<std::uint32_t>{split[0], split[1], split[2]}));
    }
    for (const std::string_view entry : {"label", "wave", "output_block_row", "output_block_column"}) {
      CHECK(command.metadata.contains(entry), "{} has no {} metadata", key.operation, entry);
    }
  });
  // Every transfer above has a staging address, yet no allocation in the plan's schedule may be a
  // staging buffer.
  for (const Allocation& allocation : plan.schedule.allocations) {
    CHECK(allocation.kind.staging() == nullptr, "allocation {:?} is an exchange staging buffer", allocation);
  }
}

TRELM_SELF_CHECK(native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs) {
  const BlockedGemmPlan plan =
      UNWRAP(plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, ALL_TILES, GemmDataType::f8_f143(-6, -9))));
  for (const auto* blocks : {&plan.left, &plan.right}) {
    for (const BlockPlacement& block : *blocks) {
      // FP8 left and right homes hold one byte per element, matching the F8F143 entries of the
      // element byte tables.
      CHECK_EQ(home_size(plan.schedule, block), std::uint32_t{block.rows} * block.columns);
    }
  }
  for (const BlockPlacement& block : plan.output) {
    // Outputs hold two bytes per element, because FP8 multiplies write FP16 results.
    CHECK_EQ(home_size(plan.schedule, block), std::uint32_t{block.rows} * block.columns * 2);
  }
  for_each_command(plan.schedule, [](std::size_t, const KernelCommand& command) {
    const std::string& operation = operation_of(command);
    if (operation == "copy_u64") {
      return;
    }
    CHECK(operation.starts_with("gemm_f8_"), "unexpected kernel {}", operation);
    // The product scale -6 + -9 = -15 in six bits.
    CHECK_EQ(command.arguments, std::vector<std::uint32_t>{49});
  });
}

TRELM_SELF_CHECK(resolved_pace_accesses_include_unconstrained_right_operand) {
  // A 12 x 64 x 64 FP16 plan on 4 tiles, lowered without profile metadata, gives tile 0 a multiply
  // whose right operand is looked up below.
  BlockedGemmConfig config = gemm_config(12, 64, 64, 64, 64, 12, 4, GemmDataType::f16());
  config.retain_profile_metadata = false;
  const BlockedGemmPlan plan = UNWRAP(plan_blocked_gemm(config));
  const std::vector<LoweredTileProgram> programs =
      UNWRAP(lower_tile_programs_for_codegen(plan.schedule, exchange::Topology::k840()));

  const auto tile_zero = std::ranges::find(programs, std::uint16_t{0}, &LoweredTileProgram::tile);
  CHECK(tile_zero != programs.end(), "no program for tile 0");
  const LoweredComputeCommand* multiply = nullptr;
  // Takes the first compute step on tile 0 whose kernel has a Pace ABI and ignores any later ones.
  for (const LoweredTileStep& step : tile_zero->steps) {
    const LoweredTileStep::Compute* compute = step.as_compute();
    if (compute != nullptr && compute->command->specialization->abi.pace() != nullptr) {
      multiply = &compute->command;
      break;
    }
  }
  CHECK(multiply != nullptr, "tile 0 runs no kernel with a Pace memory ABI");
  const KernelCommand& command = multiply->kernel();
  CHECK_EQ(command.inputs.size(), 2U);
  const std::uint32_t right_address = multiply->input_addresses[1];

  std::optional<std::uint64_t> right_allocation;
  const std::span<const Allocation> allocations = plan.schedule.allocations.values();
  // right_allocation stays empty when no allocation of the right tensor on this tile covers the
  // address, and the expected operand then carries nullopt.
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (allocation.tensor == command.inputs[1] && allocation.tile == command.tile &&
        allocation.address <= right_address && right_address < allocation.saturating_end()) {
      right_allocation = index;
      break;
    }
  }
  // The expected access joins the allocation index, tile and address with the byte count the
  // specialization reports for input 1.
  const ResolvedMemoryOperand expected{
      right_allocation, command.tile, right_address,
      UNWRAP(command.specialization->operand_access_bytes(KernelOperand::input(1)))};

  const ResolvedKernelMemoryConstraints resolved = UNWRAP(resolve_memory_constraints(plan.schedule, programs));
  CHECK(std::ranges::find(resolved.accesses, expected) != resolved.accesses.end(),
        "the right operand access of {} bytes at 0x{:x} on tile {} is not resolved", expected.bytes,
        expected.address, expected.tile);
  // The right operand must be among the resolved accesses yet match no class constraint.
  for (const ResolvedMemoryClassConstraint& constraint : resolved.classes) {
    CHECK(constraint.operand != expected, "the right operand without an interleaved ABI is constrained");
  }
}

TRELM_SELF_CHECK(fp8_weight_expansion_batches_independent_inner_blocks) {
  // 64 x 256 x 128 FP8-weight plan on 64 tiles, with 128-wide, 64-deep and 64-row blocks.
  const BlockedGemmPlan plan =
      UNWRAP(plan_blocked_gemm(gemm_config(64, 256, 128, 128, 64, 64, 64, GemmDataType::f16_f8_weights(0))));

  std::vector<std::size_t> expansion_batches;
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.as_compute();
    if (compute == nullptr) {
      continue;
    }
    const auto expansions = std::ranges::count_if(compute->commands, [](const SharedKernelCommand& command) {
      return operation_of(*command) == "expand_f8_f143_to_f16";
    });
    if (expansions == 0) {
      continue;
    }
    expansion_batches.push_back(static_cast<std::size_t>(expansions));
    // Each expansion is directly followed by the multiply that reads it, on the same tile.
    for (std::size_t index = 0; index + 1 < compute->commands.size(); index += 2) {
      const KernelCommand& expansion = *compute->commands[index];
      const KernelCommand& multiply = *compute->commands[index + 1];
      CHECK_EQ(operation_of(expansion), "expand_f8_f143_to_f16");
      CHECK(operation_of(multiply).starts_with("gemm_f16_f8w_"), "{} follows an expansion", operation_of(multiply));
      CHECK_EQ(expansion.tile, multiply.tile);
    }
  }
  std::size_t expansions = 0;
  for (const std::size_t batch : expansion_batches) {
    expansions += batch;
  }
  // Each right block is expanded exactly once overall, in fewer phases than there are right
  // blocks.
  CHECK_EQ(expansions, plan.right.size());
  CHECK_LT(expansion_batches.size(), plan.right.size());
  CHECK(std::ranges::any_of(expansion_batches, [](std::size_t batch) { return batch > 1; }),
        "no phase expands more than one weight block: {:?}", debug(expansion_batches));

  // The plan must still lower for the k840 topology; UNWRAP fails the check on any error.
  UNWRAP(lower_tile_programs(plan.schedule, exchange::Topology::k840()));
}

TRELM_SELF_CHECK(fp8_weight_storage_expands_transiently_before_fp16_gemm) {
  BlockedGemmPlan plan =
      UNWRAP(plan_blocked_gemm(gemm_config(320, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(0))));
  // Every right block gets scale -7 before the commands are inspected.
  const std::vector<std::int8_t> scales(plan.right.size(), std::int8_t{-7});
  UNWRAP(set_f8_weight_block_scales(plan.schedule, plan.right, scales));

  for (const BlockPlacement& block : plan.right) {
    // Weight homes stay at one byte per element; only the expanded copies are FP16.
    CHECK_EQ(home_size(plan.schedule, block), std::uint32_t{block.rows} * block.columns);
  }
  std::set<TensorId> expanded;
  bool multiplies_expanded_weights = false;
  for_each_command(plan.schedule, [&](std::size_t, const KernelCommand& command) {
    const std::string& operation = operation_of(command);
    if (operation == "expand_f8_f143_to_f16") {
      CHECK_GE(command.arguments.size(), 2U);
      // Pins the second argument word that the -7 scales set above produce.
      CHECK_EQ(command.arguments[1], 249U);
      expanded.insert(command.output);
    }
    multiplies_expanded_weights = multiplies_expanded_weights || operation.starts_with("gemm_f16_f8w_");
  });
  CHECK(!expanded.empty(), "no expansion command");

  CHECK(!plan.right.empty(), "no right blocks");
  // The FP16 size comes from the first right block alone, so all right blocks are taken to share
  // its shape; a 64 x 64 block gives 8192 bytes.
  const std::uint32_t expanded_bytes = std::uint32_t{plan.right.front().rows} * plan.right.front().columns * 2;
  bool in_interleaved_region = false;
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (!expanded.contains(allocation.tensor)) {
      continue;
    }
    // At least one expanded allocation of that size must lie wholly inside the interleaved region;
    // its end is computed in 64 bits to avoid wrapping.
    in_interleaved_region = in_interleaved_region ||
                            (allocation.size == expanded_bytes &&
                             allocation.address >= TRELM21_INTERLEAVED_MEMORY_BASE &&
                             std::uint64_t{allocation.address} + allocation.size <= TRELM21_INTERLEAVED_MEMORY_LIMIT);
    // Every allocation of an expanded tensor lives for exactly one phase, which keeps the FP16
    // copy transient.
    CHECK_EQ(allocation.live_until, allocation.live_from + 1);
  }
  CHECK(in_interleaved_region, "no expanded weight block of {} bytes in the interleaved region", expanded_bytes);
  CHECK(multiplies_expanded_weights, "no multiply of expanded weights");

  UNWRAP(lower_tile_programs(plan.schedule, exchange::Topology::k840()));
}

}  // namespace trelm::tests
