// Tile-program lowering: steps per phase, address resolution by phase and by staging, and its errors.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_index.h"
#include "compiler/core/compile.h"
#include "compiler/core/compute_input.h"
#include "compiler/core/encoder.h"
#include "compiler/core/kernel.h"
#include "compiler/core/schedule.h"
#include "compiler/lowering/lowered_program.h"
#include "compiler/lowering/tile_programs.h"
#include "tests/ring_schedule.h"
#include "exchange/topology.h"
#include "support/events.h"
#include "tests/test_support.h"

namespace trelm {
namespace {

// Builds a shared kernel command on the given tile that writes tensor `output` from `inputs`,
// always with the same specialization key; its kernel name, copy_u32, is the one the expected
// error texts quote.
SharedKernelCommand copy_command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs) {
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"copy_u32", {1}, 6, "test", 4, KernelAbi::generic()});
  return make_shared_value<KernelCommand>(KernelCommand{tile, TensorId{output}, std::move(inputs), {}, key, {}});
}

// Same shape as testing::home but with the size fixed at 4 bytes and an explicit live range. The
// range is half-open: live_from 0 and live_until 1 cover phase 0 only, which the error text for
// phase 1 below prints as "0..1".
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t live_from,
                std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, 4, live_from, live_until, AllocationKind::home()};
}

// The error text of a failed lowering, or "ok".
std::string failure(const Result<std::vector<LoweredTileProgram>>& programs) {
  // Uses the error's display() text, so the expected strings in the cases below are compared
  // against exactly what a failing assertion prints.
  return programs ? "ok" : programs.error().display();
}

// One tile; tensor 0 lives at 0x60000 in phase 0 and at 0x68000 in phase 2; nothing runs in phase 1.
Schedule rehomed_schedule() {
  Schedule schedule;
  schedule.tile_count = 1;
  // Phase 1 is a compute phase with no commands, so tile 0 gets an idle step there rather than
  // nothing.
  schedule.phases = {Phase::compute_phase(OpId{0}, {copy_command(0, 0, {TensorId{0}})}), Phase::compute_phase(OpId{1}),
                     Phase::compute_phase(OpId{2}, {copy_command(0, 0, {TensorId{0}})})};
  // Tensor 0 has two homes, covering phases 0 and 2 only. Phase 1 has no live home, which is
  // harmless only because nothing runs in it; the between_homes case below adds a command there to
  // make it fail.
  schedule.allocations = AllocationStore({home(0, 0, 0x60000, 0, 1), home(0, 0, 0x68000, 2, 3)});
  return schedule;
}

TEST(TilePrograms, ComputeStepsResolveTheHomeLiveAtTheirPhaseAndMarkIdlePhases) {
  const Schedule schedule = rehomed_schedule();
  const auto& command_0 = schedule.phases[0].as_compute()->commands[0];
  const auto& command_2 = schedule.phases[2].as_compute()->commands[0];
  // Tensor 0 is both the input and the output of the copy, so the output address and the single
  // input address resolve to the same home, 0x60000, live at phase 0.
  const LoweredTileStep first{LoweredTileStep::Compute{{OpId{0}, 0, 0, command_0, 0x60000, {0x60000}}}};
  const LoweredTileStep idle{LoweredTileStep::IdleCompute{OpId{1}, 1}};
  // At phase 2 the second home, 0x68000, is live, so the same tensor resolves to a different
  // address.
  const LoweredTileStep last{LoweredTileStep::Compute{{OpId{2}, 2, 0, command_2, 0x68000, {0x68000}}}};

  const auto programs = lower_tile_programs(schedule, exchange::Topology::k840());
  ASSERT_TRUE(programs) << failure(programs);
  EXPECT_EQ(*programs, (std::vector<LoweredTileProgram>{{0, {first, idle, last}}}));
  const auto* lowered = (*programs)[0].steps[0].as_compute();
  EXPECT_EQ(lowered->command.command, command_0) << "the schedule's command is shared, not copied";

  // The codegen variant lowers the same schedule but leaves out the idle step of phase 1.
  const auto codegen = lower_tile_programs_for_codegen(schedule, exchange::Topology::k840());
  ASSERT_TRUE(codegen) << failure(codegen);
  EXPECT_EQ(*codegen, (std::vector<LoweredTileProgram>{{0, {first, last}}}));
}

TEST(TilePrograms, CommandIndexCountsOnlyTheTilesOwnCommandsOfThePhase) {
  Schedule schedule;
  schedule.tile_count = 2;
  // The phase's commands alternate between tiles: tile 0 owns the first and third, tile 1 the
  // second and fourth. A per-tile count gives both tiles indices 0 and 1, where a phase-wide count
  // would give 0, 2 and 1, 3.
  schedule.phases = {Phase::compute_phase(
      OpId{0}, {copy_command(0, 0, {}), copy_command(1, 1, {}), copy_command(0, 2, {}), copy_command(1, 3, {})})};
  // Each output gets its own home on its command's tile, live for phase 0, so every command
  // resolves.
  schedule.allocations = AllocationStore(
      {home(0, 0, 0x60000, 0, 1), home(1, 1, 0x60000, 0, 1), home(2, 0, 0x60010, 0, 1), home(3, 1, 0x60010, 0, 1)});
  const auto programs = lower_tile_programs(schedule, exchange::Topology::k840());
  ASSERT_TRUE(programs) << failure(programs);
  for (const LoweredTileProgram& program : *programs) {
    std::vector<std::uint64_t> indices;
    for (const LoweredTileStep& step : program.steps) {
      // Each step is a compute step here, because the only phase is a compute phase in which both
      // tiles have commands.
      indices.push_back(step.as_compute()->command.phase_tile_command_index);
    }
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1})) << "tile " << program.tile;
  }
}

// Four tiles: tile 0 sends tensor 0 to tile 1's window at 0x50000 in phase 0; tile 1 reads it in
// phase 1 (straight from the window) and in phase 2 (from its own home at 0x70000).
Schedule staged_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  // The transfer carries a window address, so tensor 0 lands at 0x50000 on tile 1 without a
  // staging allocation of its own.
  schedule.phases = {Phase::exchange_phase({Transfer{0, 1, TensorId{0}, 64, 0x50000}}),
                     Phase::compute_phase(OpId{1}, {copy_command(1, 1, {TensorId{0}})}),
                     Phase::compute_phase(OpId{2}, {copy_command(1, 1, {TensorId{0}})})};
  // Tensor 0's source home on tile 0 lives for the whole program. Its home on tile 1 exists only
  // from phase 2, so phase 1 can read it only from the window.
  schedule.allocations =
      AllocationStore({Allocation{TensorId{0}, 0, 0x60000, 64, 0, LIVE_FOREVER, AllocationKind::home()},
                       home(1, 1, 0x60000, 1, 3), home(0, 1, 0x70000, 2, 3)});
  return schedule;
}

TEST(TilePrograms, DirectStagingServesOnlyTheComputePhaseRightAfterItsExchange) {
  const auto programs = lower_tile_programs(staged_schedule(), exchange::Topology::k840());
  ASSERT_TRUE(programs) << failure(programs);
  std::vector<std::uint32_t> inputs;
  for (const LoweredTileStep& step : (*programs)[1].steps) {
    if (const auto* compute = step.as_compute()) {
      // Index 0 is tensor 0, the only input of tile 1's copy.
      inputs.push_back(compute->command.input_addresses[0]);
    }
  }
  // Phase 1 directly follows the exchange and reads the window. Phase 2 does not directly follow
  // it and falls back to the home.
  EXPECT_EQ(inputs, (std::vector<std::uint32_t>{0x50000, 0x70000}));
}

// Every kernel operand lowering resolves is the answer the planners get for it from read_compute_input
// and direct_staging_before: the copy the exchange phase directly before delivered (the last one), a
// staging buffer filled earlier, or the live home.
TEST(TilePrograms, EveryKernelOperandIsTheSharedAnswerForItsPhase) {
  Schedule staged = staged_schedule();
  // Tile 1 also receives tensor 2 in phase 0, into a buffer that phase 1 reads.
  staged.phases[0].as_exchange()->transfers.push_back(Transfer{0, 1, TensorId{2}, 64, std::nullopt});
  staged.allocations.push(Allocation{TensorId{2}, 0, 0x60100, 64, 0, LIVE_FOREVER, AllocationKind::home()});
  // Tensor 2's staging buffer on tile 1 is live over phases 0..1, that is, phase 0 only under the
  // half-open rule, yet phase 1 is expected to read it.
  staged.allocations.push(Allocation{TensorId{2}, 1, 0x50200, 64, 0, 1, AllocationKind::exchange_staging(0)});
  // From phase 2 on, tensor 2 is read from its own home on tile 1.
  staged.allocations.push(home(2, 1, 0x70100, 2, 3));
  staged.phases[1].as_compute()->commands.push_back(copy_command(1, 1, {TensorId{2}}));
  staged.phases[2].as_compute()->commands.push_back(copy_command(1, 1, {TensorId{2}}));
  // The encoder compiled with default options is a second, larger schedule checked against the
  // same planners.
  const Result<Schedule> encoder = compile(*encoder_graph(EncoderConfig{}), CompilerOptions{});
  ASSERT_TRUE(encoder) << encoder.error().display();

  for (const Schedule* schedule : std::initializer_list<const Schedule*>{&staged, &*encoder}) {
    const auto programs = lower_tile_programs(*schedule, exchange::Topology::k840());
    ASSERT_TRUE(programs) << failure(programs);
    const AllocationIndex index(schedule->allocations.values());
    std::vector<std::uint32_t> read;
    for (const LoweredTileProgram& program : *programs) {
      for (const LoweredTileStep& step : program.steps) {
        const auto* compute = step.as_compute();
        // Steps that are not compute steps have no operands to check.
        if (compute == nullptr) {
          continue;
        }
        const LoweredComputeCommand& lowered = compute->command;
        for (std::size_t k = 0; k < lowered.command->inputs.size(); ++k) {
          const TensorId input = lowered.command->inputs[k];
          // direct_staging_before supplies what the exchange phase directly before `lowered.phase`
          // delivered to this tile, if anything, and read_compute_input picks from that and the
          // index.
          const Result<ComputeInputRead> expected = read_compute_input(
              index, direct_staging_before(schedule->phases, lowered.phase, input, program.tile), input, program.tile,
              lowered.phase);
          ASSERT_TRUE(expected) << expected.error().display();
          EXPECT_EQ(lowered.input_addresses[k], expected->address);
          if (schedule == &staged) {
            read.push_back(lowered.input_addresses[k]);
          }
        }
      }
    }
    if (schedule == &staged) {
      // In tile, step, input order: phase 1 reads tensor 0 from the window and tensor 2 from its
      // staging buffer; phase 2 reads both from their homes at 0x70000 and 0x70100.
      EXPECT_EQ(read, (std::vector<std::uint32_t>{0x50000, 0x50200, 0x70000, 0x70100}));
    }
  }
}

TEST(TilePrograms, EveryTileGetsOneExchangeStepPerEpochAndIdleTilesShareTheInactiveRow) {
  const auto programs = lower_tile_programs(staged_schedule(), exchange::Topology::k840());
  ASSERT_TRUE(programs) << failure(programs);
  ASSERT_EQ(programs->size(), 4U);
  std::vector<const LoweredTileStep::Exchange*> exchanges;
  for (const LoweredTileProgram& program : *programs) {
    ASSERT_FALSE(program.steps.empty());
    // Phase 0 is the only exchange phase, so each tile's first step is expected to be its exchange
    // step, whether or not the tile takes part in the transfer.
    exchanges.push_back(program.steps[0].as_exchange());
    ASSERT_NE(exchanges.back(), nullptr) << "tile " << program.tile;
    EXPECT_EQ(exchanges.back()->phase, 0U);
    EXPECT_EQ(exchanges.back()->epoch, 0U);
    // Tile 1 runs both compute phases, the others idle in them.
    EXPECT_EQ(program.steps.size(), 3U);
  }
  // Tiles 0 and 1 are the transfer's source and destination and get rows of their own.
  for (const std::size_t tile : {0, 1}) {
    EXPECT_EQ(exchanges[tile]->row->front(), 0x41800003U) << "tile " << tile;
    EXPECT_EQ(exchanges[tile]->row->back(), 0x43A00000U) << "tile " << tile;
  }
  // Tiles 2 and 3 take no part in the transfer and get the inactive row.
  EXPECT_EQ(*exchanges[2]->row, inactive_row());
  // This compares the row pointers, not their contents, so both idle tiles must point at one row
  // object.
  EXPECT_EQ(exchanges[2]->row, exchanges[3]->row) << "one shared inactive row";
}

TEST(TilePrograms, PreparationReportsItsCountsAndTimes) {
  // The sink is installed for the whole test and removed on destruction, so it sees only events
  // raised during this lowering.
  const testing::RecordingEventSink sink;
  const auto programs = lower_tile_programs(staged_schedule(), exchange::Topology::k840());
  ASSERT_TRUE(programs) << failure(programs);
  std::vector<testing::RecordingEventSink::Recorded> prepared;
  for (const auto& event : sink.events()) {
    if (event.message == "prepared tile program lowering") {
      prepared.push_back(event);
    }
  }
  ASSERT_EQ(prepared.size(), 1U);
  EXPECT_EQ(prepared[0].level, EventLevel::Info);
  EXPECT_EQ(prepared[0].target, COMPILER_TARGET);
  std::vector<std::string_view> names;
  for (const EventField& field : prepared[0].fields) {
    names.push_back(field.name);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"allocations", "phases", "commands", "direct_staging",
                                                   "allocation_index_ms", "exchange_ms", "tile_index_ms",
                                                   "total_ms"}));
  // Only the first four fields, the counts, are compared. The four timings that follow vary from
  // run to run, so only their names are checked.
  const std::vector<EventField> counts(prepared[0].fields.begin(), prepared[0].fields.begin() + 4);
  // For staged_schedule there are 3 allocations, 3 phases, and 2 kernel commands (both on tile 1).
  // The one direct_staging is the single transfer that carries a window address.
  EXPECT_EQ(counts, (std::vector<EventField>{{"allocations", std::uint64_t{3}},
                                             {"phases", std::uint64_t{3}},
                                             {"commands", std::uint64_t{2}},
                                             {"direct_staging", std::uint64_t{1}}}));
}

TEST(TilePrograms, ReportsUnresolvableOperandsAndTilesOutsideTheSchedule) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::string expected;
  };
  Schedule between_homes = rehomed_schedule();
  // Phase 1 now writes tensor 0 on tile 0, where neither home is live. The error lists both homes
  // with their half-open ranges.
  between_homes.phases[1] = Phase::compute_phase(OpId{1}, {copy_command(0, 0, {TensorId{0}})});
  Schedule missing_input = rehomed_schedule();
  // Tensor 7 is input 1 and has no allocation anywhere, so the error lists "homes: none".
  missing_input.phases[2] = Phase::compute_phase(OpId{2}, {copy_command(0, 0, {TensorId{0}, TensorId{7}})});
  Schedule command_outside = rehomed_schedule();
  // With tile_count 1, tile 1 is out of range, and the error is reported as an invalid graph, not
  // an allocation failure.
  command_outside.phases[1] = Phase::compute_phase(OpId{1}, {copy_command(1, 0, {})});
  Schedule transfer_outside = rehomed_schedule();
  transfer_outside.phases[1] = Phase::exchange_phase({Transfer{0, 1, TensorId{0}, 4, 0x50000}});
  Schedule transfer_from_outside = rehomed_schedule();
  // Out-of-range sources are checked as well as destinations; here the source is tile 2.
  transfer_from_outside.phases[1] = Phase::exchange_phase({Transfer{2, 0, TensorId{0}, 4, 0x50000}});

  const Case cases[] = {
      {"output without a live home", std::move(between_homes),
       "SRAM allocation failed: kernel copy_u32 output tensor 0 on tile 0 at phase 1 cannot be resolved: SRAM "
       "allocation failed: missing live home allocation for tensor 0 on tile 0 at phase 1; homes: "
       "0x60000/0..1/Home,0x68000/2..3/Home"},
      {"input without a copy on the tile", std::move(missing_input),
       "SRAM allocation failed: kernel copy_u32 input 1 tensor 7 on tile 0 at phase 2 cannot be resolved: SRAM "
       "allocation failed: missing live home allocation for tensor 7 on tile 0 at phase 2; homes: none"},
      {"command on a tile outside the schedule", std::move(command_outside),
       "invalid graph: tile 1 exceeds tile count 1"},
      {"transfer to a tile outside the schedule", std::move(transfer_outside),
       "invalid graph: tile 1 exceeds tile count 1"},
      {"transfer from a tile outside the schedule", std::move(transfer_from_outside),
       "invalid graph: tile 2 exceeds tile count 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(lower_tile_programs(c.schedule, exchange::Topology::k840())), c.expected) << c.name;
  }

  const Schedule schedule = rehomed_schedule();
  // A prepared context can also be asked for a tile directly, and it reports the same out-of-range
  // error as the whole-schedule call.
  const auto context = prepare_tile_program_lowering(schedule, exchange::Topology::k840());
  ASSERT_TRUE(context);
  const auto outside = context->lower(1, true);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "invalid graph: tile 1 exceeds tile count 1");
}

TEST(TilePrograms, SeveralFailingTilesReportTheLowestNumberedOne) {
  // Tile 0 fails only in the last of many phases; tiles 40 and 63 fail at once in phase 0, so on a
  // pool of several threads they fail first.
  constexpr std::uint64_t PHASES = 5000;
  Schedule schedule;
  schedule.tile_count = 64;
  for (std::uint64_t phase = 0; phase < PHASES; ++phase) {
    std::vector<SharedKernelCommand> commands = {copy_command(0, phase, {})};
    if (phase + 1 < PHASES) {
      // Tensor `phase` is live for exactly its own phase, phase to phase + 1. The last phase,
      // 4999, gets no home, so tile 0 fails only there.
      schedule.allocations.push(home(phase, 0, 0x60000, phase, phase + 1));
    }
    if (phase == 0) {
      // Tensor 5000 never gets a home, so tiles 40 and 63 fail at phase 0.
      commands.push_back(copy_command(40, PHASES, {}));
      commands.push_back(copy_command(63, PHASES, {}));
    }
    schedule.phases.push_back(Phase::compute_phase(OpId{phase}, std::move(commands)));
  }
  // Repeated runs give different thread interleavings, and each must still report tile 0's error.
  for (int run = 0; run < 20; ++run) {
    ASSERT_EQ(failure(lower_tile_programs(schedule, exchange::Topology::k840())),
              "SRAM allocation failed: kernel copy_u32 output tensor 4999 on tile 0 at phase 4999 cannot be "
              "resolved: SRAM allocation failed: missing live home allocation for tensor 4999 on tile 0 at phase "
              "4999; homes: none")
        << "run " << run;
  }
}


// The schedule without the homes of the given (tensor, tile) pairs.
Schedule without_homes(Schedule schedule, const std::vector<std::pair<std::uint64_t, std::uint16_t>>& dropped) {
  // Drops every allocation whose tensor and tile match a listed pair, whatever its kind.
  schedule.allocations.retain([&](const Allocation& allocation) {
    return std::ranges::find(dropped, std::pair(allocation.tensor.value, allocation.tile)) == dropped.end();
  });
  return schedule;
}

TEST(TilePrograms, EveryPoolSizeLowersTheSamePrograms) {
  // The encoder on every tile of the k840 (lowered on the calling thread) and the ring schedule (on the
  // pool), lowered with the pool held to one thread and then to several. The failing rings lose the
  // homes of outputs of compute phase 42 on tiles 700 and 1400, and also the home of a tensor tile 9
  // sends in exchange phase 35, whose error comes before any tile's.
  CompilerOptions options;
  // The schedule is compiled for 1472 tiles, and every program list below is expected to have that
  // length.
  options.tile_count = 1472;
  const Result<Schedule> encoder = compile(*encoder_graph(EncoderConfig{}), options);
  ASSERT_TRUE(encoder) << encoder.error().display();
  const Schedule ring = testing::ring_schedule();
  // The expected text shows how these bases address tensors: tile 700's output in phase 42 is 40 *
  // 1472 + 700 = 59580, and tile 9's tensor in phase 35 is 33 * 1472 + 9 = 48585.
  const std::uint64_t step_40 = 40 * 1472;
  const std::uint64_t step_33 = 33 * 1472;
  struct Case {
    const char* name;
    Schedule schedule;
    std::string expected;
  };
  const Case cases[] = {
      {"encoder", *encoder, "ok"},
      {"ring", ring, "ok"},
      {"ring with two failing tiles", without_homes(ring, {{step_40 + 1400, 1400}, {step_40 + 700, 700}}),
       "SRAM allocation failed: kernel add_f16 output tensor 59580 on tile 700 at phase 42 cannot be resolved: SRAM "
       "allocation failed: missing live home allocation for tensor 59580 on tile 700 at phase 42; homes: none"},
      {"ring with failing tiles and a failing exchange",
       without_homes(ring, {{step_40 + 700, 700}, {step_33 + 9, 9}}),
       "SRAM allocation failed: missing source allocation for tensor 48585 on tile 9 at phase 35; homes: none; "
       "producers: add_f16/34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference: every tile lowered on its own from a prepared context.
    std::optional<std::vector<LoweredTileProgram>> reference;
    // The reference lowers each tile in turn. Any tile failing resets it, so only schedules that
    // lower fully have a reference.
    if (const auto context = prepare_tile_program_lowering(c.schedule, exchange::Topology::k840())) {
      reference.emplace();
      for (std::uint16_t tile = 0; tile < c.schedule.tile_count; ++tile) {
        if (auto program = context->lower(tile, true)) {
          reference->push_back(std::move(*program));
        } else {
          reference.reset();
          break;
        }
      }
    }
    for (const std::size_t threads : {1, 2, 8}) {
      // The limit holds only while `limit` is in scope, so each pass of the loop runs with its own
      // thread count.
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const Result<std::vector<LoweredTileProgram>> programs =
          lower_tile_programs(c.schedule, exchange::Topology::k840());
      ASSERT_EQ(failure(programs), c.expected) << threads << " pool threads";
      if (programs) {
        // A successful parallel lowering must match a successful serial one; a schedule that
        // lowered in parallel but not serially fails here.
        ASSERT_TRUE(reference.has_value());
        ASSERT_EQ(programs->size(), 1472U);
        EXPECT_TRUE(*programs == *reference) << threads << " pool threads";
      }
    }
  }
}

}  // namespace
}  // namespace trelm
