// Reblocking into balanced row shards: the grid, destination tiles, fragments
// and their coverage, phase pairs, merging and every failure.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/core/transfer_validation.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "compiler/gemm/reblock_packing.h"
#include "compiler/rowwise/row_reblock.h"
#include "tests/rowwise_test_support.h"

namespace trelm::rowwise {
namespace {

using testing::call_on;
using testing::caller_faults;
using testing::commands_of;
using testing::expect_rule;
using testing::graph;
using testing::home;
using testing::memory;
using testing::Outcome;
using testing::PlannerCall;
using testing::RuleCase;
using testing::outcome;
using testing::schedule_with;
using testing::transfers_of;

// Destination arena for most cases; the shards checked below start at its low end unless their
// tile already holds data there.
const std::vector<MemoryArena> WINDOW{MemoryArena::low(0xb0000, 0xe8000)};

BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                     std::uint16_t column_start, std::uint16_t columns) {
  // A C16 block of `tensor` on `tile` at 0xa0000. The fifth field is column_start / 64, so a block
  // at column 64 gets 1 and one at column 56 gets 0.
  return BlockPlacement{TensorId{tensor}, tile, 0xa0000, 0, static_cast<std::uint16_t>(column_start / 64),
                        row_start, rows, column_start, columns};
}

RowShardPlacement shard(std::uint64_t tensor, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns) {
  // Shards sit at 0xa0000, the same address `holding` gives each piece's home.
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, 0xa0000};
}

// A schedule of `tile_count` tiles holding each piece in a resident home.
template <class Piece>
Schedule holding(std::uint16_t tile_count, const std::vector<Piece>& pieces) {
  std::vector<Allocation> allocations;
  for (const Piece& piece : pieces) {
    // Home size is rows * columns * 2 bytes, exactly the piece. A 20 x 16 shard gets 640 bytes and
    // a 13 x 64 block gets 1664.
    allocations.push_back(home(piece.tensor.value, piece.tile, 0xa0000, std::uint32_t{piece.rows} * piece.columns * 2));
  }
  return schedule_with(tile_count, std::move(allocations));
}

std::vector<std::uint16_t> shard_rows(const std::vector<RowShardPlacement>& shards) {
  std::vector<std::uint16_t> rows;
  for (const RowShardPlacement& placed : shards) {
    rows.push_back(placed.rows);
  }
  return rows;
}

// The outcome a call that ends in `text` ("ok", or the display text of its error) must have.
Outcome outcome_of(const std::string& text) {
  // Lets a table give only the expected text. "ok" must lower, an error with the graph prefix must
  // be a graph error, and any other text is classed as a memory error.
  if (text == "ok") {
    return Outcome::Lowers;
  }
  return text.starts_with("invalid graph: ") ? Outcome::GraphError : Outcome::MemoryError;
}

void expect_valid_transfers(const Schedule& schedule) {
  // Transfers exist only in exchange phases, so compute phases are skipped and each transfer list
  // must pass validate_transfers on its own.
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.as_exchange()) {
      EXPECT_EQ(outcome(validate_transfers(exchange->transfers)), "ok");
    }
  }
}

TEST(RowReblock, SpreadsA16FragmentsOverPhasePairsWithinTheWindow) {
  // Two 40 x 1024 shards on tiles 0 and 1 go into row blocks of 20. That gives four 20-row shards
  // on tiles 2 to 5, each at the start of the window. The six phases form three pairs, each an
  // exchange phase at an even index followed by its compute phase.
  const std::vector<RowShardPlacement> source{shard(0, 0, 0, 40, 1024), shard(1, 1, 40, 40, 1024)};
  Schedule schedule = holding(8, source);
  const auto result = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 20, WINDOW);
  ASSERT_EQ(outcome(result), "ok");
  std::vector<std::uint16_t> tiles;
  for (const RowShardPlacement& placed : *result) {
    tiles.push_back(placed.tile);
    EXPECT_EQ(placed.rows, 20U);
    EXPECT_EQ(placed.address, 0xb0000U);
  }
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{2, 3, 4, 5}));
  ASSERT_EQ(schedule.phases.size(), 6U);
  for (const std::size_t pair : {0, 1, 2}) {
    // Bytes sent to tile 2 in each pair, in transfer order; the last pair carries the remainder,
    // so its second fragment is smaller.
    std::vector<std::uint32_t> bytes_to_tile_2;
    for (const Transfer& transfer : transfers_of(schedule, 2 * pair)) {
      if (transfer.destination_tile == 2) {
        bytes_to_tile_2.push_back(transfer.bytes);
      }
    }
    const std::vector<std::uint32_t> expected{14720, pair < 2 ? 14720U : 4480U};
    EXPECT_EQ(bytes_to_tile_2, expected);
    // Every pair's compute phase runs eight commands.
    EXPECT_EQ(commands_of(schedule, 2 * pair + 1).size(), 8U);
  }
  const KernelCommand& command = *commands_of(schedule, 1).at(2);  // shard 1's first fragment
  EXPECT_EQ(command.specialization->operation, "reblock_f16_a16_to_a16");
  EXPECT_EQ(command.specialization->role, "A16 row-shard transition");
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{*pack_reblock_row_pair(40, 20),
                                                           *pack_reblock_row_pair(0, 0), 20U | 12U << 16}));
  EXPECT_EQ(command.metadata.at("row_start"), "20");
  EXPECT_EQ(command.metadata.at("fragments"), "1");
  // The command reads an alias of tensor 0's home rather than tensor 0 itself. The alias lies on
  // tile 0, starts 20 * 32 bytes into the home, is 14720 bytes long and is live over phases 0 to
  // 2.
  const Allocation& alias = schedule.allocations[static_cast<std::size_t>(command.inputs[0].value)];
  EXPECT_EQ(alias, (Allocation{command.inputs[0], 0, 0xa0000 + 20 * 32, 14720, 0, 2,
                               AllocationKind::home_alias(TensorId{0})}));
  expect_valid_transfers(schedule);
}

TEST(RowReblock, MergesBackToBackStagedC16BlocksIntoOneCommand) {
  // Four 13 x 64 blocks on tiles 0 to 3 cover a 26 x 128 matrix. Blocks 0 and 1 hold rows 0..13 at
  // columns 0 and 64, and blocks 2 and 3 hold rows 13..26. The result is one 13-row shard per
  // band, on tiles 0 and 1, the tiles holding each band's first block.
  std::vector<BlockPlacement> source;
  for (std::uint16_t index = 0; index < 4; ++index) {
    source.push_back(block(index, index, static_cast<std::uint16_t>(13 * (index / 2)), 13,
                           static_cast<std::uint16_t>(64 * (index % 2)), 64));
  }
  Schedule schedule = holding(8, source);
  const auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 128, 20, WINDOW);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(*result, (std::vector<RowShardPlacement>{{0, 0, 13, 128, TensorId{4}, 0xb0000},
                                                     {1, 13, 13, 128, TensorId{5}, 0xb0000}}));
  ASSERT_EQ(schedule.phases.size(), 2U);
  // Block 0 already lies on its destination tile and gets no transfer. Blocks 2 and 3 both go to
  // tile 1 and are staged back to back, the second 1664 bytes (13 * 64 * 2) after the first.
  EXPECT_EQ(transfers_of(schedule, 0), (std::vector<Transfer>{{1, 0, TensorId{7}, 1664, 0x50000},
                                                              {2, 1, TensorId{8}, 1664, 0x50000},
                                                              {3, 1, TensorId{9}, 1664, 0x50000 + 1664}}));
  const auto commands = commands_of(schedule, 1);
  ASSERT_EQ(commands.size(), 3U);
  EXPECT_EQ(commands[0]->inputs[0], TensorId{6});  // read in place
  // The two staged fragments on tile 1 merge into one command over columns 0 to 128. That is 8
  // panels of 16 columns, carried in the high half of the third argument. Both inputs name the
  // single staging tensor 13.
  const KernelCommand& merged = *commands[2];
  EXPECT_EQ(merged.tile, 1U);
  EXPECT_EQ(merged.output, TensorId{12});
  EXPECT_EQ(merged.inputs, (std::vector<TensorId>{TensorId{13}, TensorId{13}}));
  EXPECT_EQ(merged.arguments[2], 13U | 8U << 16);
  EXPECT_EQ(*merged.specialization, (SpecializationKey{"reblock_f16_c16_to_a16", {13, 13, 13, 128}, 6,
                                                       "C16 to A16 row reblocking", 8, KernelAbi::generic()}));
  EXPECT_EQ(merged.metadata, (CommandMetadata{{"column_start", "0"},
                                              {"columns", "128"},
                                              {"copy_rows", "13"},
                                              {"fragments", "2"},
                                              {"label", "reblock GEMM output rows"},
                                              {"row_start", "13"}}));
  // The staging allocation spans both fragments, 3328 = 2 * 1664 bytes.
  EXPECT_EQ(schedule.allocations.values().back(),
            (Allocation{TensorId{13}, 1, 0x50000, 3328, 0, 2, AllocationKind::exchange_staging(0)}));
  // The merged command's output is an alias of shard tensor 5's home at the window start.
  EXPECT_EQ(schedule.allocations.values()[schedule.allocations.size() - 2],
            (Allocation{TensorId{12}, 1, 0xb0000, 3328, 1, 2, AllocationKind::home_alias(TensorId{5})}));
  expect_valid_transfers(schedule);
}

// Rows are spread evenly over ceil(rows / 10) shards, larger first. 27 rows make three shards of 9
// rather than 10, 10, 7; 29 rows make 10, 10, 9; 10 rows stay one shard.
TEST(RowReblock, BalancesTheRowGrid) {
  struct Case {
    std::uint16_t rows;
    std::vector<std::uint16_t> expected;
  };
  for (const Case& test : {Case{27, {9, 9, 9}}, Case{29, {10, 10, 9}}, Case{10, {10}}}) {
    const std::vector<RowShardPlacement> source{shard(0, 0, 0, test.rows, 16)};
    Schedule schedule = holding(4, source);
    const auto result = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 10, WINDOW);
    ASSERT_EQ(outcome(result), "ok") << test.rows;
    EXPECT_EQ(shard_rows(*result), test.expected) << test.rows;
  }
}

TEST(RowReblock, AStagedFragmentThatDoesNotFitHoldsBackTheRestOfItsShard) {
  // 129-row blocks need 16512 staging bytes: two do not share one window.
  const std::vector<BlockPlacement> source{block(0, 1, 0, 129, 0, 64), block(1, 2, 0, 129, 64, 64),
                                           block(2, 0, 0, 129, 128, 64)};
  // Three blocks on tiles 1, 2 and 0 form one 129 x 192 shard, placed on tile 0, which holds the
  // third block. Only one staged fragment fits per exchange phase, so each pair sends one. The
  // first pair runs one command, and the second runs two: the fragment held on tile 0 runs only in
  // the second pair.
  Schedule schedule = holding(3, source);
  const auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 192, 129, WINDOW);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(result->at(0).tile, 0U);
  ASSERT_EQ(schedule.phases.size(), 4U);
  EXPECT_EQ(transfers_of(schedule, 0).size(), 1U);
  EXPECT_EQ(commands_of(schedule, 1).size(), 1U);
  EXPECT_EQ(transfers_of(schedule, 2).size(), 1U);
  EXPECT_EQ(commands_of(schedule, 3).size(), 2U);
}

TEST(RowReblock, RequestedTilesReceiveTheShardsInGridOrder) {
  const std::vector<RowShardPlacement> source{shard(0, 0, 0, 20, 16)};
  std::vector<Allocation> allocations{home(0, 0, 0xa0000, 640), home(9, 1, 0xb0000, 0x100)};
  Schedule schedule = schedule_with(4, allocations);
  const std::vector<std::uint16_t> tiles{3, 1};
  // Requested tiles take shards in list order: rows 0..10 go to tile 3 and rows 10..20 to tile 1.
  // Tile 1 already holds tensor 9 over 0x100 bytes at 0xb0000, so its shard is placed right after,
  // at 0xb0100.
  const auto result = append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(schedule, source, 10, tiles, WINDOW);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(result->at(0).tile, 3U);
  EXPECT_EQ(result->at(1).tile, 1U);
  EXPECT_EQ(result->at(1).address, 0xb0100U);
}

TEST(RowReblock, ReportsEveryFaultWithItsMessage) {
  // Each table row runs against a fresh schedule holding its own pieces. "ok" must lower with no
  // message check; any other text fixes both the outcome class and the exact message.
  const std::string c16_invalid = graph("C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
  const std::string a16_invalid =
      graph("A16 row reblocking requires consistent panels, row and tile grids, and aligned SRAM");
  const std::string incomplete = graph("C16 row shard 0..13 has incomplete source coverage");
  struct C16Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
    std::string expected;
    std::uint16_t tiles = 3;
  };
  // The 130- and 129-row cases bracket the fragment limit: 130 * 64 * 2 = 16640 exchange bytes is
  // refused and 129 * 64 * 2 = 16512 is accepted. For overflow, 65535 rows of 65472 columns at 2
  // bytes is about 8.6e9 bytes for the source block. A 65535-row block size over 65472 columns
  // overflows the shard even though a 64-column source fits. A block at row 65535 with one row
  // ends past 16-bit rows.
  const std::vector<C16Case> c16_cases{
      {"no block", {}, 64, 13, WINDOW, c16_invalid},
      {"columns not a multiple of 64", {block(0, 1, 0, 13, 0, 48)}, 48, 13, WINDOW, c16_invalid},
      {"no row block", {block(0, 1, 0, 13, 0, 64)}, 64, 0, WINDOW, c16_invalid},
      {"no arena", {block(0, 1, 0, 13, 0, 64)}, 64, 13, {}, c16_invalid},
      {"misaligned arena", {block(0, 1, 0, 13, 0, 64)}, 64, 13, {MemoryArena::low(0xb0004, 0xe8000)}, c16_invalid},
      {"zero rows", {block(0, 1, 0, 0, 0, 64)}, 64, 13, WINDOW, c16_invalid},
      {"rows beyond 65535", {block(0, 1, 65535, 1, 0, 64)}, 64, 13, WINDOW, c16_invalid},
      {"a column block missing", {block(0, 1, 0, 13, 0, 64)}, 128, 13, WINDOW, incomplete},
      {"overlap and gap", {block(0, 1, 0, 13, 0, 64), block(1, 2, 0, 13, 0, 64)}, 128, 13, WINDOW, incomplete},
      {"misaligned column start", {block(0, 1, 0, 13, 0, 64), block(1, 2, 0, 13, 56, 64)}, 128, 13, WINDOW,
       incomplete},
      {"past the matrix width", {block(0, 1, 0, 13, 0, 64), block(1, 2, 0, 13, 80, 64)}, 128, 13, WINDOW,
       incomplete},
      {"24-column block", {block(0, 1, 0, 13, 0, 24), block(1, 2, 0, 13, 24, 40)}, 64, 13, WINDOW,
       graph("C16 reblocking requires source blocks divisible into 16-column panels")},
      {"fragment of 130 rows", {block(0, 1, 0, 130, 0, 64)}, 64, 130, WINDOW,
       memory("row-shard fragment requires 16640 exchange bytes")},
      {"fragment of 129 rows", {block(0, 1, 0, 129, 0, 64)}, 64, 129, WINDOW, "ok"},
      {"1024 rows", {block(0, 0, 0, 1024, 0, 64)}, 64, 1024, {MemoryArena::low(0xa0000, 0xe8000)},
       graph("row reblocking supports per-shard dimensions and offsets below 1024"), 1},
      {"block beyond 32 bits", {block(0, 1, 0, 65535, 0, 65472)}, 65472, 13, WINDOW,
       memory("row reblocking source size overflow")},
      {"shard beyond 32 bits", {block(0, 1, 0, 65535, 0, 64)}, 65472, 65535, WINDOW,
       memory("A16 row shard size overflow")},
      {"no room", {block(0, 1, 0, 13, 0, 64)}, 64, 13, {MemoryArena::low(0xb0000, 0xb0100)},
       memory("no requested tile can hold a 1664-byte A16 row shard for rows 0..13")},
  };
  std::vector<RuleCase> cases;
  for (const C16Case& test : c16_cases) {
    // The outer lambda copies `test`, so each case still has its pieces when expect_rule runs it
    // after the loop. The inner lambda only borrows that copy during the call.
    cases.push_back({test.name, [=] {
                       return call_on(holding(test.tiles, test.source), [&](Schedule& schedule) {
                         return append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, test.source, test.columns,
                                                                                  test.row_block, test.arenas);
                       });
                     },
                     outcome_of(test.expected), test.expected == "ok" ? "" : test.expected});
  }
  expect_rule(cases);

  struct A16Case {
    const char* name;
    std::vector<RowShardPlacement> source;
    std::vector<std::uint16_t> tiles;
    std::string expected;
  };
  // With row block 10, 20 rows need two destination tiles and 40 need four. An empty tile list
  // lets the planner choose. A single tile, or tile 3 of a three-tile schedule, does not fit the
  // grid. A tile listed twice, or more shards than three tiles, fails at the first shard left
  // without a tile, whose 320 bytes are 10 * 16 * 2.
  const std::vector<A16Case> a16_cases{
      {"no shard", {}, {}, a16_invalid},
      {"24 columns", {shard(0, 0, 0, 10, 24)}, {}, a16_invalid},
      {"zero rows", {shard(0, 0, 0, 10, 16), shard(1, 1, 10, 0, 16)}, {}, a16_invalid},
      {"mixed columns", {shard(0, 0, 0, 10, 16), shard(1, 1, 10, 10, 32)}, {}, a16_invalid},
      {"rows beyond 65535", {shard(0, 0, 65000, 1000, 16)}, {}, a16_invalid},
      {"too few tiles requested", {shard(0, 0, 0, 20, 16)}, {0}, graph("A16 row reblocking destination tile grid is incompatible")},
      {"tile beyond the schedule", {shard(0, 0, 0, 20, 16)}, {0, 3}, graph("A16 row reblocking destination tile grid is incompatible")},
      {"a tile requested twice", {shard(0, 0, 0, 20, 16)}, {1, 1},
       memory("no requested tile can hold a 320-byte A16 row shard for rows 10..20")},
      {"more shards than tiles", {shard(0, 0, 0, 40, 16)}, {},
       memory("no requested tile can hold a 320-byte A16 row shard for rows 30..40")},
      {"a gap", {shard(0, 0, 0, 10, 16), shard(1, 1, 12, 8, 16)}, {},
       graph("C16 row shard 10..20 has incomplete source coverage")},
      {"overlap and gap", {shard(0, 0, 0, 5, 16), shard(1, 1, 0, 5, 16), shard(2, 2, 10, 10, 16)}, {},
       graph("C16 row shard 0..10 has incomplete source coverage")},
  };
  cases.clear();
  for (const A16Case& test : a16_cases) {
    cases.push_back({test.name, [=] {
                       return call_on(holding(3, test.source), [&](Schedule& schedule) {
                         return append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(schedule, test.source, 10,
                                                                                          test.tiles, WINDOW);
                       });
                     },
                     outcome_of(test.expected), test.expected});
  }
  expect_rule(cases);
}

TEST(RowReblock, CoreChecksTheRequestedLayout) {
  const std::vector<ReblockSource> pieces{
      ReblockSource{TensorId{0}, 0, 0xa0000, 0, 20, 0, 16, ReblockSourceLayout::A16}};
  // Runs the core entry on one 20 x 16 A16 piece in row blocks of 10, with `layout` as the
  // requested destination. The layout must hold one shard per block with matching rows. Tile 5 of
  // a two-tile schedule is reported as a memory error, since no tile can hold the shard, not as a
  // grid error.
  const auto run = [&](std::vector<RowShardPlacement> layout) {
    Schedule schedule = schedule_with(2, {home(0, 0, 0xa0000, 640)});
    return outcome(append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, 16, 10, WINDOW,
                                                                std::span<const RowShardPlacement>(layout)));
  };
  EXPECT_EQ(run({shard(0, 1, 0, 10, 16)}), graph("requested A16 row-shard layout has the wrong shard count"));
  EXPECT_EQ(run({shard(0, 1, 0, 10, 16), shard(0, 0, 10, 9, 16)}),
            graph("requested A16 row-shard layout does not match the reblocked rows"));
  EXPECT_EQ(run({shard(0, 1, 0, 10, 16), shard(0, 0, 10, 10, 16)}), "ok");
  EXPECT_EQ(run({shard(0, 1, 0, 10, 16), shard(0, 5, 10, 10, 16)}),
            memory("no requested tile can hold a 320-byte A16 row shard for rows 10..20"));
}

// Every public entry on one small matrix: a 13 x 64 C16 block, or a 20 x 16 A16 shard, on tile 1.
struct Entry {
  const char* name;
  std::uint64_t fresh_ids;  // tensor IDs the call takes: per shard one, and two per fragment
  // Each entry places its one piece on the given tile and writes into the given arenas, so the
  // shared tests below can vary both.
  std::function<Result<std::vector<RowShardPlacement>>(Schedule&, std::span<const MemoryArena>, std::uint16_t)> run;
};

std::vector<Entry> entries() {
  // The C16 block and the core's C16 piece make one shard from one fragment: 1 + 2 = 3 fresh IDs.
  // The 20-row shards become two 10-row shards of one fragment each: 2 + 2 * 2 = 6.
  return {
      {"C16 front end", 3,
       [](Schedule& schedule, std::span<const MemoryArena> arenas, std::uint16_t tile) {
         return append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, std::vector{block(0, tile, 0, 13, 0, 64)},
                                                                  64, 13, arenas);
       }},
      {"A16 front end", 6,
       [](Schedule& schedule, std::span<const MemoryArena> arenas, std::uint16_t tile) {
         return append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, std::vector{shard(0, tile, 0, 20, 16)}, 10,
                                                                  arenas);
       }},
      {"A16 front end on tiles", 6,
       [](Schedule& schedule, std::span<const MemoryArena> arenas, std::uint16_t tile) {
         return append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
             schedule, std::vector{shard(0, tile, 0, 20, 16)}, 10, std::vector<std::uint16_t>{0, 1}, arenas);
       }},
      {"core", 3,
       [](Schedule& schedule, std::span<const MemoryArena> arenas, std::uint16_t tile) {
         const std::vector<ReblockSource> pieces{
             ReblockSource{TensorId{0}, tile, 0xa0000, 0, 13, 0, 64, ReblockSourceLayout::C16}};
         return append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, 64, 13, arenas, std::nullopt);
       }},
  };
}

Schedule holding_tensor_0(std::uint64_t more = 1) {
  // Tensor 0's 1664-byte home on tile 1 holds the 13 x 64 block and also the 640-byte 20 x 16
  // shard. The 32-byte tensor `more` at 0x60000 sets the largest tensor ID in use.
  return schedule_with(2, {home(0, 1, 0xa0000, 1664), home(more, 1, 0x60000, 32)});
}

// `entry` on a schedule of two tiles holding tensor 0 on tile 1 and tensor `more` beyond every arena.
std::function<PlannerCall()> reblocking(const Entry& entry, Schedule schedule, std::vector<MemoryArena> arenas,
                                        std::uint16_t tile = 1) {
  // The closure holds copies of the schedule and arenas, and call_on copies the schedule again.
  // Each run therefore starts from the same state, and that copy is what a refusal is compared
  // against.
  return [=] { return call_on(schedule, [&](Schedule& changed) { return entry.run(changed, arenas, tile); }); };
}

TEST(RowReblock, RejectsArenasInTheExchangeWindowOrBeyondDataMemory) {
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.name);
    std::vector<RuleCase> cases;
    for (const testing::ArenaCase& test : testing::reserved_arena_cases()) {
      // Each reserved-arena case brings its own expected outcome, checked against every entry in
      // turn.
      cases.push_back({test.name, reblocking(entry, holding_tensor_0(), test.arenas), test.expected});
    }
    expect_rule(cases);
  }
}

TEST(RowReblock, RejectsCallerSchedulesAndPiecesBeyondTheTileCount) {
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.name);
    // A sound call first, so each refusal below comes from the one change its case makes. A piece
    // on tile 2 of a two-tile schedule is refused with the tile named.
    std::vector<RuleCase> cases{
        {"sound", reblocking(entry, holding_tensor_0(), WINDOW), Outcome::Lowers},
        {"piece beyond the tiles", reblocking(entry, schedule_with(2, {}), WINDOW, 2), Outcome::GraphError,
         graph("a reblock source on tile 2 is beyond the schedule's 2 tiles")},
    };
    // Each caller fault damages an otherwise sound schedule. Every entry must refuse it as a graph
    // error and leave it unchanged.
    for (const testing::CallerFault& fault : caller_faults()) {
      Schedule faulty = holding_tensor_0();
      fault.apply(faulty);
      cases.push_back({fault.name, reblocking(entry, faulty, WINDOW), Outcome::GraphError});
    }
    expect_rule(cases);
  }
}

// Identifiers near the top used to wrap to 0 and alias tensor 0.
TEST(RowReblock, FreshTensorIdsNeverWrap) {
  // With tensor `more` at top - fresh_ids, exactly fresh_ids identifiers remain above it, the last
  // being top. At top - fresh_ids + 1 the last one would pass the 64-bit maximum, so the call must
  // refuse instead.
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.name);
    expect_rule({
        {"every identifier left", reblocking(entry, holding_tensor_0(top - entry.fresh_ids), WINDOW), Outcome::Lowers},
        {"one identifier short", reblocking(entry, holding_tensor_0(top - entry.fresh_ids + 1), WINDOW),
         Outcome::GraphError, graph("reblock tensor ID overflow")},
    });
  }
}

// A source piece must start on a whole word, which the exchange sends from, and lie in a live home
// (or backed home alias) of its tensor on its tile for every view the reblock reads of it. Each row
// plans a 20 x 16 A16 shard (640 bytes) or a 13 x 64 C16 block (1664 bytes) on tile 1 of 2 into row
// blocks of 10 (13), with tensor 0's storage as given; two phases come before the call.
TEST(RowReblock, SourcePiecesLieOnWholeWordsInsideTheirHomes) {
  using trelm::testing::allocation;
  // An alias of `tensor` over `source`'s home on tile 1: 640 bytes at 0xa0000, live for all
  // phases.
  const auto view_of = [](std::uint64_t tensor, std::uint64_t source, std::uint32_t size = 640) {
    return allocation(tensor, 1, 0xa0000, size, 0, LIVE_FOREVER, AllocationKind::home_alias(TensorId{source}));
  };
  // Two exchange phases come first, so the reblock's pair is phases 2 and 3 and refusals name
  // phases [2, 4).
  const auto a16 = [](std::uint32_t address, std::uint64_t tensor, std::vector<Allocation> storage) {
    return [=] {
      return call_on(schedule_with(2, storage, {Phase::exchange_phase(), Phase::exchange_phase()}),
                     [&](Schedule& schedule) {
                       return append_a16_to_a16_row_shards_reblocked_in_arenas(
                           schedule, std::vector{RowShardPlacement{1, 0, 20, 16, TensorId{tensor}, address}}, 10,
                           WINDOW);
                     });
    };
  };
  const auto c16 = [](std::uint32_t address, std::vector<Allocation> storage) {
    return [=] {
      return call_on(schedule_with(2, storage, {Phase::exchange_phase(), Phase::exchange_phase()}),
                     [&](Schedule& schedule) {
                       return append_c16_to_a16_row_shards_reblocked_in_arenas(
                           schedule, std::vector{BlockPlacement{TensorId{0}, 1, address, 0, 0, 0, 13, 0, 64}}, 64, 13,
                           WINDOW);
                     });
    };
  };
  // The first fragment of the first shard: rows 0..10 of all 16 columns.
  const auto unheld = [](std::uint64_t tensor) {
    // The 320 bytes are 10 rows of 16 columns at 2 bytes.
    return graph(fmt::format(
        "reblock source tensor {} has no live home on tile 1 holding its 320-byte fragment at 0xa0000 over phases "
        "[2, 4)",
        tensor));
  };
  // A home may be larger than the shard, and the shard may start inside it on a whole word:
  // 0xa0004 in a 644-byte home is accepted, 0xa0002 is refused. A 608-byte home holds the first
  // fragment but not the second, which starts 320 bytes in, at 0xa0140, and ends at 640. A home
  // live only until phase 3 misses [2, 4). An alias counts only while its source home is live and
  // covers it, and the alias cycle of 7 and 8 is refused.
  expect_rule({
      {"home exactly the shard", a16(0xa0000, 0, {home(0, 1, 0xa0000, 640)}), Outcome::Lowers},
      {"shard on a whole word inside its home", a16(0xa0004, 0, {home(0, 1, 0xa0000, 644)}), Outcome::Lowers},
      {"shard on a half word", a16(0xa0002, 0, {home(0, 1, 0xa0000, 644)}), Outcome::GraphError,
       graph("reblock source tensor 0 on tile 1 starts at 0xa0002, not on a whole word")},
      {"no home", a16(0xa0000, 0, {}), Outcome::GraphError, unheld(0)},
      {"home on another tile", a16(0xa0000, 0, {home(0, 0, 0xa0000, 640)}), Outcome::GraphError, unheld(0)},
      {"shard one panel row taller than its home", a16(0xa0000, 0, {home(0, 1, 0xa0000, 608)}), Outcome::GraphError,
       graph("reblock source tensor 0 has no live home on tile 1 holding its 320-byte fragment at 0xa0140 over "
             "phases [2, 4)")},
      {"home ends before the views", a16(0xa0000, 0, {home(0, 1, 0xa0000, 640, 0, 3)}), Outcome::GraphError,
       unheld(0)},
      {"home alias holding the shard", a16(0xa0000, 7, {home(0, 1, 0xa0000, 640), view_of(7, 0)}), Outcome::Lowers},
      {"home alias whose source home has ended", a16(0xa0000, 7, {home(0, 1, 0xa0000, 640, 0, 1), view_of(7, 0)}),
       Outcome::GraphError, unheld(7)},
      {"home alias outside its source", a16(0xa0000, 7, {home(0, 1, 0xa0000, 320), view_of(7, 0)}),
       Outcome::GraphError, unheld(7)},
      {"home alias in a cycle of aliases", a16(0xa0000, 7, {view_of(7, 8), view_of(8, 7)}), Outcome::GraphError,
       unheld(7)},
      {"C16 block in its home", c16(0xa0000, {home(0, 1, 0xa0000, 1664)}), Outcome::Lowers},
      {"C16 block without a home", c16(0xa0000, {}), Outcome::GraphError,
       graph("reblock source tensor 0 has no live home on tile 1 holding its 1664-byte fragment at 0xa0000 over "
             "phases [2, 4)")},
      {"C16 block on a half word", c16(0xa0002, {home(0, 1, 0xa0000, 1668)}), Outcome::GraphError,
       graph("reblock source tensor 0 on tile 1 starts at 0xa0002, not on a whole word")},
  });
}

// Every check comes before the first change: a refusal found at a later shard or in a later phase
// pair used to leave the destination shards' homes and the earlier pairs behind.
TEST(RowReblock, ARefusalLeavesTheScheduleAsItWas) {
  // Each helper returns a closure over copies of its inputs, so the schedule compared after a
  // refusal is the one the call started from.
  const auto a16 = [](Schedule schedule, std::vector<RowShardPlacement> source, std::uint16_t row_block) {
    return [=] {
      return call_on(schedule, [&](Schedule& changed) {
        return append_a16_to_a16_row_shards_reblocked_in_arenas(changed, source, row_block, WINDOW);
      });
    };
  };
  const auto c16 = [](Schedule schedule, std::vector<BlockPlacement> source, std::uint16_t columns,
                      std::uint16_t row_block, std::vector<MemoryArena> arenas) {
    return [=] {
      return call_on(schedule, [&](Schedule& changed) {
        return append_c16_to_a16_row_shards_reblocked_in_arenas(changed, source, columns, row_block, arenas);
      });
    };
  };
  // Two 40 x 1024 shards into four of 20 rows over three phase pairs.
  const std::vector<RowShardPlacement> tall{shard(0, 0, 0, 40, 1024), shard(1, 1, 40, 40, 1024)};
  // Ends tensor 1's home at phase 4. Its fragment in the third pair, phases [4, 6), then has no
  // live home, while the first two pairs stay valid.
  const auto ending_tensor_1_at = [&](std::uint64_t live_until) {
    Schedule schedule = holding(8, tall);
    schedule.allocations.set_live_until({1}, live_until);
    return schedule;
  };
  const std::vector<RowShardPlacement> gap{shard(0, 0, 0, 10, 16), shard(1, 1, 12, 8, 16)};
  const std::vector<RowShardPlacement> forty_rows{shard(0, 0, 0, 40, 16)};
  const std::vector<BlockPlacement> tall_block{block(0, 0, 0, 1024, 0, 64)};
  // A block read in place, then one too large to send.
  const std::vector<BlockPlacement> wide_blocks{block(0, 0, 0, 130, 0, 64), block(1, 1, 0, 130, 64, 64)};
  // Each refusal is found late: in the third pair, at the second shard, at the last shard, or
  // after a fragment that fits. An unchanged schedule shows no earlier pair or destination home
  // was kept.
  expect_rule({
      {"three pairs", a16(holding(8, tall), tall, 20), Outcome::Lowers},
      {"a fragment of the third pair outside its ended home", a16(ending_tensor_1_at(4), tall, 20),
       Outcome::GraphError,
       graph("reblock source tensor 1 has no live home on tile 1 holding its 14720-byte fragment at 0xaf000 over "
             "phases [4, 6)")},
      {"a gap in the second shard", a16(holding(3, gap), gap, 10), Outcome::GraphError,
       graph("C16 row shard 10..20 has incomplete source coverage")},
      {"no tile left for the last shard", a16(holding(3, forty_rows), forty_rows, 10), Outcome::MemoryError,
       memory("no requested tile can hold a 320-byte A16 row shard for rows 30..40")},
      {"a command beyond the kernel's rows", c16(holding(1, tall_block), tall_block, 64, 1024,
                                                 {MemoryArena::low(0xa0000, 0xe8000)}),
       Outcome::GraphError, graph("row reblocking supports per-shard dimensions and offsets below 1024")},
      {"a fragment beyond one transfer after one that fits",
       c16(holding(3, wide_blocks), wide_blocks, 128, 130, WINDOW),
       Outcome::MemoryError, memory("row-shard fragment requires 16640 exchange bytes")},
  });
}

// Tile 0 holds one 200 x 64 shard that is reblocked into 200 one-row shards, one per tile: every
// shard but tile 0's fetches two fragments from tile 0. One exchange phase of all of them does not
// encode; the reblock spreads them over phase pairs that do, a fragment the phase does not take
// waiting for the next pair.
TEST(RowReblock, SpreadsFragmentsOverPhasePairsWhereOneExchangePhaseWouldNotEncode) {
  const std::vector<RowShardPlacement> source{shard(0, 0, 0, 200, 64)};
  // All 199 other tiles take two fragments from tile 0, 398 transfers in all, spread as 141, 141
  // and 116 over three pairs. Putting every transfer in one exchange phase fails to encode.
  Schedule schedule = holding(200, source);
  const auto result = append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 1, WINDOW);
  ASSERT_EQ(outcome(result), "ok");
  ASSERT_EQ(result->size(), 200U);
  std::map<std::uint16_t, std::size_t> per_destination;
  std::vector<std::size_t> per_pair;
  // Exchange phases sit at even indices, so stepping by 2 visits each pair's transfers.
  for (std::size_t phase = 0; phase < schedule.phases.size(); phase += 2) {
    for (const Transfer& transfer : transfers_of(schedule, phase)) {
      EXPECT_EQ(transfer.source_tile, 0U);
      per_destination[transfer.destination_tile] += 1;
    }
    per_pair.push_back(transfers_of(schedule, phase).size());
  }
  EXPECT_EQ(per_destination.size(), 199U);
  for (const auto& [tile, count] : per_destination) {
    EXPECT_EQ(count, 2U) << "tile " << tile;
  }
  EXPECT_EQ(per_pair, (std::vector<std::size_t>{141, 141, 116}));
  EXPECT_TRUE(testing::validates_and_lowers(schedule));
  EXPECT_TRUE(testing::fails_to_encode(testing::in_one_pass(schedule, 0)));
}

TEST(ReblockCommandPlan, MergesOnlyStagedWholePanelsThatContinueEachOther) {
  // Two C16 plans on tile 1 for one shard. The next continues the first in output and staging
  // (1664 bytes on) and in columns (64 on), which try_append needs to merge them.
  const ReblockCommandPlan first{1, TensorId{5}, 0xb0000, TensorId{8}, 0x50000, 13, 13, 0, 13, 4, 13, 0, 64,
                                 ReblockSourceLayout::C16, 1};
  ReblockCommandPlan next = first;
  next.output_address = 0xb0000 + 1664;
  next.input = TensorId{9};
  next.staging_address = 0x50000 + 1664;
  next.column_start = 64;

  // A merge keeps the first plan's input and staging and adds up the rest: 4 + 4 panels, 64 + 64
  // columns, 1 + 1 fragments.
  ReblockCommandPlan merged = first;
  ASSERT_TRUE(merged.try_append(next));
  EXPECT_EQ(merged.panel_count, 8U);
  EXPECT_EQ(merged.columns, 128U);
  EXPECT_EQ(merged.fragments, 2U);
  EXPECT_EQ(merged.input, TensorId{8});

  struct Case {
    const char* name;
    void (*change)(ReblockCommandPlan&);
  };
  // Each change breaks one merge condition. The cases are: read in place with no staging address,
  // another tile or destination, fewer copied rows, another layout, a gap in staging, output or
  // columns, or a panel count that passes 16 bits once 4 are added.
  const std::vector<Case> cases{
      {"read in place", [](ReblockCommandPlan& plan) { plan.staging_address.reset(); }},
      {"other tile", [](ReblockCommandPlan& plan) { plan.tile = 2; }},
      {"other shard", [](ReblockCommandPlan& plan) { plan.destination_tensor = TensorId{6}; }},
      {"part of the rows", [](ReblockCommandPlan& plan) { plan.copy_rows = 12; }},
      {"other layout", [](ReblockCommandPlan& plan) { plan.layout = ReblockSourceLayout::A16; }},
      {"staging gap", [](ReblockCommandPlan& plan) { *plan.staging_address += 32; }},
      {"output gap", [](ReblockCommandPlan& plan) { plan.output_address += 32; }},
      {"column gap", [](ReblockCommandPlan& plan) { plan.column_start = 80; }},
      {"panel count beyond 16 bits", [](ReblockCommandPlan& plan) { plan.panel_count = UINT16_MAX; }},
  };
  for (const Case& test : cases) {
    ReblockCommandPlan changed = next;
    test.change(changed);
    // A refused append must leave the receiving plan exactly as it was, not partly merged.
    ReblockCommandPlan unchanged = first;
    EXPECT_FALSE(unchanged.try_append(changed)) << test.name;
    EXPECT_EQ(unchanged, first) << test.name;
  }
}

}  // namespace
}  // namespace trelm::rowwise
