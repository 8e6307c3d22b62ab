#include "compiler/attention/attention_gather.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "compiler/attention/attention_sizing.h"
#include "compiler/core/checked_size.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/tensor_on_tile.h"
#include "compiler/memory/exchange_phase_load.h"
#include "compiler/memory/tile_choice.h"
#include "compiler/rowwise/tensor_lifetimes.h"
#include "support/defect.h"

namespace trelm::attention {
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint32_t GATHER_ALIGNMENT = 8;

// The tasks of one query row range of one sequence, by head.
struct OutputGroup {
  std::vector<const AttentionTaskPlacement*> tasks;
  std::uint16_t destination_tile = 0;
  TensorId destination;
  std::uint16_t batch_row_start = 0;
  std::uint32_t head_bytes = 0;
  std::vector<TensorHomes> output_homes;  // the caller's homes of each task's output on its tile, by head
};

std::vector<OutputGroup> output_groups(const FlashAttentionPlan& plan) {
  std::vector<const AttentionTaskPlacement*> ordered;
  ordered.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks) {
    ordered.push_back(&task);
  }
  // Stable: tasks that repeat a head keep plan order, and the coverage test reports them.
  std::ranges::stable_sort(ordered, {}, [](const AttentionTaskPlacement* task) {
    return std::tuple(task->batch, task->query_row_start, task->query_rows, task->head);
  });
  std::vector<OutputGroup> groups;
  for (const AttentionTaskPlacement* task : ordered) {
    const bool same_group = !groups.empty() && groups.back().tasks.front()->batch == task->batch &&
                            groups.back().tasks.front()->query_row_start == task->query_row_start &&
                            groups.back().tasks.front()->query_rows == task->query_rows;
    if (!same_group) {
      groups.emplace_back();
    }
    groups.back().tasks.push_back(task);
  }
  return groups;
}

SharedKernelCommand unpack_command(const OutputGroup& group, const AttentionTaskPlacement& task,
                                   std::uint16_t head_dimension) {
  auto key = make_shared_value<SpecializationKey>(
      SpecializationKey{"attention_unpack_head_f16",
                        {task.query_rows, head_dimension},
                        TILE_WORKERS,
                        fmt::format("head-{}-rows-{}", task.head, group.batch_row_start),
                        GATHER_ALIGNMENT,
                        KernelAbi::generic()});
  CommandMetadata metadata{{"label", "gather attention heads"},
                           {"head", std::to_string(task.head)},
                           {"row_start", std::to_string(group.batch_row_start)},
                           {"rows", std::to_string(task.query_rows)}};
  return make_shared_value<KernelCommand>(KernelCommand{
      group.destination_tile,
      group.destination,
      {task.output, task.output},
      {task.query_rows, static_cast<std::uint32_t>(std::uint32_t{task.head} * head_dimension)},
      std::move(key),
      std::move(metadata)});
}

// One exchange phase of the gather and the compute phase that unpacks what it delivered.
struct GatherPass {
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
  ExchangePhaseLoad load;
  // The outputs the compute phase reads on each destination tile. Lowering reads a tensor staged on a
  // tile in the exchange phase before from its staged copy, so a pass delivers a tensor to a tile once
  // and never beside a read of the tensor's own home there.
  std::unordered_set<TensorOnTile, TensorOnTileHash> read;
};

// The gather's phases from `phase_start` on: per window of `heads_per_pass` heads, passes whose
// exchange phases stay encodable, a head that does not fit one going to the window's next pass. Every
// task output is checked where the passes read it: the unpack command and the transfer name the
// task's tensor, so the output must be where lowering finds that tensor, over the phases that read
// it, and one that travels must start on a whole word.
Result<std::vector<Phase>> gather_phases(const std::vector<OutputGroup>& groups, std::uint16_t head_dimension,
                                         std::uint32_t head_count, std::uint32_t heads_per_pass,
                                         std::uint32_t largest_head_bytes, std::uint16_t tile_count,
                                         std::uint64_t phase_start, CallerHomes& caller_homes) {
  std::vector<Phase> phases;
  for (std::uint32_t first_head = 0; first_head < head_count; first_head += heads_per_pass) {
    const std::uint32_t end_head = std::min(first_head + heads_per_pass, head_count);
    std::vector<GatherPass> passes;
    const auto add_pass = [&] {
      passes.push_back(GatherPass{{}, {}, ExchangePhaseLoad(tile_count, largest_head_bytes), {}});
      return passes.size() - 1;
    };
    // The first pass that takes the transfer and reads its tensor on the destination nowhere else, or a
    // new one.
    const auto pass_for = [&](const Transfer& transfer, const TensorOnTile& delivered) {
      for (std::size_t pass = 0; pass < passes.size(); ++pass) {
        if (!passes[pass].read.contains(delivered) && passes[pass].load.admits(transfer)) {
          return pass;
        }
      }
      return add_pass();
    };
    add_pass();
    const auto transfer_of = [first_head](const OutputGroup& group, const AttentionTaskPlacement& task) {
      return Transfer{task.tile, group.destination_tile, task.output, group.head_bytes,
                      EXCHANGE_WINDOW_BASE + (task.head - first_head) * group.head_bytes};
    };
    // Heads on their destination are unpacked from their home in the window's first pass.
    for (const OutputGroup& group : groups) {
      for (std::uint32_t head = first_head; head < end_head; ++head) {
        const AttentionTaskPlacement& task = *group.tasks[head];
        if (task.tile == group.destination_tile) {
          passes.front().read.insert(TensorOnTile{task.output, task.tile});
        }
      }
    }
    std::vector<std::size_t> pass_of;  // by group, then head
    for (const OutputGroup& group : groups) {
      for (std::uint32_t head = first_head; head < end_head; ++head) {
        const AttentionTaskPlacement& task = *group.tasks[head];
        if (task.tile == group.destination_tile) {
          pass_of.push_back(0);
          continue;
        }
        const Transfer transfer = transfer_of(group, task);
        const TensorOnTile delivered{task.output, group.destination_tile};
        const std::size_t pass = pass_for(transfer, delivered);
        passes[pass].load.add(transfer);
        passes[pass].read.insert(delivered);
        pass_of.push_back(pass);
      }
    }
    std::size_t next = 0;
    for (const OutputGroup& group : groups) {
      for (std::uint32_t head = first_head; head < end_head; ++head) {
        const AttentionTaskPlacement& task = *group.tasks[head];
        const std::size_t pass = pass_of[next++];
        const std::uint64_t exchange_phase = phase_start + phases.size() + 2 * pass;
        const bool local = task.tile == group.destination_tile;
        const CallerView view{task.output,  task.tile, task.output_address, group.head_bytes,
                              local ? exchange_phase + 1 : exchange_phase, exchange_phase + 2};
        const TensorHomes& homes = group.output_homes[head];
        TRELM_TRY(local ? check_view_read_by_kernel(caller_homes, homes, view, "attention output", "head")
                        : check_view_addressed(homes, view, "attention output", "head"));
        if (!local) {
          TRELM_TRY(check_word_address("attention output", task.output, task.tile, task.output_address));
          passes[pass].transfers.push_back(transfer_of(group, task));
        }
        passes[pass].commands.push_back(unpack_command(group, task, head_dimension));
      }
    }
    for (GatherPass& pass : passes) {
      phases.push_back(Phase::exchange_phase(std::move(pass.transfers)));
      phases.push_back(Phase::compute_phase(OpId{phase_start + phases.size()}, std::move(pass.commands)));
    }
  }
  return phases;
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(Schedule& schedule,
                                                                                 const FlashAttentionPlan& plan,
                                                                                 std::uint32_t data_base,
                                                                                 std::uint32_t data_limit) {
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, {&arena, 1});
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  const bool aligned_arenas = std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % GATHER_ALIGNMENT == 0 && arena.base < arena.limit;
  });
  if (plan.tasks.empty() || arenas.empty() || !aligned_arenas) {
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  }
  TRELM_TRY(check_caller_schedule(schedule));
  for (const AttentionTaskPlacement& task : plan.tasks) {
    TRELM_TRY(check_tile(task.tile, schedule.tile_count, "an attention task"));
  }
  TRELM_TRY(check_arenas(arenas));
  std::uint32_t head_count = 0;
  std::uint32_t query_sequence_length = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    head_count = std::max(head_count, std::uint32_t{task.head} + 1);
    query_sequence_length = std::max(query_sequence_length, std::uint32_t{task.query_row_start} + task.query_rows);
  }
  const std::uint64_t hidden = std::uint64_t{head_count} * plan.head_dimension;
  if (hidden > UINT16_MAX) {
    return graph_error("attention hidden size overflow");
  }
  // A head of an odd dimension may be an odd number of FP16 values, which the exchange cannot send.
  if (plan.head_dimension % 2 != 0) {
    return graph_error("attention output gather requires an even head dimension");
  }
  const auto hidden_size = static_cast<std::uint16_t>(hidden);
  std::vector<OutputGroup> groups = output_groups(plan);

  // The caller's homes of every task output, looked up before anything is appended.
  CallerHomes caller_homes(schedule);
  const std::uint64_t first_compute_phase = schedule.phases.size() + 1;
  const MemoryArena window = arena_span(arenas);
  OccupiedIntervalsByTile occupied =
      take_occupied_intervals(schedule, first_compute_phase, LIVE_FOREVER, window.base, window.limit);
  std::vector<bool> is_destination(schedule.tile_count, false);
  TRELM_TRY_ASSIGN(FreshTensorIds destinations, FreshTensorIds::after(schedule, "attention"));
  TileChooser chooser;
  std::vector<Allocation> destination_homes;
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  for (std::size_t index = 0; index < groups.size(); ++index) {
    OutputGroup& group = groups[index];
    const AttentionTaskPlacement& first = *group.tasks.front();
    const std::uint64_t batch_row_start = std::uint64_t{first.batch} * query_sequence_length + first.query_row_start;
    if (batch_row_start > UINT16_MAX) {
      return graph_error("attention output row index overflow");
    }
    group.batch_row_start = static_cast<std::uint16_t>(batch_row_start);
    bool complete = group.tasks.size() == head_count;
    for (std::size_t head = 0; complete && head < group.tasks.size(); ++head) {
      complete = group.tasks[head]->head == head;
    }
    if (!complete) {
      return graph_error("attention output has incomplete head coverage");
    }
    for (const AttentionTaskPlacement* task : group.tasks) {
      group.output_homes.push_back(caller_homes.on_tile(task->output, task->tile));
    }
    // The shard holds whole 16-column panels, so a width that is not a multiple of 16 is padded.
    TRELM_TRY_ASSIGN(
        const std::uint32_t activation_bytes,
        checked_bytes({first.query_rows, round_up_to_16(hidden_size), FP16_BYTES}, "attention output shard"));
    group.head_bytes = static_cast<std::uint32_t>(std::uint64_t{first.query_rows} * plan.head_dimension * 2);

    // A tile that already holds one of the group's heads first, then the least occupied, then the lowest.
    const auto holds_a_head = [&group](std::uint16_t tile) {
      return std::ranges::any_of(group.tasks,
                                 [tile](const AttentionTaskPlacement* task) { return task->tile == tile; });
    };
    std::optional<TilePlacement> placement =
        chooser.place(occupied, activation_bytes, arenas, GATHER_ALIGNMENT,
                      [&](std::uint16_t tile) { return !is_destination[tile] && holds_a_head(tile); });
    if (!placement) {
      placement = chooser.place(occupied, activation_bytes, arenas, GATHER_ALIGNMENT,
                                [&](std::uint16_t tile) { return !is_destination[tile] && !holds_a_head(tile); });
    }
    if (!placement) {
      return memory_error("no distinct tile can hold a {}-byte attention output shard", activation_bytes);
    }
    is_destination[placement->tile] = true;
    group.destination_tile = placement->tile;
    TRELM_TRY_ASSIGN(group.destination, destinations.take());
    destination_homes.push_back(Allocation{group.destination, placement->tile, placement->address, activation_bytes,
                                           first_compute_phase, LIVE_FOREVER, AllocationKind::home()});
    shards.push_back(RowShardPlacement{placement->tile, group.batch_row_start, first.query_rows, hidden_size,
                                       group.destination, placement->address});
  }

  const std::uint32_t maximum_head_bytes =
      std::ranges::max(groups, {}, &OutputGroup::head_bytes).head_bytes;
  const std::uint32_t heads_per_pass = std::min(EXCHANGE_WINDOW_BYTES / maximum_head_bytes, head_count);
  if (heads_per_pass == 0) {
    return graph_error("one attention head row shard is {} bytes, larger than the exchange window",
                       maximum_head_bytes);
  }
  TRELM_TRY_ASSIGN(std::vector<Phase> phases,
                   gather_phases(groups, plan.head_dimension, head_count, heads_per_pass, maximum_head_bytes,
                                 schedule.tile_count, schedule.phases.size(), caller_homes));

  // Nothing below fails but the ending of the task outputs, which changes nothing when it refuses.
  const std::size_t allocation_count = schedule.allocations.size();
  const std::size_t phase_count = schedule.phases.size();
  schedule.allocations.extend(std::move(destination_homes));
  std::ranges::move(phases, std::back_inserter(schedule.phases));
  std::vector<TensorId> outputs;
  outputs.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks) {
    outputs.push_back(task.output);
  }
  if (Result<void> ended = rowwise::end_tensor_lifetimes(schedule, outputs); !ended) {
    schedule.allocations.with_mutable_values([allocation_count](std::vector<Allocation>& values) {
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(allocation_count), values.end());
    });
    schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phase_count), schedule.phases.end());
    return std::unexpected(std::move(ended).error());
  }
  return shards;
}

}  // namespace trelm::attention
