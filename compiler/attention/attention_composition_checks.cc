// Self-checks of attention in a caller's schedule: tile balancing against the
// caller's memory pressure, relocation beside live caller data, composition
// from query, key and value row shards, and the gather of the outputs back
// into row shards.
#include <cstdint>
#include <vector>

#include "compiler/attention/attention_balancing.h"
#include "compiler/attention/attention_composition.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "attention::tests"

namespace trelm::attention::tests {
namespace {

Allocation home_of(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

}  // namespace

TRELM_SELF_CHECK(attention_tile_balancing_avoids_parent_pressure) {
  Schedule parent;
  parent.tile_count = 4;
  parent.phases.push_back(Phase::compute_phase(OpId{0}));
  parent.allocations.push(home_of(100, 0, 0x90000, 0x20000, 1, LIVE_FOREVER));
  parent.allocations.push(home_of(101, 1, 0x90000, 0x30000, 0, LIVE_FOREVER));
  FlashAttentionPlan plan = UNWRAP(plan_flash_attention(FlashAttentionConfig{1, 8, 8, 64, 1, 8, 8, 4, 0x88000, 0xe8000}));
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x88000, 0xe8000)};
  UNWRAP(balance_attention_tiles_for_parent(parent, plan, arenas, parent.phases.size()));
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
  parent.allocations.push(home_of(0, 0, 0x6c000, 0x400, 0, LIVE_FOREVER));
  // The second arena is the interleaved region itself.
  const std::vector<MemoryArena> arenas{MemoryArena::low(0x6c000, 0x80000), MemoryArena::low(0x80000, 0x88000)};
  UNWRAP(append_flash_attention_from_a16_qkv_in_arenas(
      parent, shards, shards, shards, FlashAttentionConfig{1, 0, 8, 64, 1, 8, 8, 16, 0x6c000, 0x88000}, arenas));
  UNWRAP(validate_allocations(parent));
}

}  // namespace trelm::attention::tests
