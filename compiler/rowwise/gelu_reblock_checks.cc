// Self-checks of the blocked GeLU and of reblocking into balanced row shards:
// placement, phase structure, transfer sizes and kernel commands, and that the
// composed schedules validate and lower to tile programs.
#include <cstdint>
#include <string_view>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "compiler/rowwise/blocked_gelu.h"
#include "compiler/rowwise/row_reblock.h"
#include "exchange/topology.h"
#include "runner/self_check.h"

// Module name under which the self-checks below are registered with the runner.
#define TRELM_CHECK_MODULE "rowwise::tests"

namespace trelm::rowwise::tests {
namespace {

// A home alive from phase 0 to LIVE_FOREVER, so the caller's piece is still at its address in
// every phase an appended operation reads it.
Allocation resident_home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{tensor, tile, address, size, 0, LIVE_FOREVER, AllocationKind::home()};
}

// A schedule holding only the pieces (blocks or row shards), each with a resident home of rows x
// columns x 2 bytes.
template <class Piece>
Schedule schedule_holding(std::uint16_t tile_count, const std::vector<Piece>& pieces) {
  // Each piece's home is exactly its FP16 bytes at its address, so every piece starts at, and fits
  // inside, the one live home of its tensor on its tile, as the operations require; a 13 x 64
  // block gets 13 * 64 * 2 = 1664 bytes.
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const Piece& piece : pieces) {
    schedule.allocations.push(
        resident_home(piece.tensor, piece.tile, piece.address, std::uint32_t{piece.rows} * piece.columns * 2));
  }
  return schedule;
}

void check_validates_and_lowers(const Schedule& schedule) {
  // A composed schedule must pass allocation validation and then lower to tile programs on the
  // k840 topology; UNWRAP fails the check on either error.
  UNWRAP(validate_allocations(schedule));
  UNWRAP(lower_tile_programs(schedule, exchange::Topology::k840()));
}

void check_transfers_within(const Schedule& schedule, std::uint32_t limit) {
  // Only exchange phases carry transfers; compute phases are skipped.
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        CHECK_LE(transfer.bytes, limit);
      }
    }
  }
}

// Whether some compute phase holds a command of the operation that satisfies `accept`.
template <class Accept>
bool has_command(const Schedule& schedule, std::string_view operation, Accept&& accept) {
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Compute* compute = phase.as_compute()) {
      for (const SharedKernelCommand& command : compute->commands) {
        // The first matching command ends the search, so `accept` need not hold for every command
        // of the operation.
        if (command->specialization->operation == operation && accept(*command)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Summed in 32 bits, since 16-bit row counts of several shards may pass 65535.
std::uint32_t total_rows(const std::vector<RowShardPlacement>& shards) {
  std::uint32_t rows = 0;
  for (const RowShardPlacement& shard : shards) {
    rows += shard.rows;
  }
  return rows;
}

}  // namespace

// Two 13 x 64 blocks on tiles 0 and 1, each with its home at 0xa0000; the arena up to 0xe8000
// leaves room beside each, so both outputs stay on their source tiles.
TRELM_SELF_CHECK(blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime) {
  const std::vector<BlockPlacement> source{
      BlockPlacement{TensorId{0}, 0, 0xa0000, 0, 0, 0, 13, 0, 64},
      BlockPlacement{TensorId{1}, 1, 0xa0000, 0, 1, 0, 13, 64, 64},
  };
  const std::uint32_t bytes = 13 * 64 * 2;
  Schedule schedule = schedule_holding(2, source);
  const std::vector<BlockPlacement> output =
      UNWRAP(append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000));
  CHECK_EQ(output.size(), source.size());
  for (std::size_t index = 0; index < output.size(); ++index) {
    CHECK_EQ(output[index].tile, source[index].tile);
    CHECK_EQ(output[index].row_start, source[index].row_start);
    CHECK_EQ(output[index].column_start, source[index].column_start);
    // The output lies past its source's home, so the GeLU does not write over the block it reads.
    CHECK_GE(output[index].address, source[index].address + bytes);
  }
  // With no exchange needed, the first appended phase is the compute phase, with one GeLU command
  // per block.
  CHECK(!schedule.phases.empty() && schedule.phases[0].is_compute(), "phase 0 is not a compute phase");
  CHECK_EQ(schedule.phases[0].as_compute()->commands.size(), source.size());
}

// A 72 x 128 block, 18432 bytes, starts the arena [0xa0000, 0xb0000) on tile 0.
TRELM_SELF_CHECK(blocked_gelu_moves_and_fragments_an_output_when_its_source_tile_is_full) {
  const std::uint32_t base = 0xa0000;
  const std::uint32_t limit = 0xb0000;
  const BlockPlacement block{TensorId{0}, 0, base, 0, 0, 0, 72, 0, 128};
  const std::uint32_t bytes = 72 * 128 * 2;
  Schedule schedule = schedule_holding(2, std::vector<BlockPlacement>{block});
  // Tensor 1 fills tile 0 from the block's end up to exactly the arena limit, since base + 0x10000
  // is 0xb0000, so the output must move to tile 1.
  schedule.allocations.push(resident_home(TensorId{1}, 0, base + bytes, 0x10000 - bytes));

  const std::vector<BlockPlacement> output =
      UNWRAP(append_c16_to_a16_blocks_gelu_f16(schedule, std::vector<BlockPlacement>{block}, base, limit));
  CHECK_EQ(output.size(), 1U);
  CHECK_NE(output[0].tile, block.tile);
  // A moved output needs its source brought over first, so the first pair opens with its exchange
  // phase.
  CHECK(schedule.phases.size() >= 2 && schedule.phases[0].is_exchange(), "remote GeLU must start with exchange");
  const std::vector<Transfer>& transfers = schedule.phases[0].as_exchange()->transfers;
  std::uint32_t sent = 0;
  for (const Transfer& transfer : transfers) {
    sent += transfer.bytes;
    CHECK_LE(transfer.bytes, MAX_TRANSFER_BYTES);
  }
  // All 18432 bytes go in phase 0's transfers, each within MAX_TRANSFER_BYTES, so here the whole
  // source travels in the first pass.
  CHECK_EQ(sent, bytes);
  const Phase::Compute* compute = schedule.phases[1].as_compute();
  CHECK(compute != nullptr, "phase 1 is not a compute phase");
  // The check expects one GeLU command for each transferred panel group.
  CHECK_EQ(compute->commands.size(), transfers.size());
  check_validates_and_lowers(schedule);
}

// Two 40 x 1024 A16 shards on tiles 0 and 1 cover rows 0..40 and 40..80; balanced in blocks of 20
// rows, they become four shards on distinct tiles of the eight.
TRELM_SELF_CHECK(a16_row_shards_transition_to_a_balanced_grid) {
  std::vector<RowShardPlacement> source;
  for (std::uint16_t index = 0; index < 2; ++index) {
    source.push_back(RowShardPlacement{index, static_cast<std::uint16_t>(40 * index), 40, 1024, TensorId{index},
                                       0xa0000});
  }
  Schedule schedule = schedule_holding(8, source);
  const std::vector<MemoryArena> arenas{MemoryArena::low(0xb0000, 0xe8000)};
  const std::vector<RowShardPlacement> output =
      UNWRAP(append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 20, arenas));
  CHECK_EQ(total_rows(output), 80U);
  CHECK_EQ(output.size(), 4U);
  CHECK(has_command(schedule, "reblock_f16_a16_to_a16", [](const KernelCommand&) { return true; }),
        "no A16 reblock command");
  // Each 81920-byte source shard is cut into column pieces that travel in one transfer each,
  // within MAX_TRANSFER_BYTES.
  check_transfers_within(schedule, MAX_TRANSFER_BYTES);
  check_validates_and_lowers(schedule);
}

// A 2 x 2 grid of 13 x 64 C16 blocks on tiles 0 to 3 forms a 26 x 128 matrix; every destination
// shard spans all 128 columns.
TRELM_SELF_CHECK(c16_outputs_reblock_to_complete_balanced_row_shards) {
  std::vector<BlockPlacement> source;
  for (std::uint16_t block_row = 0; block_row < 2; ++block_row) {
    for (std::uint16_t block_column = 0; block_column < 2; ++block_column) {
      const auto index = static_cast<std::uint16_t>(block_row * 2 + block_column);
      source.push_back(BlockPlacement{TensorId{index}, index, 0xa0000, block_row, block_column,
                                      static_cast<std::uint16_t>(13 * block_row), 13,
                                      static_cast<std::uint16_t>(64 * block_column), 64});
    }
  }
  Schedule schedule = schedule_holding(8, source);
  const std::vector<MemoryArena> arenas{MemoryArena::low(0xb0000, 0xe8000)};
  const std::vector<RowShardPlacement> output =
      UNWRAP(append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 128, 20, arenas));
  CHECK_EQ(total_rows(output), 26U);
  for (const RowShardPlacement& shard : output) {
    CHECK_EQ(shard.columns, 128U);
  }
  // The three argument words are the packed source and destination rows, the packed destination
  // row start, and copy rows with the panel count in the upper 16 bits.
  CHECK(has_command(schedule, "reblock_f16_c16_to_a16",
                    [](const KernelCommand& command) { return command.arguments.size() == 3; }),
        "no C16 reblock command with 3 argument words");
  // A fragment reads at most its whole block, so no transfer exceeds 13 * 64 * 2 = 1664 bytes.
  check_transfers_within(schedule, 13 * 64 * 2);
  check_validates_and_lowers(schedule);
}

// Four 13 x 64 blocks on tiles 4 to 7 form one 13 x 256 row; with a row block of 13 the grid holds
// a single shard, which every block fills with whole panels.
TRELM_SELF_CHECK(full_remote_c16_fragments_share_one_staged_reblock_command) {
  std::vector<BlockPlacement> source;
  for (std::uint16_t block_column = 0; block_column < 4; ++block_column) {
    source.push_back(BlockPlacement{TensorId{block_column}, static_cast<std::uint16_t>(block_column + 4), 0xa0000, 0,
                                    block_column, 0, 13, static_cast<std::uint16_t>(64 * block_column), 64});
  }
  Schedule schedule = schedule_holding(8, source);
  const std::vector<MemoryArena> arenas{MemoryArena::low(0xb0000, 0xe8000)};
  const std::vector<RowShardPlacement> output =
      UNWRAP(append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 256, 13, arenas));
  CHECK_EQ(output.size(), 1U);
  CHECK(schedule.phases.size() >= 2 && schedule.phases[1].is_compute(), "reblock compute phase is missing");
  const Phase::Compute& compute = *schedule.phases[1].as_compute();
  // Whole-panel fragments staged back to back and written to adjacent output columns merge into
  // one plan, so one command copies all four.
  CHECK_EQ(compute.commands.size(), 1U);
  const KernelCommand& command = *compute.commands.front();
  CHECK_EQ(command.arguments.size(), 3U);
  // Copy rows 13 in the low half, and 4 fragments of 4 panels each give 16 panels in the high
  // half.
  CHECK_EQ(command.arguments[2], 13U | (16U << 16));
  CHECK(command.metadata.contains("fragments") && command.metadata.at("fragments") == "4",
        "the command does not merge 4 fragments");
  bool staged = false;
  // The merged command reads its fragments as one staged buffer, an exchange_staging allocation of
  // phase 0 (the schedule started empty) sized 13 * 256 * 2 = 6656 bytes on the shard's tile.
  for (const Allocation& allocation : schedule.allocations) {
    staged = staged || (allocation.kind == AllocationKind::exchange_staging(0) && allocation.tile == output[0].tile &&
                        allocation.size == 13U * 256 * 2);
  }
  CHECK(staged, "no 6656-byte staging allocation for phase 0 on the shard's tile");
  check_validates_and_lowers(schedule);
}

}  // namespace trelm::rowwise::tests
