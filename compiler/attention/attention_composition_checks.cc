// Self-checks of attention in a caller's schedule: tile balancing against the
// caller's memory pressure, relocation beside live caller data, composition
// from query, key and value row shards, and the gather of the outputs back
// into row shards.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/attention/attention_balancing.h"
#include "compiler/attention/attention_composition.h"
#include "compiler/attention/attention_gather.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "attention::tests"

namespace trelm::attention::tests {
namespace {

// Builds a Home allocation of `size` bytes for `tensor` at `address` on `tile`, live from
// `live_from` to `live_until`; the checks use it for caller data the attention must work around.
Allocation home_of(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Compute phases holding at least one command of the operation.
std::size_t compute_phases_with(const Schedule& schedule, const std::string& operation) {
  // Counts phases, not commands: a compute phase with several matching commands counts once, and
  // exchange phases, for which as_compute gives null, never count.
  return static_cast<std::size_t>(std::ranges::count_if(schedule.phases, [&operation](const Phase& phase) {
    const Phase::Compute* compute = phase.as_compute();
    return compute != nullptr &&
           std::ranges::any_of(compute->commands, [&operation](const SharedKernelCommand& command) {
             return command->specialization->operation == operation;
           });
  }));
}

// Row shards of `rows[i]` rows on tile i holding tensor i at 0x90000, rows counted on from 0, with
// their resident homes in the parent: rows × columns rounded up to whole A16 panels × 2 bytes, all that
// the pack strips read.
std::vector<rowwise::RowShardPlacement> resident_row_shards(Schedule& parent, const std::vector<std::uint16_t>& rows,
                                                            std::uint16_t columns) {
  std::vector<rowwise::RowShardPlacement> shards;
  std::uint16_t row_start = 0;
  for (std::uint16_t shard = 0; shard < rows.size(); ++shard) {
    // The fields are tile, first row, rows, columns, tensor and address, so shard i sits on tile i
    // as tensor i.
    shards.push_back({shard, row_start, rows[shard], columns, TensorId{shard}, 0x90000});
    // At 16 columns a panel, 88 columns round up to 96, so a 6-row shard's home is 6 × 96 × 2 =
    // 1152 bytes.
    const std::uint32_t panel_columns = (std::uint32_t{columns} + A16_PANEL_COLUMNS - 1) / A16_PANEL_COLUMNS *
                                        A16_PANEL_COLUMNS;
    parent.allocations.push(home_of(shard, shard, 0x90000, std::uint32_t{rows[shard]} * panel_columns * FP16_BYTES,
                                    0, LIVE_FOREVER));
    // Rows follow on from one shard to the next, so {6, 6, 5} gives shards starting at rows 0, 6
    // and 12, 17 rows in all.
    row_start = static_cast<std::uint16_t>(row_start + rows[shard]);
  }
  return shards;
}

}  // namespace

TRELM_SELF_CHECK(attention_output_gather_splits_shards_across_exchange_passes) {
  Schedule parent;
  parent.tile_count = 1472;
  const std::vector<rowwise::RowShardPlacement> shards = resident_row_shards(parent, {24, 24}, 1152);
  const FlashAttentionPlan plan = UNWRAP(append_flash_attention_from_a16_qkv(
      parent, shards, shards, shards, FlashAttentionConfig{1, 0, 48, 1152, 16, 24, 0, 1472, 0xa0000, 0xe8000}));
  const std::vector<rowwise::RowShardPlacement> gathered =
      UNWRAP(append_flash_attention_to_a16_row_shards(parent, plan, 0xc0000, 0xe8000));
  for (const rowwise::RowShardPlacement& shard : gathered) {
    // Each gathered shard is larger in bytes than the exchange window, so its heads cannot all
    // travel in one exchange phase.
    CHECK_GT(std::uint64_t{shard.rows} * shard.columns * 2, std::uint64_t{EXCHANGE_WINDOW_BYTES});
  }
  // More than one unpack phase shows that the gather spread the heads over several passes.
  CHECK_GT(compute_phases_with(parent, "attention_unpack_head_f16"), 1U);
  // Transfers stage through the exchange window by address, so none of that staging may appear as
  // an allocation.
  for (const Allocation& allocation : parent.allocations) {
    CHECK(allocation.kind.staging() == nullptr, "allocation of tensor {} is an exchange staging buffer",
          allocation.tensor);
  }
  for (const Phase& phase : parent.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        // The gather's transfers name their slot in the exchange window, and every transfer of
        // every exchange phase must carry one.
        CHECK(transfer.staging_address.has_value(), "transfer of tensor {} from tile {} has no staging address",
              transfer.tensor, transfer.source_tile);
      }
    }
  }
  UNWRAP(lower_tile_programs(parent, exchange::Topology::k840()));
}

TRELM_SELF_CHECK(attention_tile_balancing_avoids_parent_pressure) {
  Schedule parent;
  parent.tile_count = 4;
  parent.phases.push_back(Phase::compute_phase(OpId{0}));
  // Tile 0's 0x20000-byte home at 0x90000 becomes live at phase 1, inside the arena [0x88000,
  // 0xe8000). Tile 1's larger home is live there from phase 0.
  parent.allocations.push(home_of(100, 0, 0x90000, 0x20000, 1, LIVE_FOREVER));
  parent.allocations.push(home_of(101, 1, 0x90000, 0x30000, 0, LIVE_FOREVER));
  FlashAttentionPlan plan =
      UNWRAP(plan_flash_attention(FlashAttentionConfig{1, 8, 8, 64, 1, 8, 8, 4, 0x88000, 0xe8000}));
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x88000, 0xe8000)};
  UNWRAP(balance_attention_tiles_for_parent(parent, plan, arenas, parent.phases.size()));
  // Balancing sees both homes, and these checks require every task and every key/value block to be
  // off tile 0.
  for (const AttentionTaskPlacement& task : plan.tasks) {
    CHECK_NE(task.tile, 0U);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    CHECK_NE(block.tile, 0U);
  }
  UNWRAP(lower_tile_programs(plan.schedule, exchange::Topology::k840()));
}

TRELM_SELF_CHECK(attention_relocation_respects_live_allocations_in_every_arena) {
  const std::vector<rowwise::RowShardPlacement> shards{{0, 0, 8, 64, TensorId{0}, 0x6c000}};
  Schedule parent;
  parent.tile_count = 16;
  // 8 × 64 × 2 = 0x400 bytes, so the caller's live home fills the shard exactly, at the base of
  // the first arena.
  parent.allocations.push(home_of(0, 0, 0x6c000, 0x400, 0, LIVE_FOREVER));
  // The second arena is the interleaved region itself.
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x6c000, 0x80000), MemoryArena::low(0x80000, 0x88000)};
  // Relocation has two arenas to choose from, and both begin right at caller data or beside it;
  // validation then requires that nothing appended collides with the live home.
  UNWRAP(append_flash_attention_from_a16_qkv_in_arenas(
      parent, shards, shards, shards, FlashAttentionConfig{1, 0, 8, 64, 1, 8, 8, 16, 0x6c000, 0x88000}, arenas));
  UNWRAP(validate_allocations(parent));
}

TRELM_SELF_CHECK(row_sharded_qkv_composes_into_static_attention_programs) {
  Schedule parent;
  parent.tile_count = 32;
  const std::vector<rowwise::RowShardPlacement> shards = resident_row_shards(parent, {6, 6, 5}, 88);
  const FlashAttentionPlan plan = UNWRAP(append_flash_attention_from_a16_qkv(
      parent, shards, shards, shards, FlashAttentionConfig{1, 0, 17, 88, 4, 0, 0, 32, 0xa0000, 0xe8000}));
  // Validating after each append pins a conflict to either the composition or the gather.
  UNWRAP(validate_allocations(parent));
  const std::vector<rowwise::RowShardPlacement> gathered =
      UNWRAP(append_flash_attention_to_a16_row_shards(parent, plan, 0xc0000, 0xe8000));
  UNWRAP(validate_allocations(parent));
  CHECK_LE(plan.tasks.size(), std::size_t{parent.tile_count});
  std::uint64_t query_rows = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    query_rows += task.query_rows;
  }
  // The gather needs one task per head for each row range, so the query rows add up to the 17 rows
  // four times over.
  CHECK_EQ(query_rows, 17U * 4U);
  // No source shard has more than 6 rows, so a key block of more than 6 rows must draw from two
  // shards.
  CHECK(
      std::ranges::any_of(plan.key_values, [](const AttentionKeyValuePlacement& block) { return block.key_rows > 6; }),
      "K/V blocks should be reassembled across source row shards");
  std::uint64_t gathered_rows = 0;
  for (const rowwise::RowShardPlacement& shard : gathered) {
    gathered_rows += shard.rows;
    // Gathered shards keep the 88-column hidden size; the padding to whole panels shows only in
    // their bytes.
    CHECK_EQ(shard.columns, 88U);
  }
  CHECK_EQ(gathered_rows, 17U);
  CHECK_GT(compute_phases_with(parent, "attention_pack_query_f16"), 0U);
  UNWRAP(lower_tile_programs(parent, exchange::Topology::k840()));
}

TRELM_SELF_CHECK(composed_attention_preserves_flattened_batch_row_order) {
  Schedule parent;
  parent.tile_count = 64;
  const std::vector<rowwise::RowShardPlacement> shards = resident_row_shards(parent, {8, 8, 8, 8, 8, 8}, 64);
  const FlashAttentionPlan plan = UNWRAP(append_flash_attention_from_a16_qkv(
      parent, shards, shards, shards, FlashAttentionConfig{2, 0, 24, 64, 4, 8, 8, 64, 0xa0000, 0xe8000}));
  // Tile 0's gather window is full.
  parent.allocations.push(home_of(parent.allocations.next_tensor_id(), 0, 0xc0000, 0x20000, 0, LIVE_FOREVER));
  std::vector<rowwise::RowShardPlacement> gathered =
      UNWRAP(append_flash_attention_to_a16_row_shards(parent, plan, 0xc0000, 0xe8000));
  CHECK(std::ranges::any_of(plan.tasks, [](const AttentionTaskPlacement& task) { return task.batch == 0; }),
        "no task serves batch 0");
  CHECK(std::ranges::any_of(plan.tasks, [](const AttentionTaskPlacement& task) { return task.batch == 1; }),
        "no task serves batch 1");
  // Shards come back in group order, and sorting them by first row lets the walk check row
  // continuity directly.
  std::ranges::sort(gathered, {}, [](const rowwise::RowShardPlacement& shard) {
    return std::tuple(shard.row_start, shard.rows);
  });
  std::uint64_t next_row = 0;
  for (const rowwise::RowShardPlacement& shard : gathered) {
    CHECK_NE(shard.tile, 0U);
    // Each shard starts where the previous one ended: batch b's row r sits at b × 24 + r, so batch
    // 1 begins at row 24.
    CHECK_EQ(std::uint64_t{shard.row_start}, next_row);
    next_row += shard.rows;
  }
  // 2 × 24 = 48 rows cover both batches with no gap or overlap.
  CHECK_EQ(next_row, 2U * 24U);
  UNWRAP(validate_allocations(parent));
  UNWRAP(lower_tile_programs(parent, exchange::Topology::k840()));
}

}  // namespace trelm::attention::tests
