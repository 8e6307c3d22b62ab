// The compile driver, its options and transfer validation, and the first-fit
// memory planner with its lifetime and alignment helpers.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/first_fit.h"
#include "compiler/core/transfer_validation.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "exchange/topology.h"
#include "support/checked_arithmetic.h"
#include "support/debug_format.h"
#include "support/defect.h"
#include "support/events.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

using testing::error_text;
using testing::RecordingEventSink;
using testing::U32_MAX;

// An input of `shape` feeding one GeLU, the graph's output.
Graph single_op_graph(std::vector<std::uint64_t> shape) {
  // The input is created first, so x is tensor 0 and the GeLU output is tensor 1, which is how the
  // planning tests below index graph.tensors and name TensorId{0} and TensorId{1}.
  Graph graph;
  const TensorId x = graph.input("x", std::move(shape));
  graph.mark_output(*graph.gelu("y", x));
  return graph;
}

// An input reshaped to another shape, the graph's output.
Graph reshape_graph(std::vector<std::uint64_t> input_shape, std::vector<std::uint64_t> output_shape) {
  Graph graph;
  const TensorId x = graph.input("x", std::move(input_shape));
  // The target shape is given twice: once inside the reshape kind and once as the op's output
  // shape. Callers pass the same vector for both.
  graph.mark_output(*graph.op("r", OpKind::reshape(output_shape), {x}, output_shape));
  return graph;
}

TEST(CompilerOptions, DefaultsUseTheExchangeWindowAndSkipTheInterleavedRegion) {
  const CompilerOptions options;
  // 64 tiles is the default; the cases below change one field at a time from these defaults.
  EXPECT_EQ(options.tile_count, 64);
  EXPECT_EQ(options.exchange_base, 0x50000u);
  EXPECT_EQ(options.exchange_limit, 0x58000u);
  // The exchange window 0x50000..0x58000 is followed by a High arena up to 0x80000. The Low arena
  // starts at 0x88000, so the 0x8000 bytes from 0x80000 are left out of both arenas.
  EXPECT_EQ(options.data_arenas, (std::vector<MemoryArena>{{0x58000, 0x80000, MemoryPlacement::High},
                                                           {0x88000, 0xE0000, MemoryPlacement::Low}}));
  // with_placement changes only the placement. A low arena turned High therefore equals the high
  // arena with the same bounds.
  EXPECT_EQ(MemoryArena::low(1, 2).with_placement(MemoryPlacement::High), MemoryArena::high(1, 2));
}

TEST(CompilerOptions, OnlyValidOptionsCompile) {
  struct Case {
    std::string label;
    std::function<void(CompilerOptions&)> change;
    bool valid;
  };
  // Taken together, the cases bound the options. The exchange range must lie inside
  // 0x50000..0x58000 and be non-empty. There must be at least one arena, each non-empty. Arenas
  // must be in ascending order, must not overlap and must stay outside the exchange range. An
  // arena may end at 0xE8000 but not at 0xE8010, even though the default arena stops at 0xE0000.
  const Case cases[] = {
      {"defaults", [](CompilerOptions&) {}, true},
      {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }, false},
      {"exchange base below the window", [](CompilerOptions& o) { o.exchange_base = 0x50000 - 16; }, false},
      {"exchange limit above the window", [](CompilerOptions& o) { o.exchange_limit = 0x58000 + 16; }, false},
      {"empty exchange range", [](CompilerOptions& o) { o.exchange_base = o.exchange_limit; }, false},
      {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }, false},
      {"empty arena", [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x60000, 0x60000)}; }, false},
      {"higher arena first",
       [](CompilerOptions& o) {
         // Both arenas are valid on their own. Only their order, highest first, is at fault.
         o.data_arenas = {MemoryArena::low(0x88000, 0xE0000), MemoryArena::low(0x58000, 0x80000)};
       },
       false},
      {"overlapping arenas",
       [](CompilerOptions& o) {
         // The second arena starts at 0x68000, inside the first one's 0x60000..0x70000.
         o.data_arenas = {MemoryArena::low(0x60000, 0x70000), MemoryArena::low(0x68000, 0x80000)};
       },
       false},
      {"arena inside the exchange range",
       [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x57000, 0x80000)}; }, false},
      {"arena past data memory",
       [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x88000, 0xE8010)}; }, false},
      {"arena up to the end of data memory",
       [](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x88000, 0xE8000)}; }, true},
      {"touching arenas",
       [](CompilerOptions& o) {
         // One limit equals the next base. Half-open ranges make this legal, and the two arenas
         // may differ in placement.
         o.data_arenas = {MemoryArena::high(0x58000, 0x60000), MemoryArena::low(0x60000, 0x70000)};
       },
       true},
  };
  // Four elements make a valid graph, so any rejection here comes from the options alone.
  const Graph graph = single_op_graph({4});
  for (const Case& c : cases) {
    CompilerOptions options;
    // Every case starts from fresh defaults, so no change leaks into the next case.
    c.change(options);
    const Result<Schedule> schedule = compile(graph, options);
    if (c.valid) {
      EXPECT_TRUE(schedule.has_value()) << c.label << ": " << error_text(schedule.error());
    } else {
      ASSERT_FALSE(schedule.has_value()) << c.label;
      // Every option fault gives the same Graph error text. A failing case is told apart only by
      // its label.
      EXPECT_EQ(schedule.error(), CompileError(CompileError::Graph{"invalid compiler options"})) << c.label;
    }
  }
}

TEST(Compile, GraphErrorsComeBeforeOptionErrors) {
  CompilerOptions options;
  options.tile_count = 0;
  // An empty graph with zero tiles is faulty twice over. Only the graph's fault is reported, so
  // the graph is checked before the options.
  const Result<Schedule> schedule = compile(Graph{}, options);
  ASSERT_FALSE(schedule.has_value());
  EXPECT_EQ(error_text(schedule.error()), "invalid graph: graph has no outputs");
}

TEST(ValidateTransfers, Cases) {
  // Builds a transfer from source tile, destination tile, raw tensor id and byte count. The
  // staging address defaults to none, meaning the transfer has no staging region.
  const auto to = [](std::uint16_t source, std::uint16_t destination, std::uint64_t tensor, std::uint32_t bytes,
                     StagingAddress staging = std::nullopt) {
    return Transfer{source, destination, TensorId{tensor}, bytes, staging};
  };
  struct Case {
    std::string label;
    std::vector<Transfer> transfers;
    // With no error the list must pass. Otherwise the error kind and its text must both match.
    std::optional<CompileError> error;
  };
  // The Graph and Memory helpers let one table mix both error kinds.
  const auto graph = [](const char* text) { return CompileError(CompileError::Graph{text}); };
  const auto memory = [](const char* text) { return CompileError(CompileError::Memory{text}); };
  // Worked staging checks: 0x50002 is not a multiple of 4. 0xFFFFFFFC plus 8 bytes ends at
  // 0x100000004, which needs more than 32 bits and gives a Memory error. 0xFFFFFFF8 plus 4 ends at
  // 0xFFFFFFFC and passes. Sending tensor 7 to tile 2 from two sources is a duplicate, while
  // sending it to two tiles is not.
  const Case cases[] = {
      {"no transfers", {}, std::nullopt},
      {"to its own tile", {to(1, 1, 0, 16)}, graph("invalid exchange transfer")},
      {"zero bytes", {to(0, 1, 0, 0)}, graph("invalid exchange transfer")},
      {"staging 2 bytes past the window base",
       {to(0, 1, 0, 16, 0x50002)},
       graph("exchange staging address is not word aligned")},
      {"staging end past 32 bits", {to(0, 1, 0, 8, 0xFFFFFFFC)}, memory("exchange staging address overflow")},
      {"staging ending just below 32 bits", {to(0, 1, 0, 4, 0xFFFFFFF8)}, std::nullopt},
      {"one tensor sent twice to one tile",
       {to(0, 2, 7, 16), to(1, 2, 7, 16)},
       graph("multiple sends target one tensor region in an epoch")},
      {"one tensor sent to two tiles", {to(0, 1, 7, 16), to(0, 2, 7, 16)}, std::nullopt},
      {"staging ranges overlapping on one tile",
       {to(0, 1, 0, 256, 0x50000), to(0, 1, 1, 256, 0x500F0)},
       memory("direct exchange staging regions overlap on one tile")},
      {"staging range inside a larger one",
       {to(0, 1, 0, 1024, 0x50000), to(0, 1, 1, 16, 0x50100), to(0, 1, 2, 16, 0x50400)},
       memory("direct exchange staging regions overlap on one tile")},
      {"touching staging ranges", {to(0, 1, 0, 256, 0x50000), to(0, 1, 1, 256, 0x50100)}, std::nullopt},
      // Neighbours in list order lie on different tiles; only ranges ordered by tile and address meet.
      {"overlapping staging ranges out of address order, interleaved with another tile",
       {to(0, 1, 0, 256, 0x50080), to(0, 2, 1, 256, 0x50000), to(0, 1, 2, 256, 0x50000)},
       memory("direct exchange staging regions overlap on one tile")},
      {"one staging range on two tiles", {to(0, 1, 0, 256, 0x50000), to(0, 2, 0, 256, 0x50000)}, std::nullopt},
      // Every transfer passes its own checks before the list is checked as a whole, in list order.
      {"transfer faults before list faults",
       {to(0, 1, 0, 256, 0x50000), to(0, 1, 1, 256, 0x50010), to(2, 2, 3, 16)},
       graph("invalid exchange transfer")},
      {"an earlier transfer's fault first", {to(0, 2, 7, 16), to(2, 2, 7, 16)}, graph("invalid exchange transfer")},
  };
  // Staging ranges are half-open. 0x50000 plus 256 ends at 0x50100, so a range starting there
  // touches without overlapping, while one starting at 0x500F0 overlaps. In the "transfer faults
  // first" case the first two ranges overlap, but the third transfer's source equals its
  // destination, and that per-transfer fault is the one reported.
  for (const Case& c : cases) {
    const Result<void> result = validate_transfers(c.transfers);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << error_text(result.error());
    }
  }
}

TEST(Layouts, SpreadOneTilePerStartedKibibyte) {
  struct Case {
    std::vector<std::uint64_t> shape;
    TensorKind kind;
    std::uint16_t tile_count;
    // The tile count is the number of started kibibytes, capped by tile_count. For example, 700
    // elements are 2800 bytes, which gives 3 tiles. 16777220 elements are 67108880 bytes, which
    // would give 65537 tiles but is capped at 65535.
    std::size_t tiles;
    Sharding sharding;
    // Bytes held by each tile, rounded up. 2800 bytes over 3 tiles give 934. 67108880 bytes over
    // 65535 tiles give 1025, because 65535 × 1024 falls 1040 bytes short.
    std::uint64_t local_bytes;
  };
  // The {25} case holding 100 bytes shows 4 bytes per element. In these cases, rank-1 tensors are
  // Replicated and rank-3 tensors are Heads. The 2-D input of 1 MiB is split by Rows, using all 64
  // tiles at 16384 bytes each, while the 2-D weight is split by Columns.
  const Case cases[] = {
      {{1024}, TensorKind::Input, 64, 4, Sharding::Replicated, 1024},
      {{25}, TensorKind::Input, 64, 1, Sharding::Replicated, 100},
      {{700}, TensorKind::Input, 64, 3, Sharding::Replicated, 934},
      {{512, 512}, TensorKind::Input, 64, 64, Sharding::Rows, 16384},
      {{16777220}, TensorKind::Input, 65535, 65535, Sharding::Replicated, 1025},
      {{4, 4}, TensorKind::Weight, 64, 1, Sharding::Columns, 64},
      {{4}, TensorKind::Weight, 64, 1, Sharding::Replicated, 16},
      {{2, 2, 2}, TensorKind::Weight, 64, 1, Sharding::Heads, 32},
      {{2, 2, 2}, TensorKind::Intermediate, 64, 1, Sharding::Heads, 32},
  };
  for (const Case& c : cases) {
    Graph graph;
    const TensorId id = graph.tensor("t", c.shape, c.kind);
    // The layout depends only on the tensor record and the tile count, not on the rest of the
    // graph.
    const Layout layout = choose_layout(graph.tensors[0], c.tile_count);
    EXPECT_EQ(layout.tensor, id);
    ASSERT_EQ(layout.tiles.size(), c.tiles) << fmt::format("{}", debug(c.shape));
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
      // The tiles form a run starting at tile 0, with no gaps.
      EXPECT_EQ(layout.tiles[i], i);
    }
    EXPECT_EQ(layout.sharding, c.sharding) << fmt::format("{}", debug(c.shape));
    EXPECT_EQ(layout.alignment, 16u);
    EXPECT_EQ(local_bytes(graph.tensors[0], layout), c.local_bytes) << fmt::format("{}", debug(c.shape));
  }
}

TEST(Compile, InputOnFewerTilesIsSentToTheOutputsOtherTiles) {
  // The input has 512 elements, 2048 bytes, on tiles 0 and 1. The output has 4096 bytes on tiles 0
  // to 3. Tiles 2 and 3 lack input bytes, so tile 0 sends 1024 bytes to tile 2 and tile 1 sends
  // 1024 bytes to tile 3.
  const Schedule schedule = *compile(reshape_graph({512}, {1024}), CompilerOptions{});
  // The exchange phase must come before the compute phase that reads its data.
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto* exchange = schedule.phases[0].as_exchange();
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->transfers,
            (std::vector<Transfer>{{0, 2, TensorId{0}, 1024, std::nullopt}, {1, 3, TensorId{0}, 1024, std::nullopt}}));
  const auto* compute = schedule.phases[1].as_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->op, OpId{0});
  ASSERT_EQ(compute->commands.size(), 4u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const KernelCommand& command = *compute->commands[tile];
    // Tiles 0 to 2 get the "body" variant, and only the last tile gets "tail".
    const SpecializationKey expected_key{"reshape", {1024}, 6, tile == 3 ? "tail" : "body", 16, KernelAbi::generic()};
    EXPECT_EQ(command.tile, tile);
    EXPECT_EQ(command.output, TensorId{1});
    EXPECT_EQ(command.inputs, std::vector<TensorId>{TensorId{0}});
    EXPECT_TRUE(command.arguments.empty());
    EXPECT_TRUE(command.metadata.empty());
    EXPECT_EQ(*command.specialization, expected_key);
  }
}

TEST(Compile, InputsAlreadyOnTheOutputsTilesMoveNothing) {
  struct Case {
    std::string label;
    Graph graph;
  };
  // A {1024} input already covers the two tiles of a {512} output. A 16×16 input and a 256-element
  // output both fit one tile, so only the sharding differs.
  const Case cases[] = {
      {"input on more tiles", reshape_graph({1024}, {512})},
      {"same tiles, other sharding", reshape_graph({16, 16}, {256})},
  };
  for (const Case& c : cases) {
    const Schedule schedule = *compile(c.graph, CompilerOptions{});
    // No exchange phase is produced, only the compute phase.
    ASSERT_EQ(schedule.phases.size(), 1u) << c.label;
    EXPECT_TRUE(schedule.phases[0].is_compute()) << c.label;
    EXPECT_EQ(schedule.layouts.size(), 2u) << c.label;
  }
}

TEST(Compile, OneInputListedTwiceCannotMoveTwiceInOnePhase) {
  Graph graph;
  const TensorId x = graph.input("x", {4});
  // x holds 16 bytes on tile 0, while the 4096-byte output spans four tiles. Because x is listed
  // twice, each of tiles 1 to 3 would receive it twice in one exchange phase.
  graph.mark_output(*graph.op("twice", OpKind::add(), {x, x}, {1024}));
  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_FALSE(schedule.has_value());
  // The rejection is validate_transfers' duplicate-send error, passed out of compile unchanged.
  EXPECT_EQ(schedule.error(), CompileError(CompileError::Graph{"multiple sends target one tensor region in an epoch"}));
}

TEST(Compile, CommandsNameTheirKernel) {
  struct Case {
    std::uint64_t elements;
    std::uint8_t workers;
  };
  // 95 and 96 elements (380 and 384 bytes) both fit one tile, which is also the last tile and so
  // gets "tail". They differ only in the worker field, 1 against 6.
  for (const Case c : {Case{95, 1}, Case{96, 6}}) {
    const Schedule schedule = *compile(single_op_graph({c.elements}), CompilerOptions{});
    const auto* compute = schedule.phases.back().as_compute();
    ASSERT_NE(compute, nullptr);
    ASSERT_EQ(compute->commands.size(), 1u);
    const SpecializationKey expected{"gelu", {c.elements}, c.workers, "tail", 16, KernelAbi::generic()};
    EXPECT_EQ(*compute->commands[0]->specialization, expected);
  }
  // The table covers each kind in the list. The arguments given to the kinds do not change the
  // name.
  const std::pair<OpKind, std::string_view> names[] = {
      {OpKind::matmul(), "matmul"},
      {OpKind::add(), "add"},
      {OpKind::mul(), "mul"},
      {OpKind::reshape({1}), "reshape"},
      {OpKind::transpose({0}), "transpose"},
      {OpKind::layer_norm(1.0F), "layer_norm"},
      {OpKind::softmax(0), "softmax"},
      {OpKind::gelu(), "gelu"},
  };
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(operation_name(kind), name);
  }
}

// Compiling shares one value per distinct key, across commands and across operations.
TEST(Compile, EqualSpecialisationKeysAreOneValue) {
  const Schedule schedule = *compile(*encoder_graph(EncoderConfig{}), CompilerOptions{});
  std::vector<SharedSpecializationKey> distinct;
  std::size_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = phase.as_compute();
    // Phases that are not compute phases iterate an empty vector, so every command in the schedule
    // is visited exactly once.
    for (const SharedKernelCommand& command : compute ? compute->commands : std::vector<SharedKernelCommand>{}) {
      ++commands;
      // Keys are searched by value, so a key equal to one seen earlier is found whatever object
      // holds it.
      const auto same = std::ranges::find_if(distinct, [&](const SharedSpecializationKey& key) {
        return *key == *command->specialization;
      });
      if (same == distinct.end()) {
        distinct.push_back(command->specialization);
      } else {
        // Equal keys must also be the same shared object, not merely equal copies.
        EXPECT_EQ(same->get(), command->specialization.get()) << fmt::format("{:?}", **same);
      }
    }
  }
  // At least one key is shared by several commands. Otherwise the sharing would go unchecked.
  EXPECT_LT(distinct.size(), commands);
}

TEST(Compile, ReportsItsStartBeforeAnyCheckAndItsOutcome) {
  const RecordingEventSink sink;
  CompilerOptions options;
  options.tile_count = 0;
  // This compile fails, but it still emits its start event, so 4 events arrive: 1 from this
  // compile and 3 from the next.
  const Result<Schedule> rejected = compile(Graph{}, options);
  const Result<Schedule> compiled = compile(single_op_graph({4}), CompilerOptions{});
  ASSERT_FALSE(rejected.has_value());
  ASSERT_TRUE(compiled.has_value());

  const auto u = [](std::uint64_t value) { return EventValue{value}; };
  const std::vector<RecordingEventSink::Recorded> events = sink.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "compiling graph");
  EXPECT_EQ(events[0].target, "trelm_compiler");
  EXPECT_EQ(events[0].level, EventLevel::Info);
  // The counts come from the rejected empty graph, and tiles 0 comes from its options. This shows
  // the start event is emitted before either check.
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"operations", u(0)}, {"tensors", u(0)}, {"tiles", u(0)}}));
  EXPECT_EQ(events[1].fields, (std::vector<EventField>{{"operations", u(1)}, {"tensors", u(2)}, {"tiles", u(64)}}));
  // Two homes of 16 bytes at the data base, above the 0x8000-byte exchange window.
  EXPECT_EQ(events[2].message, "planned tile SRAM");
  EXPECT_EQ(events[2].level, EventLevel::Debug);
  // The peak is measured from 0x50000, the lower of the exchange base and the first arena base.
  // Each home holds 16 bytes and starts at 0x58000, so the highest end is 0x58020 and the peak is
  // 0x8020.
  EXPECT_EQ(events[2].fields, (std::vector<EventField>{{"peak_bytes", u(0x8020)}}));
  EXPECT_EQ(events[3].message, "graph compilation completed");
  EXPECT_EQ(events[3].level, EventLevel::Info);
  EXPECT_EQ(events[3].fields,
            (std::vector<EventField>{{"phases", u(1)}, {"allocations", u(2)}, {"peak_bytes", u(0x8020)}}));
  // Only tile 0 holds an allocation, so it is the only key in the map.
  EXPECT_EQ(compiled->peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x8020}}));
}

TEST(Compile, TheEncoderCompilesDeterministicallyWithinTileMemory) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  const Result<Schedule> first = compile(graph, CompilerOptions{});
  const Result<Schedule> second = compile(graph, CompilerOptions{});
  ASSERT_TRUE(first.has_value()) << error_text(first.error());
  ASSERT_TRUE(second.has_value());
  // Two compiles of one graph must give equal schedules, including their addresses and their
  // shared keys' values.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(graph.ops.size(), 15u);
  // Every operation gets at least one phase, so exchange phases only add to the count.
  EXPECT_GE(first->phases.size(), graph.ops.size());
  for (const auto& [tile, peak] : first->peak_sram) {
    // Each tile's peak must stay under this bound.
    EXPECT_LT(peak, 0x8E000u) << "tile " << tile;
  }
  // The encoder needs at least one exchange landing buffer, so staging allocations are exercised.
  EXPECT_TRUE(std::ranges::any_of(first->allocations, [](const Allocation& a) { return a.kind.staging() != nullptr; }));
}

// x[rows, inner] · w[inner, columns], the graph's output.
Graph matmul_graph(std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
  Graph graph;
  const TensorId x = graph.input("x", {rows, inner});
  const TensorId w = graph.weight("w", {inner, columns});
  graph.mark_output(*graph.matmul("y", x, w));
  return graph;
}

// Odd element counts split over tiles still move whole 4-byte words, so the compiled schedule lowers.
TEST(Compile, OddSharesValidateAndLower) {
  struct Case {
    std::uint64_t rows;
    std::uint64_t inner;
    std::uint64_t columns;
    std::uint16_t tile_count;
  };
  // Inner sizes of 1, 3, 257 and 1023 give odd per-tile element counts, both on 1 tile and on 1472
  // tiles.
  const Case cases[] = {
      {1, 1, 33, 1},       {1, 3, 33, 1},       {1, 257, 33, 1},     {1, 1023, 33, 1},
      {1, 1, 1024, 1472},  {1, 3, 1024, 1472},  {1, 257, 1024, 1472}, {1, 1023, 1024, 1472},
      {3, 257, 1023, 1472},
  };
  const exchange::Topology topology = exchange::Topology::k840();
  for (const Case& c : cases) {
    const std::string label = fmt::format("x[{},{}] w[{},{}] on {} tiles", c.rows, c.inner, c.inner, c.columns,
                                          c.tile_count);
    CompilerOptions options;
    options.tile_count = c.tile_count;
    const Result<Schedule> schedule = compile(matmul_graph(c.rows, c.inner, c.columns), options);
    // All three stages must succeed in order: compile, then allocation validation, then lowering
    // to tile programs for the k840 topology.
    ASSERT_TRUE(schedule.has_value()) << label << ": " << error_text(schedule.error());
    const Result<void> valid = validate_allocations(*schedule);
    EXPECT_TRUE(valid.has_value()) << label << ": " << error_text(valid.error());
    const auto programs = lower_tile_programs(*schedule, topology);
    EXPECT_TRUE(programs.has_value()) << label << ": " << error_text(programs.error());
  }
}

TEST(Compile, PeakSramIsTheHighestEndOnEachTile) {
  const CompilerOptions options;
  const Schedule schedule = *compile(*encoder_graph(EncoderConfig{}), options);
  // This is the same base as in the event test above. With the defaults it is the exchange base,
  // 0x50000.
  const std::uint32_t base = std::min(options.exchange_base, options.data_arenas.front().base);
  std::map<std::uint16_t, std::uint32_t> highest_end;
  std::map<std::uint16_t, std::uint32_t> last_end;
  for (const Allocation& a : schedule.allocations) {
    // Ends are summed in 32 bits. Allocations already fit 32 bits, since allocate_region rejects
    // any end past it.
    highest_end[a.tile] = std::max(highest_end[a.tile], a.address + a.size);
    // The end of the allocation created last on the tile, which is not necessarily the highest
    // one.
    last_end[a.tile] = a.address + a.size;
  }
  std::map<std::uint16_t, std::uint32_t> expected;
  for (const auto& [tile, end] : highest_end) {
    expected[tile] = end - base;
  }
  EXPECT_EQ(schedule.peak_sram, expected);
  // The landing buffers, placed last, lie below the homes: the last allocation does not hold the peak.
  EXPECT_TRUE(std::ranges::any_of(last_end, [&](const auto& tile_end) {
    return tile_end.second < highest_end[tile_end.first];
  }));
}

TEST(PlanMemory, HomesThenLandingBuffersWithTheirLifetimes) {
  const Graph graph = single_op_graph({25});
  const std::vector<Layout> layouts = {choose_layout(graph.tensors[0], 64), choose_layout(graph.tensors[1], 64)};
  // 25 elements are 100 bytes, all on tile 0. Tile 1 needs a landing buffer for them.
  const Transfer to_tile_1{0, 1, TensorId{0}, 100, std::nullopt};
  // The repeated transfer shares the first one's landing buffer.
  const std::vector<Phase> phases = {Phase::exchange_phase({to_tile_1, to_tile_1}), Phase::compute_phase(OpId{0})};
  const std::vector<Allocation> allocations = *plan_memory(graph, layouts, phases, CompilerOptions{});
  // 100 bytes round up to 112 at 16-byte alignment, so y's home follows x's at 0x58000 plus 0x70.
  // The homes live until phase 2, the phase count. y starts at phase 1, where it is produced. The
  // staging buffer on tile 1 uses the exchange window and lives only through phase 0.
  EXPECT_EQ(allocations, (std::vector<Allocation>{
                             {TensorId{0}, 0, 0x58000, 112, 0, 2, AllocationKind::home()},
                             {TensorId{1}, 0, 0x58070, 112, 1, 2, AllocationKind::home()},
                             {TensorId{0}, 1, 0x50000, 112, 0, 1, AllocationKind::exchange_staging(0)},
                         }));
  // Tile 0's highest end is 0x580E0, minus 0x50000 gives 0x80E0. Tile 1's staging buffer ends at
  // 0x50070, giving 0x70.
  EXPECT_EQ(peak_sram_by_tile(allocations, CompilerOptions{}),
            (std::map<std::uint16_t, std::uint32_t>{{0, 0x80E0}, {1, 0x70}}));
}

TEST(PlanMemory, AnUnreadProducedTensorKeepsItsBytesThroughItsProducer) {
  Graph graph;
  const TensorId x = graph.input("x", {4});
  graph.weight("unused_weight", {4});
  const TensorId unread = *graph.gelu("unread", x);
  graph.mark_output(*graph.gelu("y", x));
  const Schedule schedule = *compile(graph, CompilerOptions{});
  const auto home_of = [&](TensorId tensor) {
    return *std::ranges::find(schedule.allocations, tensor, &Allocation::tensor);
  };
  EXPECT_EQ(home_of(unread).live_from, 0u);
  // Nothing reads the unread tensor, so its range [0, 1) covers only the phase that produces it.
  EXPECT_EQ(home_of(unread).live_until, 1u);
  // Its kernel writes it while x is live, so the two must not share bytes.
  EXPECT_NE(home_of(unread).address, home_of(x).address);
  // Tensor 1 is the weight nobody reads. Its range ends at phase 0, so it is empty and meets no
  // other lifetime.
  EXPECT_EQ(home_of(TensorId{1}).live_until, 0u);
}

TEST(PlanMemory, AShareBeyondThirtyTwoBitsFailsWithItsFullSize) {
  // 2^36 elements are 2^38 bytes, spread over 64 tiles. Each share is 2^32 bytes, one more than 32
  // bits can hold.
  const Result<Schedule> schedule = compile(single_op_graph({std::uint64_t{1} << 36}), CompilerOptions{});
  ASSERT_FALSE(schedule.has_value());
  // The message gives the share's full size, 4294967296, not a value wrapped into 32 bits.
  EXPECT_EQ(schedule.error(),
            CompileError(CompileError::Memory{"tile 0 has no arena for 4294967296 bytes allocating x"}));
}

TEST(Lifetimes, OverlapOnlyWhenBothRangesHoldAPhase) {
  struct Case {
    std::uint64_t a_start, a_end, b_start, b_end;
    bool overlap;
  };
  // Ranges are half-open, so [0, 2) and [2, 4) only touch. An empty range such as 5..5, or an
  // inverted one such as 6..4, never overlaps. A range ending at LIVE_FOREVER covers every later
  // range.
  const Case cases[] = {
      {0, 2, 2, 4, false},  {0, 3, 2, 4, true},   {2, 4, 0, 3, true},   {5, 5, 0, 10, false},
      {0, 10, 5, 5, false}, {6, 4, 0, 10, false}, {0, 10, 6, 4, false}, {0, LIVE_FOREVER, 7, 8, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lifetimes_overlap(c.a_start, c.a_end, c.b_start, c.b_end), c.overlap)
        << c.a_start << ".." << c.a_end << " with " << c.b_start << ".." << c.b_end;
  }
}

TEST(AlignU32, RoundsUpToAnyNonZeroAlignment) {
  struct Case {
    std::uint32_t value, alignment, expected;
  };
  // An alignment of 6 takes 10 to 12, so alignments need not be powers of two. U32_MAX − 15 is
  // 0xFFFFFFF0, already a multiple of 16, so it stays put.
  for (const Case c : {Case{0, 16, 0}, Case{1, 16, 16}, Case{16, 16, 16}, Case{17, 16, 32}, Case{10, 6, 12},
                       Case{U32_MAX - 15, 16, U32_MAX - 15}}) {
    EXPECT_EQ(align_u32(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  }
  // A zero alignment is a Defect, not an error result.
  EXPECT_THROW(align_u32(4, 0), Defect);
  // 0xFFFFFFF1 would round up to 2^32, which does not fit, so this also throws a Defect.
  EXPECT_THROW(align_u32(U32_MAX - 14, 16), Defect);
}

// Arguments for one allocate_region call on a tile. The arenas span views arrays or vectors that
// outlive it.
struct Placement {
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t alignment = 16;
  std::span<const MemoryArena> arenas;
};

// The top arena reaches the last 32-bit address. BELOW_TOP stops 6 bytes short of it.
constexpr MemoryArena TOP = MemoryArena::low(0xFFFFFF00, U32_MAX);
constexpr MemoryArena BELOW_TOP = MemoryArena::low(0xFFFFFF00, 0xFFFFFFF9);
constexpr MemoryArena SPARE = MemoryArena::low(0x60000, 0x61000);
// 256 bytes, a hole, then 1024 bytes.
constexpr MemoryArena SPLIT[] = {MemoryArena::low(0x58000, 0x58100), MemoryArena::low(0x60000, 0x60400)};
constexpr MemoryArena ONLY_SPARE[] = {SPARE};
constexpr MemoryArena ONLY_TOP[] = {TOP};
constexpr MemoryArena TOP_THEN_SPARE[] = {TOP, SPARE};
constexpr MemoryArena ONLY_BELOW_TOP[] = {BELOW_TOP};
constexpr MemoryArena BELOW_TOP_THEN_SPARE[] = {BELOW_TOP, SPARE};
// The base 0xFFFFFFF1 rounds up at 32-byte alignment to 2^32, past the arena.
constexpr MemoryArena UNALIGNED_TOP_THEN_SPARE[] = {MemoryArena::low(0xFFFFFFF1, U32_MAX), SPARE};
constexpr MemoryArena AT_0X200[] = {MemoryArena::low(0x200, 0x300)};
constexpr MemoryArena AT_0[] = {MemoryArena::low(0, 0x100)};
constexpr MemoryArena AT_0X100[] = {MemoryArena::low(0x100, 0x180)};
// AT_0X200, AT_0 and AT_0X100 place regions out of address order inside FROM_0's range. They leave
// a gap at 0x180..0x200.
constexpr MemoryArena FROM_0[] = {MemoryArena::low(0, 0x1000)};

TEST(AllocateRegion, Cases) {
  struct Case {
    std::string label;
    // Placed with tensor 0 under the label "earlier", on tile 3 like the subject.
    std::vector<Placement> earlier;  // placed first on the same tile, each must succeed
    Placement placement;
    // nullopt means the subject must fail, with `error` as its exact text.
    std::optional<std::uint32_t> address;
    std::string error;
  };
  // Traces: in SPLIT the first arena holds only 256 bytes, so 512 bytes go to 0x60000. An earlier
  // 100 bytes end at 0x60064, which rounds up at 32-byte alignment to 0x60080. In FROM_0, at
  // alignment 0x80, address 0 conflicts. The walk then jumps to 0x100, conflicts again, and jumps
  // to 0x180, which fits below 0x200. An empty lifetime takes 0x60000, even though SPARE's 0x1000
  // bytes are all live.
  const Case cases[] = {
      {"the first arena large enough", {}, {512, 0, 2, 32, SPLIT}, 0x60000, ""},
      {"bytes of an ended lifetime are reused", {{512, 0, 2, 32, SPLIT}}, {512, 2, 4, 32, SPLIT}, 0x60000, ""},
      {"past a live allocation, rounded up", {{100, 0, 4, 16, ONLY_SPARE}}, {64, 1, 2, 32, ONLY_SPARE}, 0x60080, ""},
      {"the lowest gap whatever the creation order",
       {{0x100, 0, 1, 16, AT_0X200}, {0x100, 0, 1, 16, AT_0}, {0x80, 0, 1, 16, AT_0X100}},
       {0x80, 0, 1, 0x80, FROM_0},
       0x180,
       ""},
      {"an empty lifetime meets nothing", {{0x1000, 0, 4, 16, ONLY_SPARE}}, {16, 3, 3, 16, ONLY_SPARE}, 0x60000, ""},
      {"no arena has room",
       {{0x800, 0, 4, 16, ONLY_SPARE}},
       {0x900, 0, 4, 16, ONLY_SPARE},
       std::nullopt,
       "SRAM allocation failed: tile 3 has no arena for 2304 bytes allocating subject"},
      {"a candidate end past 32 bits stops the search",
       {},
       {0x200, 0, 1, 16, TOP_THEN_SPARE},
       std::nullopt,
       "SRAM allocation failed: address overflow"},
      {"a base that rounds past 32 bits exhausts its arena", {}, {8, 0, 1, 32, UNALIGNED_TOP_THEN_SPARE}, 0x60000, ""},
      {"a jump that rounds past 32 bits exhausts its arena",
       {{0xF8, 0, 1, 16, ONLY_TOP}},
       {4, 0, 1, 16, TOP_THEN_SPARE},
       0x60000,
       ""},
      {"a jump that rounds past 32 bits in an arena below the top",
       {{0xF8, 0, 1, 16, ONLY_BELOW_TOP}},
       {1, 0, 1, 16, BELOW_TOP_THEN_SPARE},
       0x60000,
       ""},
  };
  for (const Case& c : cases) {
    std::vector<Allocation> allocations;
    AllocationsByTile by_tile;
    for (const Placement& p : c.earlier) {
      // Each earlier placement is asserted, so a subject failure cannot come from the setup.
      ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{0}, 3, p.size, p.live_from, p.live_until, p.alignment,
                                  AllocationKind::home(), p.arenas, "earlier")
                      .has_value())
          << c.label;
    }
    const Placement& p = c.placement;
    // Traces of the failures: 0x800 live bytes plus 0x900 more would end at 0x61100, past SPARE.
    // TOP's base plus 0x200 needs 33 bits; this ends the whole search with an overflow error, and
    // SPARE is never tried. A jump to 0xFFFFFFF8 that rounds to 2^32 only exhausts its arena, so
    // SPARE's 0x60000 is used.
    const Result<void> placed = allocate_region(allocations, by_tile, TensorId{9}, 3, p.size, p.live_from, p.live_until,
                                                p.alignment, AllocationKind::home(), p.arenas, "subject");
    if (c.address) {
      ASSERT_TRUE(placed.has_value()) << c.label << ": " << error_text(placed.error());
      ASSERT_EQ(allocations.size(), c.earlier.size() + 1) << c.label;
      EXPECT_EQ(allocations.back(),
                (Allocation{TensorId{9}, 3, *c.address, p.size, p.live_from, p.live_until, AllocationKind::home()}))
          << c.label;
    } else {
      // The error text carries the tile, the size in decimal (2304 for 0x900) and the label passed
      // in.
      ASSERT_FALSE(placed.has_value()) << c.label;
      EXPECT_EQ(error_text(placed.error()), c.error) << c.label;
      // A failed placement must leave the allocation list as it was.
      EXPECT_EQ(allocations.size(), c.earlier.size()) << c.label;
    }
  }
}

// The plain first-fit walk, the reference for the address-ordered search: from
// each arena's aligned base, jump past the first conflicting allocation in
// creation order; a rounding past 32 bits exhausts the arena.
std::optional<std::string> literal_first_fit(const std::vector<Allocation>& placed, const Placement& p,
                                             std::uint32_t& address) {
  for (const MemoryArena& arena : p.arenas) {
    // checked_align_up gives nothing when rounding overflows. The loop then ends, and the next
    // arena is tried.
    std::optional<std::uint64_t> candidate = checked_align_up<std::uint64_t>(arena.base, p.alignment);
    while (candidate && *candidate <= U32_MAX && *candidate < arena.limit) {
      const std::uint64_t end = *candidate + p.size;
      // An end past 32 bits stops the search over all arenas at once, unlike an end past the arena
      // limit.
      if (end > U32_MAX) {
        return "SRAM allocation failed: address overflow";
      }
      if (end > arena.limit) {
        break;
      }
      // The first conflict is taken in creation order. It must share a live phase with the subject
      // and overlap the half-open byte range [candidate, end).
      const auto conflict = std::ranges::find_if(placed, [&](const Allocation& a) {
        return lifetimes_overlap(a.live_from, a.live_until, p.live_from, p.live_until) && a.address < end &&
               *candidate < std::uint64_t{a.address} + a.size;
      });
      if (conflict == placed.end()) {
        address = static_cast<std::uint32_t>(*candidate);
        return std::nullopt;
      }
      // The conflict's end is formed in 64 bits, so it cannot wrap before rounding.
      candidate = checked_align_up<std::uint64_t>(std::uint64_t{conflict->address} + conflict->size, p.alignment);
    }
  }
  // The tile and label are fixed to match place_as_the_walk_does, which always uses tile 0 and
  // "subject".
  return fmt::format("SRAM allocation failed: tile 0 has no arena for {} bytes allocating subject", p.size);
}

// Places `p` on tile 0 and expects the walk's address, or its error and no allocation.
void place_as_the_walk_does(std::vector<Allocation>& allocations, AllocationsByTile& by_tile, const Placement& p,
                            const std::string& where) {
  std::uint32_t expected_address = 0;
  // The walk runs before allocate_region because allocate_region appends to the list. The expected
  // address must come from the allocations as they stood before.
  const std::optional<std::string> expected_error = literal_first_fit(allocations, p, expected_address);
  const Result<void> placed = allocate_region(allocations, by_tile, TensorId{9}, 0, p.size, p.live_from, p.live_until,
                                              p.alignment, AllocationKind::home(), p.arenas, "subject");
  if (expected_error) {
    ASSERT_FALSE(placed.has_value()) << where;
    // Both texts are compared in full, so the overflow error and the no-room error cannot be
    // mistaken for each other.
    ASSERT_EQ(error_text(placed.error()), *expected_error) << where;
  } else {
    ASSERT_TRUE(placed.has_value()) << where << ": " << error_text(placed.error());
    ASSERT_EQ(allocations.back().address, expected_address) << where;
  }
}

TEST(AllocateRegion, FindsWhatTheLiteralWalkFinds) {
  // The third and fourth lists put an arena near or at the top of 32 bits first. This exercises
  // overflow and exhaustion ahead of a low arena.
  const std::vector<std::vector<MemoryArena>> arena_lists = {
      {MemoryArena::low(0, 0x400)},
      {MemoryArena::low(0x10, 0x180), MemoryArena::low(0x200, 0x500)},
      {MemoryArena::low(0xFFFFFC00, 0xFFFFFFF0), MemoryArena::low(0x100, 0x400)},
      {MemoryArena::low(0xFFFFFD00, U32_MAX), MemoryArena::low(0, 0x300)},
  };
  // A fixed seed makes every run repeatable, so a reported run and step can be replayed.
  std::mt19937_64 random(0x5EEDF1257F17ULL);
  // Uniform in [0, bound). A bound of 0 is never passed.
  const auto below = [&](std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random);
  };
  for (int run = 0; run < 400; ++run) {
    const std::vector<MemoryArena>& arenas = arena_lists[below(arena_lists.size())];
    std::vector<Allocation> allocations;
    AllocationsByTile by_tile;
    for (int step = 0; step < 24; ++step) {
      Placement p;
      p.size = static_cast<std::uint32_t>(below(0x140));
      // live_from ranges over 0..5 and live_until over 0..7, so empty and inverted lifetimes occur
      // often.
      p.live_from = below(6);
      p.live_until = below(8);
      // A 48-byte alignment checks rounding that is not a power of two.
      p.alignment = static_cast<std::uint32_t>(std::vector<std::uint64_t>{1, 4, 16, 48, 64}[below(5)]);
      p.arenas = arenas;
      const std::string where = fmt::format("run {} step {}", run, step);
      // The helper uses ASSERT, which returns only from itself. This wrapper stops the test at the
      // first mismatch.
      ASSERT_NO_FATAL_FAILURE(place_as_the_walk_does(allocations, by_tile, p, where));
    }
  }
}

// Long plans on one tile, shaped like a compile's (lifetimes that move on with the creation order, some
// data live from the start for long, a few empty lifetimes and zero sizes) and fully random, so that the
// search meets groups of regions that are dead, wholly live and mixed.
TEST(AllocateRegion, FindsWhatTheLiteralWalkFindsOverLongPlans) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x9000), MemoryArena::low(0xA000, 0x30000)};
  std::mt19937_64 random(0x5EEDF1257F18ULL);
  const auto below = [&](std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random);
  };
  for (int run = 0; run < 6; ++run) {
    // Even runs follow the phase-ordered shape, odd runs the fully random one.
    const bool phase_ordered = run % 2 == 0;
    std::vector<Allocation> allocations;
    AllocationsByTile by_tile;
    for (std::uint64_t step = 0; step < 2500; ++step) {
      Placement p;
      // One placement in 50 has zero size.
      p.size = below(50) == 0 ? 0 : static_cast<std::uint32_t>(below(0x900));
      if (phase_ordered) {
        // The current phase advances once every 8 placements.
        const std::uint64_t now = step / 8;
        // One placement in 10 is live from phase 0. It then usually lives 1 to 12 phases, but one
        // in 10 of those placements lives up to 200.
        p.live_from = below(10) == 0 ? 0 : now + below(3);
        p.live_until = p.live_from + 1 + below(below(10) == 0 ? 200 : 12);
      } else {
        // Bounds of 64 and 72 let live_until fall below live_from, so inverted lifetimes occur.
        p.live_from = below(64);
        p.live_until = below(72);
      }
      // One placement in 50 gets an empty lifetime, whatever shape was drawn.
      if (below(50) == 0) {
        p.live_until = p.live_from;
      }
      // 256-byte alignment forces long jumps within the 0x8000 and 0x26000 byte arenas.
      p.alignment = static_cast<std::uint32_t>(std::vector<std::uint64_t>{1, 16, 32, 48, 256}[below(5)]);
      p.arenas = arenas;
      const std::string where = fmt::format("run {} step {}", run, step);
      ASSERT_NO_FATAL_FAILURE(place_as_the_walk_does(allocations, by_tile, p, where));
    }
  }
}

}  // namespace
}  // namespace trelm
