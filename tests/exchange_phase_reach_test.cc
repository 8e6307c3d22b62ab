// The exchange phases that planners fill without asking the exchange-phase load: each must encode
// for every request the planner accepts. The multiply's evacuation and the MLP's transitions carry
// their bounds beside their code; the phases below have none that short, so they are planned at
// their extremes, on the most tiles lowering takes, and lowered.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/attention/flash_attention.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/rowwise/affine_layer_norm.h"
#include "exchange/topology.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::call_on;
using testing::expect_rule;
using testing::Outcome;
using testing::PlannerCall;
using rowwise::RowShardPlacement;

constexpr std::uint16_t TILES = exchange::K840_TILES;

PlannerCall multiply(const BlockedGemmConfig& config) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  return plan ? PlannerCall(std::move(plan->schedule)) : PlannerCall(std::unexpected(plan.error()));
}

PlannerCall attention_of(const attention::FlashAttentionConfig& config) {
  Result<attention::FlashAttentionPlan> plan = attention::plan_flash_attention(config);
  return plan ? PlannerCall(std::move(plan->schedule)) : PlannerCall(std::unexpected(plan.error()));
}

// A layer normalisation of one row of `columns` columns on every tile: the parameters, as wide as the
// exchange window takes, go from their tile to every other one. The phase holds two groups (gamma
// and beta, each at most 16384 bytes, one plan) that share their source, so two slots.
PlannerCall layer_norm_on_every_tile(std::uint16_t columns) {
  std::vector<Allocation> homes;
  std::vector<RowShardPlacement> input;
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    homes.push_back(testing::home(tile, tile, 0x60000, std::uint32_t{columns} * 2));
    input.push_back(RowShardPlacement{tile, tile, 1, columns, TensorId{tile}, 0x60000});
  }
  return call_on(testing::schedule_of(0, TILES, std::move(homes)), [&input](Schedule& schedule) {
    return rowwise::append_affine_layer_norm_f16(schedule, input, {0xA0000, 0xE8000, 0x358637BD});
  });
}

TEST(ExchangePhaseReach, PhasesFilledWithoutTheLoadEncodeAtTheirExtremes) {
  const GemmDataType f16 = GemmDataType::f16();
  expect_rule({
      // The most transfers in one phase a multiply makes on 1472 tiles: the widest rows in the smallest
      // column and inner blocks, which fill each tile's window with the most left and right blocks.
      {"multiply 64 x 512 x 65472 in 32-column blocks",
       [&] { return multiply({64, 512, 65472, 32, 16, 13, TILES, 0xA0000, 0xE8000, f16}); }, Outcome::Lowers},
      // Many waves of tall shards, each tile owning many left blocks.
      {"multiply 8192 x 512 x 1024 on 300 tiles",
       [&] { return multiply({8192, 512, 1024, 32, 16, 25, 300, 0xA0000, 0xE8000, f16}); }, Outcome::Lowers},
      {"attention of one 2048-row sequence, 12 heads",
       [] { return attention_of({1, 0, 2048, 768, 12, 0, 0, TILES, 0x60000, 0xE8000}); }, Outcome::Lowers},
      // Few tiles each holding the key and value blocks of many heads, sent in the smallest blocks.
      {"attention of four 512-row sequences, 16 heads of 8 columns, on 64 tiles",
       [] { return attention_of({4, 0, 512, 128, 16, 0, 16, 64, 0x60000, 0xE8000}); }, Outcome::Lowers},
      {"layer norm of 8192 columns from one tile to 1471", [] { return layer_norm_on_every_tile(8192); },
       Outcome::Lowers},
  });
}

}  // namespace
}  // namespace trelm
