// Self-checks of multiplies fed from FP16 input already in tile memory: the
// prelude that copies, reblocks or quantises row shards and blocks into the
// left blocks, its staging across exchange-window passes, and the hand-over of
// the output blocks to lifetime ending.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/f16_input_gemm.h"
#include "compiler/gemm/gemm_data_type.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "compiler/rowwise/tensor_lifetimes.h"
#include "exchange/topology.h"
#include "runner/self_check.h"

#define TRELM_CHECK_MODULE "tests"

namespace trelm::tests {
namespace {

// Input records sit at INPUT_BASE, below DATA_BASE, so their homes lie outside the [DATA_BASE,
// DATA_LIMIT) window the fixture hands the multiply and do not overlap the memory it places into.
constexpr std::uint32_t INPUT_BASE = 0xA0000;
constexpr std::uint32_t DATA_BASE = 0xB0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

// The fixture's multiply: 64 output columns in one 64-column block and 64-element inner blocks.
BlockedGemmConfig input_config(std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t row_block_dimension,
                               std::uint16_t tile_count, GemmDataType data_type) {
  // Because columns equals block_dimension, the output has one column block, and the 64-element
  // inner blocks divide each inner dimension used below (64, 192 and 512). retain_profile_metadata
  // is set because the checks read the commands' copy_rows metadata.
  return BlockedGemmConfig{
      .rows = rows,
      .inner_dimension = inner_dimension,
      .columns = 64,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = row_block_dimension,
      .tile_count = tile_count,
      .data_base = DATA_BASE,
      .data_limit = DATA_LIMIT,
      .data_type = data_type,
      .retain_profile_metadata = true,
  };
}

GemmDataType native_fp8() { return GemmDataType::f8_f143(-4, -7); }

// A home holding rows × columns FP16 values at two bytes each (a 10 × 64 shard takes 1280 bytes).
// It is live from phase 0 to LIVE_FOREVER, so it covers whichever pass reads it.
Allocation input_home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t rows,
                      std::uint16_t columns) {
  return Allocation{tensor, tile, address, std::uint32_t{rows} * columns * 2, 0, LIVE_FOREVER,
                    AllocationKind::home()};
}

// The parent has no phases yet, so the prelude's first exchange phase is phase 0 and its first
// compute phase is phase 1, which the checks below rely on.
Schedule input_parent(std::uint16_t tile_count, std::vector<Allocation> homes) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.allocations = AllocationStore(std::move(homes));
  return schedule;
}

// One home per shard at the shard's own tile and address, so every span the prelude reads lies
// inside a live home.
Schedule shard_parent(std::uint16_t tile_count, const std::vector<rowwise::RowShardPlacement>& shards) {
  std::vector<Allocation> homes;
  for (const rowwise::RowShardPlacement& shard : shards) {
    homes.push_back(input_home(shard.tensor, shard.tile, shard.address, shard.rows, shard.columns));
  }
  return input_parent(tile_count, std::move(homes));
}

// The same for blocks, each home sized from the block's rows and columns.
Schedule block_parent(std::uint16_t tile_count, const std::vector<BlockPlacement>& blocks) {
  std::vector<Allocation> homes;
  for (const BlockPlacement& block : blocks) {
    homes.push_back(input_home(block.tensor, block.tile, block.address, block.rows, block.columns));
  }
  return input_parent(tile_count, std::move(homes));
}

// A command's "copy_rows" entry as a number; a missing or malformed entry fails the check.
std::uint16_t copy_rows_of(const KernelCommand& command) {
  const auto entry = command.metadata.find("copy_rows");
  CHECK(entry != command.metadata.end(), "a placement command has no copy_rows entry");
  const std::string_view text = entry->second.view();
  std::uint16_t rows = 0;
  // from_chars must consume the whole entry. A value above 65535 reports an out-of-range error and
  // fails the check like any malformed text.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rows);
  CHECK(error == std::errc() && end == text.data() + text.size(), "copy_rows entry '{}' is no 16-bit number", text);
  return rows;
}

// The first compute phase that runs a multiply kernel; the check fails when there is none.
std::size_t first_gemm_phase(const Schedule& schedule) {
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const Phase::Compute* compute = schedule.phases[phase].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      if (command->specialization->operation.starts_with("gemm_f16_")) {
        return phase;
      }
    }
  }
  CHECK(false, "no compute phase runs a gemm_f16_ kernel");
  return 0;
}

// The exchange phases of the (exchange, compute) pairs before `end`, an odd last phase left out.
std::vector<const Phase::Exchange*> prelude_exchanges(const Schedule& schedule, std::size_t end) {
  std::vector<const Phase::Exchange*> exchanges;
  // With end = 5 this takes phases 0 and 2, while phase 4 has no compute partner before end and is
  // left out. A phase that is not an exchange yields null, which check_prelude_staging reports.
  for (std::size_t phase = 0; phase + 1 < end; phase += 2) {
    exchanges.push_back(schedule.phases[phase].as_exchange());
  }
  return exchanges;
}

// Every prelude transfer is staged inside the exchange window, and no two transfers to one tile in
// one phase share bytes.
void check_prelude_staging(const std::vector<const Phase::Exchange*>& exchanges) {
  for (const Phase::Exchange* exchange : exchanges) {
    CHECK(exchange != nullptr, "a prelude pair does not start with an exchange phase");
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
    for (const Transfer& transfer : exchange->transfers) {
      CHECK(transfer.staging_address.has_value(), "prelude transfer of tensor {} has no staging address",
            transfer.tensor);
      // Sums are in 64 bits, so start + bytes cannot wrap before it is compared with
      // EXCHANGE_WINDOW_END.
      const std::uint64_t start = *transfer.staging_address;
      const std::uint64_t end = start + transfer.bytes;
      CHECK_LE(end, std::uint64_t{EXCHANGE_WINDOW_END});
      ranges[transfer.destination_tile].emplace_back(start, end);
    }
    // Per destination tile, the ranges sorted by start must not overlap, but touching ends are
    // allowed: [0, 1536) then [1536, 3072) passes, while [0, 1536) then [1024, 2560) fails.
    for (auto& [tile, tile_ranges] : ranges) {
      std::ranges::sort(tile_ranges);
      for (std::size_t index = 1; index < tile_ranges.size(); ++index) {
        CHECK_LE(tile_ranges[index - 1].second, tile_ranges[index].first);
      }
    }
  }
}

}  // namespace

// Three 10-row shards on tiles 0 to 2 cover rows 0 to 29, while the multiply uses 16-row left
// blocks. The first left block therefore draws 10 + 6 rows and the second 4 + 10, so neither
// matches one shard and both are reblocked.
TRELM_SELF_CHECK(distributed_a16_gemm_reblocks_mismatched_row_shards) {
  std::vector<rowwise::RowShardPlacement> input;
  for (std::uint16_t index = 0; index < 3; ++index) {
    input.push_back(rowwise::RowShardPlacement{.tile = index,
                                               .row_start = static_cast<std::uint16_t>(10 * index),
                                               .rows = 10,
                                               .columns = 64,
                                               .tensor = TensorId{index},
                                               .address = INPUT_BASE});
  }
  const std::pair<GemmDataType, std::string_view> cases[] = {
      {GemmDataType::f16(), "reblock_f16_a16_to_a16"},
      {native_fp8(), "quantize_reblock_a16_to_a32_f143"},
  };
  // Each case builds a fresh parent, because the append adds phases and allocations to the one it
  // is given.
  for (const auto& [data_type, expected_operation] : cases) {
    Schedule parent = shard_parent(4, input);
    const AppendedBlockedGemm appended =
        UNWRAP(append_blocked_gemm_f16_with_a16_input(parent, input, input_config(30, 64, 16, 4, data_type)));

    std::uint32_t output_rows = 0;
    for (const BlockPlacement& block : appended.output) {
      output_rows += block.rows;
    }
    CHECK_EQ(output_rows, 30U);

    std::vector<SharedKernelCommand> reblocks;
    for (const Phase& phase : parent.phases) {
      if (const Phase::Compute* compute = phase.as_compute()) {
        for (const SharedKernelCommand& command : compute->commands) {
          if (command->specialization->operation == expected_operation) {
            reblocks.push_back(command);
          }
        }
      }
    }
    CHECK(!reblocks.empty(), "no {} command", expected_operation);
    // Each input row reaches the left blocks once, so the copy_rows of all the matching commands
    // add up to the 30 input rows.
    std::uint32_t copied_rows = 0;
    for (const SharedKernelCommand& command : reblocks) {
      CHECK_EQ(command->arguments.size(), 3U);
      copied_rows += copy_rows_of(*command);
    }
    CHECK_EQ(copied_rows, 30U);

    // The finished schedule must pass allocation validation and lower to tile programs for the
    // k840 topology.
    UNWRAP(validate_allocations(parent));
    UNWRAP(lower_tile_programs(parent, exchange::Topology::k840()));
  }
}

// Two block rows by three block columns of 12 × 64 blocks form a 24 × 192 left operand. Block i
// lies on tile 1 - (i & 1), away from tile i & 1, and the blocks on one tile are packed 1536 bytes
// apart (12 × 64 × 2) from INPUT_BASE.
TRELM_SELF_CHECK(distributed_a16_prelude_assigns_disjoint_staging_ranges) {
  std::vector<BlockPlacement> input;
  std::uint32_t tile_offsets[2] = {0, 0};
  for (std::uint16_t block_row = 0; block_row < 2; ++block_row) {
    for (std::uint16_t block_column = 0; block_column < 3; ++block_column) {
      const std::uint16_t index = static_cast<std::uint16_t>(block_row * 3 + block_column);
      const std::uint16_t destination_tile = index & 1U;
      const std::uint16_t tile = static_cast<std::uint16_t>(1 - destination_tile);
      const std::uint32_t address = INPUT_BASE + tile_offsets[tile];
      tile_offsets[tile] += 12 * 64 * 2;
      input.push_back(BlockPlacement{.tensor = TensorId{index},
                                     .tile = tile,
                                     .address = address,
                                     .block_row = block_row,
                                     .block_column = block_column,
                                     .row_start = static_cast<std::uint16_t>(12 * block_row),
                                     .rows = 12,
                                     .column_start = static_cast<std::uint16_t>(64 * block_column),
                                     .columns = 64});
    }
  }
  Schedule parent = block_parent(2, input);
  // 24 rows in 12-row blocks over two tiles. The staging check covers every prelude pair before
  // the multiply's first kernel.
  UNWRAP(append_blocked_gemm_f16_with_a16_blocks(parent, input, input_config(24, 192, 12, 2, GemmDataType::f16())));

  check_prelude_staging(prelude_exchanges(parent, first_gemm_phase(parent)));
}

// Three 16-row blocks on tiles 0 to 2 form a 48 × 64 left operand under a native FP8 type, so each
// left block is quantised while it is reblocked.
TRELM_SELF_CHECK(distributed_native_fp8_input_reblocks_mismatched_row_fragments) {
  std::vector<BlockPlacement> input;
  for (std::uint16_t index = 0; index < 3; ++index) {
    input.push_back(BlockPlacement{.tensor = TensorId{index},
                                   .tile = index,
                                   .address = INPUT_BASE,
                                   .block_row = index,
                                   .block_column = 0,
                                   .row_start = static_cast<std::uint16_t>(16 * index),
                                   .rows = 16,
                                   .column_start = 0,
                                   .columns = 64});
  }
  Schedule parent = block_parent(8, input);
  // Four 12-row left blocks draw 12, 4 + 8, 8 + 4 and 12 rows from the 16-row inputs: none is exact.
  UNWRAP(append_blocked_gemm_f16_with_a16_blocks(parent, input, input_config(48, 64, 12, 8, native_fp8())));

  CHECK_GT(parent.phases.size(), 1U);
  // With no earlier phases, phase 1 is the prelude's first compute phase, and every command in it
  // must be the quantising reblock.
  const Phase::Compute* placement = parent.phases[1].as_compute();
  CHECK(placement != nullptr, "unreachable: phase 1 is not a compute phase");
  const std::vector<SharedKernelCommand>& placement_commands = placement->commands;
  // The four left blocks are built from six fragments (12, 4 + 8, 8 + 4, 12), so more than four
  // commands are expected, and their copy_rows must add up to the 48 input rows.
  CHECK_GT(placement_commands.size(), 4U);
  std::uint32_t copied_rows = 0;
  for (const SharedKernelCommand& command : placement_commands) {
    CHECK_EQ(command->specialization->operation, "quantize_reblock_a16_to_a32_f143");
    copied_rows += copy_rows_of(*command);
  }
  std::uint32_t input_rows = 0;
  for (const BlockPlacement& block : input) {
    input_rows += block.rows;
  }
  CHECK_EQ(copied_rows, input_rows);

  UNWRAP(validate_allocations(parent));
}

TRELM_SELF_CHECK(distributed_a16_gemm_partitions_input_placement_across_exchange_windows) {
  constexpr std::uint16_t rows = 128;
  constexpr std::uint16_t columns = 512;
  constexpr std::uint16_t row_block_rows = 16;
  // Shard i lies on the tile opposite to the one its row block is planned on, so every fragment is
  // remote: 64 KiB of staging per tile needs two passes of the 32 KiB window.
  std::vector<rowwise::RowShardPlacement> input;
  for (std::uint16_t index = 0; index < rows / row_block_rows; ++index) {
    // Shards alternate between tiles 1 and 0 and share address slots in pairs. Each tile holds
    // four 16 × 512 shards of 16384 bytes at offsets 0, 0x4000, 0x8000 and 0xC000, and the last
    // ends exactly at DATA_BASE.
    input.push_back(rowwise::RowShardPlacement{.tile = static_cast<std::uint16_t>(1 - (index & 1U)),
                                               .row_start = static_cast<std::uint16_t>(row_block_rows * index),
                                               .rows = row_block_rows,
                                               .columns = columns,
                                               .tensor = TensorId{index},
                                               .address = INPUT_BASE + std::uint32_t{index / 2U} * 0x4000U});
  }
  Schedule parent = shard_parent(2, input);
  UNWRAP(append_blocked_gemm_f16_with_a16_input(parent, input,
                                                input_config(rows, columns, row_block_rows, 2, GemmDataType::f16())));

  const std::size_t first_gemm = first_gemm_phase(parent);
  // More than four phases precede the multiply's first kernel, and each prelude pair must be an
  // exchange phase followed by a compute phase.
  CHECK_GT(first_gemm, 4U);
  for (std::size_t phase = 0; phase + 1 < first_gemm; phase += 2) {
    CHECK(parent.phases[phase].is_exchange(), "placement phase {} is not an exchange phase", phase);
    CHECK(parent.phases[phase + 1].is_compute(), "placement phase {} is not a compute phase", phase + 1);
  }
  const std::vector<const Phase::Exchange*> exchanges = prelude_exchanges(parent, first_gemm);
  std::size_t placed_blocks = 0;
  for (const Phase::Exchange* exchange : exchanges) {
    placed_blocks += exchange->transfers.size();
  }
  // Each 16-row shard spans 512 columns, which the 64-element inner blocks split into eight left
  // blocks. Each of those receives one remote span, so eight shards give 64 transfers across all
  // passes.
  CHECK_EQ(placed_blocks, std::size_t{rows / row_block_rows} * 8);
  check_prelude_staging(exchanges);

  UNWRAP(validate_allocations(parent));
  UNWRAP(lower_tile_programs(parent, exchange::Topology::k840()));
}

// One 12 × 64 block on tile 1 is the whole left operand. The prelude therefore has one pair with
// one placement command, and the multiply produces one output block.
TRELM_SELF_CHECK(distributed_a16_blocks_feed_gemm_without_a_full_row_shard) {
  const BlockPlacement source{.tensor = TensorId{0},
                              .tile = 1,
                              .address = INPUT_BASE,
                              .block_row = 0,
                              .block_column = 0,
                              .row_start = 0,
                              .rows = 12,
                              .column_start = 0,
                              .columns = 64};
  Schedule parent = block_parent(2, {source});
  const AppendedBlockedGemm appended = UNWRAP(append_blocked_gemm_f16_with_a16_blocks(
      parent, std::span(&source, 1), input_config(12, 64, 12, 2, GemmDataType::f16())));
  CHECK_EQ(appended.output.size(), 1U);

  CHECK_GT(parent.phases.size(), 1U);
  CHECK(parent.phases[0].is_exchange(), "phase 0 is not an exchange phase");
  const Phase::Compute* placement = parent.phases[1].as_compute();
  CHECK(placement != nullptr, "phase 1 is not a compute phase");
  CHECK_EQ(placement->commands.size(), 1U);
  // The placed left block is transient: its home starts after phase 0 and ends before
  // LIVE_FOREVER, unlike the input homes.
  const TensorId placed = placement->commands.front()->output;
  for (const Allocation& allocation : parent.allocations) {
    if (allocation.tensor == placed && allocation.kind.is_home()) {
      CHECK_GT(allocation.live_from, 0U);
      CHECK_LT(allocation.live_until, LIVE_FOREVER);
    }
  }

  // Ending the output tensors' lifetimes must bound every home that lies inside an output block's
  // bytes on its tile.
  std::vector<TensorId> outputs;
  for (const BlockPlacement& block : appended.output) {
    outputs.push_back(block.tensor);
  }
  UNWRAP(rowwise::end_tensor_lifetimes(parent, outputs));
  for (const BlockPlacement& block : appended.output) {
    // The end is computed in 64 bits as the address plus rows × columns × 2 bytes, which is 1536
    // bytes past the address for a 12 × 64 block.
    const std::uint64_t end = std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * 2;
    for (const Allocation& allocation : parent.allocations) {
      if (allocation.tile == block.tile && allocation.kind.is_home() && allocation.address >= block.address &&
          std::uint64_t{allocation.address} + allocation.size <= end) {
        CHECK_LT(allocation.live_until, LIVE_FOREVER);
      }
    }
  }
}

}  // namespace trelm::tests
