// The MLP: composition of blocked multiplies and GeLU transitions, the layer
// steps it is built from, and the faults it mends (forwarded accumulators that
// died before their transition, FP16 activations written into FP8 blocks).
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiler/core/allocation.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/tile_programs.h"
#include "compiler/mlp/activation_transition.h"
#include "compiler/mlp/blocked_mlp.h"
#include "compiler/mlp/mlp_layer.h"
#include "exchange/topology.h"
#include "support/defect.h"
#include "tests/planner_rule.h"
#include "tests/test_support.h"

namespace trelm::mlp {
namespace {

using testing::error_text;
using testing::result_text;

// The data window for the small configurations; each layer's data starts at or above DATA_BASE.
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

// 26 x 128 activations in two row shards of 13 rows and two column blocks: four output blocks per
// layer, each multiply one wave of two batches of one inner block.
BlockedMlpConfig small_config(std::uint16_t layers, GemmDataType data_type = GemmDataType::f32(),
                              std::uint16_t tile_count = 8) {
  // With 26 rows in row blocks of 13 and 128 columns in blocks of 64, the plan has 2 x 2 = 4
  // output blocks per layer.
  return BlockedMlpConfig{26, 128, layers, 64, 64, 13, tile_count, DATA_BASE, DATA_LIMIT, data_type};
}

// Each layer is a square multiply: batch x width times width x width, so its output has its
// input's shape. data_base moves so the second layer can start after the first. The trailing true
// keeps the profile metadata.
BlockedGemmConfig layer_gemm(const BlockedMlpConfig& config, std::uint32_t data_base) {
  return BlockedGemmConfig{config.batch,      config.width,      config.width,
                           config.block_dimension, config.inner_block_dimension, config.row_block_dimension,
                           config.tile_count, data_base,         config.data_limit,
                           config.data_type,  true};
}

// A failed plan adds a non-fatal failure and yields an empty plan, so later checks fail instead of
// dereferencing an error.
BlockedGemmPlan gemm_plan(const BlockedGemmConfig& config) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << result_text(plan);
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

// Same as gemm_plan, for whole MLP plans.
BlockedMlpPlan mlp_plan(const BlockedMlpConfig& config) {
  Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
  EXPECT_TRUE(plan.has_value()) << result_text(plan);
  return plan ? std::move(*plan) : BlockedMlpPlan{};
}

// The highest tensor ID among the allocations. Later layers number their tensors from one past it:
// a largest ID of 40 puts the next layer at 41.
std::uint64_t largest_tensor(const Schedule& schedule) {
  std::uint64_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) {
    largest = std::max(largest, allocation.tensor.value);
  }
  return largest;
}

// Where the next layer's data starts: the highest block end, rounded up to 32 bytes.
std::uint32_t aligned_block_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  // All three block lists count; the highest end wins.
  std::uint32_t end = 0;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      // The std::uint32_t cast stops rows x columns from being done in int. For example, a 13 x 64
      // FP32 block at 0xA0000 ends at 0xA0000 + 3328 = 0xA0D00.
      end = std::max(end, block.address + std::uint32_t{block.rows} * block.columns * element_bytes);
    }
  }
  // Adding 31 and clearing the low five bits rounds up: 0xA0D01 becomes 0xA0D20, and 0xA0D00 stays
  // 0xA0D00.
  return (end + 31) & ~std::uint32_t{31};
}

const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  // .at throws for an index past the last phase; a wrong phase kind only records a failure.
  const Phase::Compute* compute = schedule.phases.at(phase).as_compute();
  EXPECT_NE(compute, nullptr) << "phase " << phase << " is an exchange phase";
  // A static empty compute is returned after that failure, so callers see no commands instead of
  // dereferencing null.
  static const Phase::Compute none{};
  return compute != nullptr ? *compute : none;
}

const std::vector<Transfer>& transfers_at(const Schedule& schedule, std::size_t phase) {
  // Same pattern as compute_at: an empty transfer list stands in after a failed kind check.
  const Phase::Exchange* exchange = schedule.phases.at(phase).as_exchange();
  EXPECT_NE(exchange, nullptr) << "phase " << phase << " is a compute phase";
  static const std::vector<Transfer> none;
  return exchange != nullptr ? exchange->transfers : none;
}

// The metadata a layer's command carries: the multiply's own, with the layer and a labelled prefix.
CommandMetadata annotated(const CommandMetadata& metadata, std::uint64_t layer) {
  // The copy keeps every other entry. For layer 0, the label "GEMM block (0, 0) inner block 0"
  // becomes "MLP layer 0: GEMM block (0, 0) inner block 0", and "layer" is set to "0".
  CommandMetadata expected = metadata;
  expected["layer"] = fmt::format("{}", layer);
  // The label is only prefixed when the multiply's command has one; "layer" is always set.
  if (expected.contains("label")) {
    expected["label"] = fmt::format("MLP layer {}: {}", layer, expected.at("label").view());
  }
  return expected;
}

// The command with its tensors moved up by `base` and its metadata annotated with the layer.
KernelCommand relabelled(const KernelCommand& command, std::uint64_t base, std::uint64_t layer) {
  KernelCommand expected = command;
  // Only tensor IDs move; tile, arguments and specialization keep the multiply's values.
  expected.output = TensorId{command.output.value + base};
  for (TensorId& input : expected.inputs) {
    input = TensorId{input.value + base};
  }
  expected.metadata = annotated(command.metadata, layer);
  return expected;
}

BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t columns = 64) {
  // Every helper block shares address 0x80000 and the same block position and starts. Only tensor,
  // tile, rows and columns vary, so the transition checks differ in just those.
  return BlockPlacement{TensorId{tensor}, tile, 0x80000, 0, 1, 26, rows, 64, columns};
}

// Planning errors

TEST(BlockedMlp, RejectsConfigurationsWithTheFirstFault) {
  BlockedMlpConfig counts_differ = small_config(2, GemmDataType::f16());
  counts_differ.width = 256;
  // One inner block per batch, so the layer forwards its four accumulators; the next layer has
  // eight left blocks.
  counts_differ.block_dimension = 128;

  // One tile is below what the multiply accepts, so the MLP reports the multiply's own error.
  BlockedMlpConfig one_tile = small_config(1);
  one_tile.tile_count = 1;

  // Each config holds one fault, checked in the order shown by its expected text. Two tiles make
  // one layer's four output blocks two waves. With two layers, forwarding refuses; with one layer,
  // the transition refuses.
  const struct {
    const char* name;
    BlockedMlpConfig config;
    std::string error;
  } cases[] = {
      {"no layer", small_config(0), "invalid graph: blocked MLP requires at least one layer"},
      {"native FP8 over two layers", small_config(2, GemmDataType::f8_f143(0, 0)),
       "invalid graph: native FP8 MLP supports a single layer, not 2: its GeLU transitions write FP16 activations"},
      // Rejected before planning: the product scale the multiply would refuse is never looked at.
      {"native FP8 over three layers with a bad scale", small_config(3, GemmDataType::f8_f143(-40, -40)),
       "invalid graph: native FP8 MLP supports a single layer, not 3: its GeLU transitions write FP16 activations"},
      {"the multiply's own error", one_tile, "invalid graph: blocked GEMM requires at least 2 tiles, not 1"},
      {"column and inner blocks differ", counts_differ,
       "invalid graph: MLP activation block counts differ between layers"},
      {"a forwarded layer of two waves", small_config(2, GemmDataType::f32(), 2),
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"expanded weights beside every multiply", small_config(2, GemmDataType::f16_f8_weights(1)),
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"two inner blocks in the last batch", small_config(2, GemmDataType::f16()),
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      // Output blocks i and i + 2 meet on one tile, both sent from another.
      {"a last layer of two waves", small_config(1, GemmDataType::f32(), 2),
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
  };
  // result_text gives the error text, so every case compares the exact first fault the planner
  // reports.
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(plan_blocked_mlp(c.config)), c.error) << c.name;
  }
}

TEST(BlockedMlp, OutputBlocksMustFitBehindTheLastLayer) {
  const BlockedMlpConfig config = small_config(1);
  // Output blocks start at the first layer's block end rounded up to 32 bytes, counting 4 bytes
  // per FP32 element.
  const std::uint32_t output_base = aligned_block_end(gemm_plan(layer_gemm(config, DATA_BASE)), 4);
  BlockedMlpConfig tight = config;
  // A limit one byte past the output base cannot hold a 13 x 64 FP32 block of 3328 bytes.
  tight.data_limit = output_base + 1;
  // Every tile gets one 13 x 64 FP32 output block; the lowest tile is named.
  EXPECT_EQ(result_text(plan_blocked_mlp(tight)),
            fmt::format("SRAM allocation failed: MLP resident data exhausts tile 0: 0x{:x} exceeds 0x{:x}",
                        output_base + 13 * 64 * 4, output_base + 1));
  // The limit is exclusive: an output block ending exactly on it fits.
  tight.data_limit = output_base + 13 * 64 * 4;
  EXPECT_EQ(result_text(plan_blocked_mlp(tight)), "success");
}

// A plan's outcome: an error (a Memory error or another), or a schedule that validates and lowers on k840.
struct Outcome {
  // valid means the plan succeeded and its schedule validated and lowered; memory_error is only
  // set when planning failed with a Memory error.
  bool valid = false;
  bool memory_error = false;
};

Outcome outcome(const BlockedMlpConfig& config) {
  const Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
  if (!plan) {
    // On failure, valid stays false and the error's kind decides memory_error.
    return {false, plan.error().is_memory()};
  }
  // A plan that succeeds must also validate and lower; a failure there is reported here and in the
  // outcome.
  const ::testing::AssertionResult lowers = testing::validates_and_lowers(plan->schedule);
  EXPECT_TRUE(lowers);
  return {static_cast<bool>(lowers), false};
}

// One layer of 24 x 64 on two tiles, its window [base, limit): one output block, on tile 0.
BlockedMlpConfig one_block_config(std::uint32_t base, std::uint32_t limit) {
  // 24 rows x 64 columns with blocks of 64 and a row block of 24 give a single output block of 24
  // x 64 x 4 = 0x1800 bytes.
  return BlockedMlpConfig{24, 64, 1, 64, 64, 24, 2, base, limit, GemmDataType::f32()};
}

TEST(BlockedMlp, OutputBlocksStayClearOfTheLayersAccumulators) {
  const struct {
    const char* name;
    BlockedMlpConfig config;
    bool valid;
  } cases[] = {
      // The layer's data ends just below the accumulators at 0x80000; the output block would reach into them.
      {"output block on the accumulators", one_block_config(0x7A000, 0xE8000), false},
      {"output block ending where the accumulators start", one_block_config(0x79000, 0xE8000), true},
      {"window above the interleaved region", one_block_config(0x88000, 0xE8000), true},
      {"window below the interleaved region", one_block_config(0x60000, 0x80000), true},
  };
  // A valid case needs no error at all; an invalid one must fail with a Memory error, not some
  // other error.
  for (const auto& c : cases) {
    const Outcome result = outcome(c.config);
    EXPECT_EQ(result.valid, c.valid) << c.name;
    EXPECT_EQ(result.memory_error, !c.valid) << c.name;
  }
}

// The cases pair each refused window with an accepted neighbour: ending at 0xE8000 passes while
// 0xE8020 fails, and starting at 0x58000 passes while 0x57000 fails.
TEST(BlockedMlp, RefusesWindowsOnTheExchangeWindowOrBeyondDataMemory) {
  const struct {
    const char* name;
    BlockedMlpConfig config;
    bool valid;
  } cases[] = {
      {"output block would land in the exchange window", one_block_config(0x4A000, 0x58000), false},
      {"window starting inside the exchange window", one_block_config(0x57000, 0x80000), false},
      {"window ending past data memory", one_block_config(0xE0000, 0xE8020), false},
      {"window beyond data memory", one_block_config(0xE8000, 0x100000), false},
      {"window ending at data memory's end", one_block_config(0xD8000, 0xE8000), true},
      {"window starting at the exchange window's end", one_block_config(0x58000, 0x80000), true},
  };
  // Each rejection must be a Memory error, checked the same way as the accumulator cases above.
  for (const auto& c : cases) {
    const Outcome result = outcome(c.config);
    EXPECT_EQ(result.valid, c.valid) << c.name;
    EXPECT_EQ(result.memory_error, !c.valid) << c.name;
  }
}

// Composition

TEST(BlockedMlp, OneLayerIsItsMultiplyFollowedByOneTransition) {
  // An eight-tile, single-layer FP32 plan whose phases are compared with the standalone
  // multiply's.
  const BlockedMlpConfig config = small_config(1);
  const BlockedGemmPlan gemm = gemm_plan(layer_gemm(config, DATA_BASE));
  const BlockedMlpPlan plan = mlp_plan(config);
  const std::size_t gemm_phases = gemm.schedule.phases.size();
  // The two extra phases are the transition's exchange and its GeLU compute.
  ASSERT_EQ(plan.schedule.phases.size(), gemm_phases + 2);
  // Layer 0's tensors keep the multiply's IDs, so its input and weight blocks match the standalone
  // plan exactly.
  EXPECT_EQ(plan.input, gemm.left);
  EXPECT_EQ(plan.weights, std::vector<std::vector<BlockPlacement>>{gemm.right});
  EXPECT_TRUE(plan.schedule.layouts.empty());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  EXPECT_EQ(plan.schedule.tile_count, 8);

  // The multiply's phases, its commands labelled with the layer.
  for (std::size_t phase = 0; phase < gemm_phases; ++phase) {
    // Exchange phases carry no commands and must match unchanged.
    if (gemm.schedule.phases[phase].is_exchange()) {
      EXPECT_EQ(plan.schedule.phases[phase], gemm.schedule.phases[phase]) << "phase " << phase;
      continue;
    }
    const Phase::Compute& expected = compute_at(gemm.schedule, phase);
    const Phase::Compute& actual = compute_at(plan.schedule, phase);
    // Compute phases are renumbered so that each op ID equals its phase index.
    EXPECT_EQ(actual.op, OpId{phase});
    ASSERT_EQ(actual.commands.size(), expected.commands.size());
    for (std::size_t index = 0; index < actual.commands.size(); ++index) {
      // With base 0, relabelling changes only the metadata, adding the layer and the label prefix.
      EXPECT_EQ(*actual.commands[index], relabelled(*expected.commands[index], 0, 0));
    }
  }
  EXPECT_EQ(compute_at(plan.schedule, 1).commands.front()->metadata.at("label"),
            "MLP layer 0: GEMM block (0, 0) inner block 0");

  // New output tensors behind the last layer's data, block i on tile i.
  const std::uint64_t output_base = largest_tensor(gemm.schedule) + 1;
  const std::uint32_t output_address = aligned_block_end(gemm, 4);
  ASSERT_EQ(plan.output.size(), gemm.output.size());
  std::vector<Allocation> expected_allocations(gemm.schedule.allocations.begin(), gemm.schedule.allocations.end());
  std::vector<Transfer> expected_transfers;
  for (std::size_t index = 0; index < plan.output.size(); ++index) {
    const BlockPlacement& source = gemm.output[index];
    BlockPlacement expected = source;
    expected.tensor = TensorId{output_base + index};
    // Four output blocks on eight tiles: block i goes to tile i, and all of them sit at the same
    // address.
    expected.tile = static_cast<std::uint16_t>(index);
    expected.address = output_address;
    EXPECT_EQ(plan.output[index], expected);
    expected_allocations.push_back(
        Allocation{expected.tensor, expected.tile, output_address, 13 * 64 * 4, 0, LIVE_FOREVER, AllocationKind::home()});
    // The multiply's output homes lie one tile on: every block is sent whole to the window's base.
    expected_transfers.push_back(Transfer{source.tile, expected.tile, source.tensor, 13 * 64 * 4, EXCHANGE_WINDOW_BASE});
  }
  EXPECT_EQ(plan.schedule.allocations, AllocationStore(expected_allocations));
  // All transfers fall in the one exchange phase directly after the multiply's phases.
  EXPECT_EQ(transfers_at(plan.schedule, gemm_phases), expected_transfers);

  // The GeLU phase is the last one, its op ID equal to its index.
  const Phase::Compute& gelu = compute_at(plan.schedule, gemm_phases + 1);
  EXPECT_EQ(gelu.op, OpId{gemm_phases + 1});
  ASSERT_EQ(gelu.commands.size(), plan.output.size());
  for (std::size_t index = 0; index < gelu.commands.size(); ++index) {
    const BlockPlacement& source = gemm.output[index];
    // The command reads the received accumulator as both inputs. Its key names the FP32 kernel
    // gelu_c16_to_a8, the 13 x 64 block shape and role "layer-0". Its metadata records the source
    // block's row and column.
    const KernelCommand expected{plan.output[index].tile,
                                 plan.output[index].tensor,
                                 {source.tensor, source.tensor},
                                 {13, 2, 1},
                                 make_shared_value<SpecializationKey>(SpecializationKey{
                                     "gelu_c16_to_a8", {13, 64}, 6, "layer-0", 8, KernelAbi::generic()}),
                                 {{"columns", "64"},
                                  {"label", "MLP layer 0 GeLU"},
                                  {"layer", "0"},
                                  {"output_block_column", fmt::format("{}", source.block_column)},
                                  {"output_block_row", fmt::format("{}", source.block_row)},
                                  {"rows", "13"}}};
    EXPECT_EQ(*gelu.commands[index], expected) << "command " << index;
  }
}

TEST(BlockedMlp, TransitionKernelFollowsTheDataType) {
  const struct {
    GemmDataType data_type;
    const char* operation;
  } cases[] = {
      {GemmDataType::f16(), "gelu_f16_c16_to_a16"},
      {GemmDataType::f16_f8_weights(-3), "gelu_f16_c16_to_a16"},
      // A single native FP8 layer is sound: its transition writes the MLP's own FP16 output blocks.
      {GemmDataType::f8_f143(-2, -1), "gelu_f16_c16_to_a16"},
      {GemmDataType::f32(), "gelu_c16_to_a8"},
  };
  for (const auto& c : cases) {
    const BlockedMlpPlan plan = mlp_plan(small_config(1, c.data_type));
    ASSERT_FALSE(plan.schedule.phases.empty());
    // The transition's GeLU is the last phase of each plan.
    const Phase::Compute& gelu = compute_at(plan.schedule, plan.schedule.phases.size() - 1);
    ASSERT_FALSE(gelu.commands.empty());
    EXPECT_EQ(gelu.commands.front()->specialization->operation, c.operation) << fmt::format("{:?}", c.data_type);
    // Blocks count at the output element size: two bytes for every FP16 output.
    const std::uint32_t element_bytes = c.data_type.element_bytes();
    // The exchange before the GeLU carries each whole block. For FP32, 13 x 64 x 4 = 3328 bytes;
    // for FP16, 13 x 64 x 2 = 1664 bytes.
    EXPECT_EQ(transfers_at(plan.schedule, plan.schedule.phases.size() - 2).front().bytes, 13 * 64 * element_bytes);
  }
}

TEST(BlockedMlp, TwoLayersForwardAccumulatorsIntoTheNextLayersLeftBlocks) {
  const BlockedMlpConfig config = small_config(2);
  // Each layer is planned on its own: the second starts at the first's aligned block end.
  const BlockedGemmPlan first = gemm_plan(layer_gemm(config, DATA_BASE));
  const BlockedGemmPlan second = gemm_plan(layer_gemm(config, aligned_block_end(first, 4)));
  const BlockedMlpPlan plan = mlp_plan(config);
  // Equal configurations give equal plans, commands compared by value.
  EXPECT_EQ(mlp_plan(config), plan);

  // Layer 0 without its evacuation, its transition, layer 1 whole, the last transition.
  const std::size_t evacuation = first.schedule.phases.size() - 2;
  // The first layer contributes all but its last two phases. The transition adds an exchange at
  // evacuation and a GeLU at evacuation + 1, so layer 1 begins at evacuation + 2.
  const std::size_t second_start = evacuation + 2;
  const std::size_t second_phases = second.schedule.phases.size();
  // The second layer keeps all its phases, and the final transition adds two more.
  ASSERT_EQ(plan.schedule.phases.size(), second_start + second_phases + 2);

  // Layer 1's tensors follow layer 0's largest; the output's follow layer 1's.
  const std::uint64_t second_base = largest_tensor(first.schedule) + 1;
  ASSERT_EQ(plan.weights.size(), 2u);
  EXPECT_EQ(plan.weights[0], first.right);
  for (std::size_t index = 0; index < second.right.size(); ++index) {
    // Weight tensor IDs move by second_base but addresses stay, since layer 1 was already planned
    // at its own base.
    EXPECT_EQ(plan.weights[1].at(index).tensor, TensorId{second.right[index].tensor.value + second_base});
    EXPECT_EQ(plan.weights[1].at(index).address, second.right[index].address);
  }
  // Output tensors follow layer 1's highest ID after the shift: second_base + largest(second) + 1.
  EXPECT_EQ(plan.output.front().tensor, TensorId{second_base + largest_tensor(second.schedule) + 1});
  for (std::size_t phase = 0; phase < second_phases; ++phase) {
    const Phase& actual = plan.schedule.phases[second_start + phase];
    // Exchange phases are skipped here; only compute phases have renumbered ops and relabelled
    // commands.
    if (const Phase::Compute* compute = second.schedule.phases[phase].as_compute()) {
      EXPECT_EQ(actual.as_compute()->op, OpId{second_start + phase});
      ASSERT_EQ(actual.as_compute()->commands.size(), compute->commands.size());
      for (std::size_t index = 0; index < compute->commands.size(); ++index) {
        EXPECT_EQ(*actual.as_compute()->commands[index], relabelled(*compute->commands[index], second_base, 1));
      }
    }
  }

  // Every accumulator lies on the tile of the next layer's left block of its geometry: the transition
  // sends nothing, and each command reads an accumulator that is still live in the compute phase.
  EXPECT_TRUE(transfers_at(plan.schedule, evacuation).empty());
  const Phase::Compute& last_accumulate = compute_at(first.schedule, evacuation - 1);
  const Phase::Compute& transition = compute_at(plan.schedule, evacuation + 1);
  EXPECT_EQ(transition.op, OpId{evacuation + 1});
  ASSERT_EQ(transition.commands.size(), second.left.size());
  for (std::size_t index = 0; index < transition.commands.size(); ++index) {
    const KernelCommand& gelu = *transition.commands[index];
    // Transition command i reads the output of the last accumulate phase's command i, so those
    // commands must follow the order of the next layer's left blocks.
    const TensorId accumulator = last_accumulate.commands.at(index)->output;
    EXPECT_EQ(gelu.inputs, (std::vector<TensorId>{accumulator, accumulator}));
    EXPECT_EQ(gelu.output, TensorId{second.left[index].tensor.value + second_base});
    EXPECT_EQ(gelu.tile, second.left[index].tile);
    EXPECT_EQ(gelu.specialization->role, "layer-0");
    EXPECT_EQ(gelu.metadata.at("label"), "MLP layer 0 GeLU");
    // Liveness is checked on the transition command's tile, at the transition's compute phase.
    EXPECT_TRUE(plan.schedule.allocations.is_live_at(accumulator, gelu.tile, evacuation + 1))
        << "accumulator " << accumulator.value << " is dead when its transition reads it";
    // The next layer's accumulators take the same memory from the following phase on.
    EXPECT_FALSE(plan.schedule.allocations.is_live_at(accumulator, gelu.tile, second_start));
  }
  // The last transition carries layer 1's role.
  EXPECT_EQ(compute_at(plan.schedule, plan.schedule.phases.size() - 1).commands.front()->specialization->role,
            "layer-1");

  // Only the last layer evacuates; layer 0's output homes and evacuation aliases are gone.
  std::size_t copies = 0;
  for (const Phase& phase : plan.schedule.phases) {
    const Phase::Compute* compute = phase.as_compute();
    copies += compute != nullptr && !compute->commands.empty() &&
                      compute->commands.front()->specialization->operation == "copy_u64"
                  ? 1
                  : 0;
  }
  EXPECT_EQ(copies, 1u);
  // No allocation belongs to layer 0's output tensors, and every allocation numbered below
  // second_base is a home.
  for (const Allocation& allocation : plan.schedule.allocations) {
    for (const BlockPlacement& output : first.output) {
      EXPECT_NE(allocation.tensor, output.tensor) << fmt::format("{:?}", allocation);
    }
    if (allocation.tensor.value < second_base) {
      EXPECT_TRUE(allocation.kind.is_home()) << fmt::format("{:?}", allocation);
    }
  }
}

TEST(BlockedMlp, TwoLayerPlanHasSoundAllocationsAndLowersToTilePrograms) {
  // Fails without the forwarded accumulators' extra phase: each transition command would read a
  // tensor with no live home on its tile.
  const BlockedMlpPlan plan = mlp_plan(small_config(2));
  // validate_allocations checks the whole schedule's allocations and reports "success" when none
  // conflict.
  EXPECT_EQ(result_text(validate_allocations(plan.schedule)), "success");
  const Result<std::vector<LoweredTileProgram>> programs =
      lower_tile_programs(plan.schedule, exchange::Topology::k840());
  ASSERT_TRUE(programs.has_value()) << result_text(programs);
  EXPECT_EQ(programs->size(), 8u);
}

// Layer steps

TEST(MlpLayer, RemappingAndAnnotatingCopyTheSharedCommands) {
  const BlockedGemmConfig config = layer_gemm(small_config(1), DATA_BASE);
  const BlockedGemmPlan original = gemm_plan(config);
  BlockedGemmPlan changed = original;  // shares every command with the original
  // Every tensor ID is shifted by 1000, including alias sources and transfer tensors.
  remap_tensors(changed, 1000);
  // Layer 5 is written into each command's metadata.
  annotate_layer(changed.schedule, 5);
  // The original still equals a fresh plan, so remapping and annotating replaced the shared
  // commands instead of writing through them.
  EXPECT_EQ(original, gemm_plan(config));

  // maximum_tensor reports the highest ID after the shift: the original's largest plus 1000.
  EXPECT_EQ(maximum_tensor(changed), TensorId{largest_tensor(original.schedule) + 1000});
  for (std::size_t index = 0; index < original.left.size(); ++index) {
    EXPECT_EQ(changed.left[index].tensor.value, original.left[index].tensor.value + 1000);
  }
  for (std::size_t index = 0; index < original.output.size(); ++index) {
    EXPECT_EQ(changed.output[index].tensor.value, original.output[index].tensor.value + 1000);
  }
  for (std::size_t index = 0; index < original.schedule.allocations.size(); ++index) {
    Allocation expected = original.schedule.allocations[index];
    expected.tensor = TensorId{expected.tensor.value + 1000};
    // An alias keeps its kind, but its source tensor moves with everything else.
    if (const auto* alias = expected.kind.alias()) {
      expected.kind = AllocationKind::home_alias(TensorId{alias->source.value + 1000});
    }
    EXPECT_EQ(changed.schedule.allocations[index], expected);
  }
  for (std::size_t phase = 0; phase < original.schedule.phases.size(); ++phase) {
    if (original.schedule.phases[phase].is_exchange()) {
      std::vector<Transfer> expected = transfers_at(original.schedule, phase);
      for (Transfer& transfer : expected) {
        // Only the tensor moves; tiles, sizes and destination addresses stay.
        transfer.tensor = TensorId{transfer.tensor.value + 1000};
      }
      EXPECT_EQ(transfers_at(changed.schedule, phase), expected);
      continue;
    }
    const Phase::Compute& before = compute_at(original.schedule, phase);
    const Phase::Compute& after = compute_at(changed.schedule, phase);
    for (std::size_t index = 0; index < before.commands.size(); ++index) {
      EXPECT_EQ(*after.commands[index], relabelled(*before.commands[index], 1000, 5));
    }
  }
}

TEST(MlpLayer, ResidentEndCountsEveryBlockAtTheElementSize) {
  BlockedGemmPlan plan;
  // A plan with no blocks has no resident end and is rejected.
  EXPECT_EQ(result_text(resident_end(plan, 2)), "invalid graph: empty GEMM plan in MLP");
  plan.left = {BlockPlacement{TensorId{0}, 0, 0x100, 0, 0, 0, 12, 0, 32}};
  plan.right = {BlockPlacement{TensorId{1}, 1, 0x1000, 0, 0, 0, 32, 0, 64}};
  plan.output = {BlockPlacement{TensorId{2}, 1, 0x200, 0, 0, 0, 12, 0, 64}};
  // At 2 bytes per element, the right block ends highest: 0x1000 + 32 x 64 x 2 = 0x2000. Left ends
  // at 0x400 and output at 0x800.
  EXPECT_EQ(resident_end(plan, 2), std::uint32_t{0x2000});
  // At 4 bytes, the right block ends at 0x1000 + 0x2000 = 0x3000.
  EXPECT_EQ(resident_end(plan, 4), std::uint32_t{0x3000});
  // An end on the last byte of the 32-bit range still fits; one past it does not.
  plan.output = {BlockPlacement{TensorId{2}, 1, 0xFFFFFF00, 0, 0, 0, 1, 0, 255}};
  // 255 one-byte elements from 0xFFFFFF00 end exactly at 0xFFFFFFFF. At 2 bytes per element, the
  // end would be 0x1000000FE, which does not fit.
  EXPECT_EQ(resident_end(plan, 1), std::uint32_t{0xFFFFFFFF});
  EXPECT_EQ(result_text(resident_end(plan, 2)), "SRAM allocation failed: MLP resident range overflow");
}

TEST(MlpLayer, DeferredOutputForwardsAccumulatorsLiveThroughTheTransition) {
  BlockedGemmPlan plan = gemm_plan(layer_gemm(small_config(1), DATA_BASE));
  const BlockedGemmPlan original = plan;
  // The evacuation exchange is the multiply's second-to-last phase.
  const std::size_t evacuation = plan.schedule.phases.size() - 2;
  const Result<std::vector<BlockPlacement>> accumulators = defer_single_wave_output(plan);
  ASSERT_TRUE(accumulators.has_value()) << result_text(accumulators);
  // The evacuation exchange and the phase after it are removed, leaving the schedule ending before
  // evacuation.
  EXPECT_EQ(plan.schedule.phases.size(), evacuation);

  const Phase::Compute& last_accumulate = compute_at(original.schedule, evacuation - 1);
  ASSERT_EQ(accumulators->size(), original.output.size());
  for (std::size_t index = 0; index < accumulators->size(); ++index) {
    const BlockPlacement& output = original.output[index];
    const KernelCommand& multiply = *last_accumulate.commands[index];
    // Each accumulator is described by its last multiply command: that command's output tensor and
    // tile, at the interleaved base, with the output block's geometry.
    const BlockPlacement expected{multiply.output,     multiply.tile,      TRELM21_INTERLEAVED_MEMORY_BASE,
                                  output.block_row,    output.block_column, output.row_start,
                                  output.rows,         output.column_start, output.columns};
    EXPECT_EQ((*accumulators)[index], expected);
  }
  // What remains: the operand homes and the accumulators, which the multiply ended with the
  // evacuation exchange and which now last through the phase after it.
  std::vector<Allocation> expected;
  for (const Allocation& allocation : original.schedule.allocations) {
    // Allocations starting at or after evacuation belonged to the removed phases and are dropped.
    if (allocation.live_from >= evacuation) {
      continue;
    }
    bool is_output = false;
    for (const BlockPlacement& output : original.output) {
      is_output = is_output || allocation.tensor == output.tensor;
    }
    // Output homes are dropped too, since the next step writes the transition's own outputs.
    if (is_output) {
      continue;
    }
    expected.push_back(allocation);
    if (!allocation.is_resident()) {
      EXPECT_EQ(allocation.live_until, evacuation + 1);
      // Ends are exclusive. With evacuation at 4, an accumulator ending at 5 now ends at 6, so it
      // is still live at the transition compute in phase 5.
      expected.back().live_until = evacuation + 2;
    }
  }
  EXPECT_EQ(plan.schedule.allocations, AllocationStore(expected));
}

TEST(MlpLayer, DeferredOutputNeedsTheSingleWaveShape) {
  const BlockedGemmPlan planned = gemm_plan(layer_gemm(small_config(1), DATA_BASE));
  const std::size_t evacuation = planned.schedule.phases.size() - 2;
  // Each change breaks one part of the single-wave shape that forwarding needs; the text names the
  // first part found.
  const struct {
    const char* name;
    std::function<void(BlockedGemmPlan&)> change;
    std::string error;
  } cases[] = {
      {"two phases", [](BlockedGemmPlan& plan) { plan.schedule.phases.resize(2); },
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"more output blocks than tiles",
       [](BlockedGemmPlan& plan) { plan.output.resize(plan.schedule.tile_count + 1u, plan.output.front()); },
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"an exchange before the evacuation",
       [evacuation](BlockedGemmPlan& plan) { plan.schedule.phases[evacuation - 1] = Phase::exchange_phase(); },
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"a command short",
       [evacuation](BlockedGemmPlan& plan) { plan.schedule.phases[evacuation - 1].as_compute()->commands.pop_back(); },
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"an accumulator without a home",
       [evacuation](BlockedGemmPlan& plan) {
         // The last accumulate phase's last command gives the accumulator whose home is removed.
         const TensorId accumulator = compute_at(plan.schedule, evacuation - 1).commands.back()->output;
         // Keeps every allocation except the home of that one tensor.
         plan.schedule.allocations.retain([accumulator](const Allocation& allocation) {
           return allocation.tensor != accumulator || !allocation.kind.is_home();
         });
       },
       "invalid graph: MLP accumulator has no home allocation"},
  };
  for (const auto& c : cases) {
    // Each case mutates its own copy of the planned multiply.
    BlockedGemmPlan plan = planned;
    c.change(plan);
    EXPECT_EQ(result_text(defer_single_wave_output(plan)), c.error) << c.name;
  }
}

TEST(MlpLayer, AppendedSchedulesMoveEveryFinitePhaseIndex) {
  // Three phases already exist, so appended phase indices move up by 3.
  std::vector<Phase> phases(3, Phase::exchange_phase());
  std::vector<Allocation> allocations;
  Schedule layer;
  layer.allocations = AllocationStore({
      Allocation{TensorId{1}, 0, 0x100, 16, 0, LIVE_FOREVER, AllocationKind::home()},
      Allocation{TensorId{2}, 0, 0x200, 16, 0, 2, AllocationKind::home()},
      Allocation{TensorId{3}, 1, 0x300, 16, 1, LIVE_FOREVER, AllocationKind::home_alias(TensorId{1})},
      Allocation{TensorId{4}, 1, 0x50000, 16, 1, 2, AllocationKind::exchange_staging(1)},
  });
  layer.phases = {Phase::exchange_phase(), Phase::compute_phase(OpId{1})};
  // The layer is moved in: its phases and allocations are emptied afterwards.
  ASSERT_EQ(result_text(append_schedule(phases, allocations, layer)), "success");
  // The allocation live from 0 to LIVE_FOREVER keeps its start of 0. Other finite indices move up
  // by 3: tensor 2's phases 0..2 become 3..5, tensor 3's start of 1 becomes 4, and the staging
  // phase 1 becomes 4.
  EXPECT_EQ(allocations, (std::vector<Allocation>{
                             Allocation{TensorId{1}, 0, 0x100, 16, 0, LIVE_FOREVER, AllocationKind::home()},
                             Allocation{TensorId{2}, 0, 0x200, 16, 3, 5, AllocationKind::home()},
                             Allocation{TensorId{3}, 1, 0x300, 16, 4, LIVE_FOREVER,
                                        AllocationKind::home_alias(TensorId{1})},
                             Allocation{TensorId{4}, 1, 0x50000, 16, 4, 5, AllocationKind::exchange_staging(4)},
                         }));
  ASSERT_EQ(phases.size(), 5u);
  // The compute op ID moves with its phase, from 1 to 4.
  EXPECT_EQ(phases[4], Phase::compute_phase(OpId{4}));
  EXPECT_TRUE(layer.phases.empty());
  EXPECT_TRUE(layer.allocations.empty());

  // Indices of TOP - 1 overflow once shifted by the five phases now present.
  constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    Allocation allocation;
    OpId op;
    std::string error;
  } overflows[] = {
      {"start", Allocation{TensorId{1}, 0, 0, 16, TOP - 1, LIVE_FOREVER, AllocationKind::home()}, OpId{0},
       "invalid graph: MLP allocation phase overflow"},
      {"end", Allocation{TensorId{1}, 0, 0, 16, 0, TOP - 1, AllocationKind::home()}, OpId{0},
       "invalid graph: MLP allocation phase overflow"},
      {"staging phase", Allocation{TensorId{1}, 0, 0x50000, 16, 0, 1, AllocationKind::exchange_staging(TOP - 1)},
       OpId{0}, "invalid graph: MLP staging phase overflow"},
      {"operation", Allocation{TensorId{1}, 0, 0, 16, 0, 1, AllocationKind::home()}, OpId{TOP - 1},
       "invalid graph: MLP operation ID overflow"},
  };
  // Each case appends onto the now five-phase list, so every offset is at least 5.
  for (const auto& c : overflows) {
    Schedule overflowing;
    overflowing.allocations = AllocationStore({c.allocation});
    overflowing.phases = {Phase::compute_phase(c.op)};
    EXPECT_EQ(result_text(append_schedule(phases, allocations, overflowing)), c.error) << c.name;
  }
}

// Transitions

TEST(ActivationTransition, SendsRemoteBlocksWholeAndReadsLocalOnesInPlace) {
  // Four existing phases put the transition's exchange at index 4 and its compute at index 5,
  // which is also its op ID.
  std::vector<Phase> phases(4, Phase::exchange_phase());
  // Both destinations are on tile 2. Block 11 already lives there and is read in place; block 10
  // on tile 1 must be sent.
  const std::vector<BlockPlacement> source = {block(10, 1, 13), block(11, 2, 13)};
  const std::vector<BlockPlacement> destination = {block(20, 2, 13), block(21, 2, 13)};
  ASSERT_EQ(result_text(append_activation_transition(phases, source, destination, 3, GemmDataType::f16())),
            "success");
  ASSERT_EQ(phases.size(), 6u);
  // The one transfer carries block 10 whole: 13 x 64 x 2 bytes for FP16, into the exchange window
  // base.
  EXPECT_EQ(phases[4].as_exchange()->transfers,
            (std::vector<Transfer>{Transfer{1, 2, TensorId{10}, 13 * 64 * 2, EXCHANGE_WINDOW_BASE}}));
  const Phase::Compute& compute = *phases[5].as_compute();
  EXPECT_EQ(compute.op, OpId{5});
  ASSERT_EQ(compute.commands.size(), 2u);
  EXPECT_EQ(compute.commands[1]->inputs, (std::vector<TensorId>{TensorId{11}, TensorId{11}}));
  EXPECT_EQ(compute.commands[1]->output, TensorId{21});
  EXPECT_EQ(compute.commands[1]->specialization->operation, "gelu_f16_c16_to_a16");
  // The role and the label take the layer number passed in, here 3.
  EXPECT_EQ(compute.commands[1]->specialization->role, "layer-3");
  EXPECT_EQ(compute.commands[1]->metadata.at("label"), "MLP layer 3 GeLU");
  // Blocks of one shape share their kernel's key.
  EXPECT_EQ(compute.commands[0]->specialization, compute.commands[1]->specialization);
}

TEST(ActivationTransition, RejectsMismatchedBlocksAndASecondRemoteBlockPerTile) {
  // One row short of the 13-row source, so the layouts differ.
  BlockPlacement shorter = block(20, 2, 12);
  const struct {
    const char* name;
    std::vector<BlockPlacement> source;
    std::vector<BlockPlacement> destination;
    std::string error;
  } cases[] = {
      {"counts", {block(10, 1, 13)}, {}, "invalid graph: MLP activation block counts differ between layers"},
      {"rows", {block(10, 1, 13)}, {shorter}, "invalid graph: MLP activation block layouts differ between layers"},
      {"two remote blocks", {block(10, 1, 13), block(11, 3, 13)}, {block(20, 2, 13), block(21, 2, 13)},
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
  };
  for (const auto& c : cases) {
    std::vector<Phase> phases;
    EXPECT_EQ(result_text(append_activation_transition(phases, c.source, c.destination, 0, GemmDataType::f32())),
              c.error)
        << c.name;
  }
}

TEST(ActivationTransition, ARemoteBlockLargerThanOneAccumulatorIsADefect) {
  std::vector<Phase> phases;
  // 128 x 64 FP32 elements fill the 0x8000-byte window exactly; 129 rows would overrun it.
  EXPECT_EQ(result_text(append_activation_transition(phases, std::vector{block(10, 1, 128)},
                                                     std::vector{block(20, 2, 128)}, 0, GemmDataType::f32())),
            "success");
  // 129 rows x 64 x 4 = 33024 bytes overrun the 0x8000 window. This throws a Defect rather than
  // returning an error.
  EXPECT_THROW((void)append_activation_transition(phases, std::vector{block(10, 1, 129)},
                                                  std::vector{block(20, 2, 129)}, 0, GemmDataType::f32()),
               Defect);
  // A block read on its own tile is not sent.
  EXPECT_EQ(result_text(append_activation_transition(phases, std::vector{block(10, 2, 129)},
                                                     std::vector{block(20, 2, 129)}, 0, GemmDataType::f32())),
            "success");
}

}  // namespace
}  // namespace trelm::mlp
