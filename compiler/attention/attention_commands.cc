/*
 * Turns a planned attention into schedule phases. For each key batch, an exchange phase copies
 * each task's key and value blocks held on other tiles into side-by-side slots of the exchange
 * window on the task's tile. The compute phase that follows runs the scores, softmax,
 * weighted-values and merge kernels for each block and task. A last compute phase converts each
 * task's accumulator to FP16. KeyBatchBuilder keeps the plan, config and batching by reference and
 * caches per-task specialization keys, so it must not outlive them, and the plan's task list must
 * stay fixed while it runs.
 */
#include "compiler/attention/attention_commands.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "compiler/attention/attention_sizing.h"
#include "compiler/core/checked_size.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule.h"
#include "support/defect.h"

namespace trelm::attention {
namespace {

constexpr std::uint32_t KERNEL_ALIGNMENT = 8;
// The matrix kernels read up to 16 bytes past the end of their left operand.
constexpr std::uint32_t LEFT_ACCESS_TAIL_BYTES = 16;

// Kernels come in two variants per operand: one sized for the largest rows the partition produced and
// one for the rows one fewer.
const char* size_word(bool large) {
  return large ? "large" : "small";
}

// How a key block's result meets the accumulator: the only block, the first, a later or the last one.
enum class MergeRole : std::uint8_t { Single, Initial, Middle, Final };
// Sizes the per-task merge key array, which is indexed by the role's value, so it must equal the
// number of MergeRole enumerators.
constexpr std::size_t MERGE_ROLES = 4;

// Three blocks give Initial, Middle and Final for blocks 0, 1 and 2. A single block is both first
// and last and gets Single.
MergeRole merge_role(std::uint32_t block, std::uint32_t blocks) {
  const bool first = block == 0;
  const bool last = block + 1 == blocks;
  if (first && last) {
    return MergeRole::Single;
  }
  if (first) {
    return MergeRole::Initial;
  }
  return last ? MergeRole::Final : MergeRole::Middle;
}

const char* merge_role_name(MergeRole role) {
  switch (role) {
    case MergeRole::Single: return "single";
    case MergeRole::Initial: return "initial";
    case MergeRole::Middle: return "middle";
    case MergeRole::Final: return "final";
  }
  // Reached only by a role value outside the four enumerators.
  TRELM_DEFECT("merge role {}", static_cast<int>(role));
}

// rows x columns FP16 elements of a tensor the planner has already sized within 32 bits.
std::uint32_t fp16_bytes(std::uint64_t rows, std::uint64_t columns) {
  // An overflow stops with an assertion rather than returning an error. For example, 12 rows × 80
  // columns give 1920 bytes.
  const std::optional<std::uint32_t> bytes = product_u32({rows, columns, FP16_BYTES});
  TRELM_ASSERT(bytes.has_value(), "attention operand of {} x {} FP16 elements beyond 32 bits", rows, columns);
  return *bytes;
}

SharedSpecializationKey make_key(std::string operation, std::vector<std::uint64_t> shape, std::string role,
                                 KernelAbi abi) {
  // Every key carries TILE_WORKERS and KERNEL_ALIGNMENT. Keys are shared values so that several
  // commands can point at one key.
  return make_shared_value<SpecializationKey>(SpecializationKey{
      std::move(operation), std::move(shape), TILE_WORKERS, std::move(role),
      KERNEL_ALIGNMENT, std::move(abi)});
}

SharedKernelCommand make_command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                                 std::vector<std::uint32_t> arguments, SharedSpecializationKey key,
                                 CommandMetadata metadata) {
  return make_shared_value<KernelCommand>(KernelCommand{tile, output, std::move(inputs), std::move(arguments),
                                                             std::move(key), std::move(metadata)});
}

// The largest rows the balanced partitions produced: the "large" kernel variants are sized for them.
struct PlannedRows {
  std::uint16_t query = 0;
  std::uint16_t key = 0;
};

// Scans every task and key block; with none, both maxima stay 0.
PlannedRows maximum_planned_rows(const FlashAttentionPlan& plan) {
  PlannedRows rows;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    rows.query = std::max(rows.query, task.query_rows);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    rows.key = std::max(rows.key, block.key_rows);
  }
  return rows;
}

// Builds the phases of one plan; keeps the quantities every command needs.
class KeyBatchBuilder {
public:
  // maximum_rows_ is computed once here. task_keys_ gets one empty entry per task, filled on that
  // task's first block.
  KeyBatchBuilder(const FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                  const AttentionKeyBatching& batching)
      : plan_(plan),
        config_(config),
        batching_(batching),
        maximum_rows_(maximum_planned_rows(plan)),
        task_keys_(plan.tasks.size()) {}

  // Key blocks [first, end) of every task: transfers into `transfers`, commands into `commands`.
  void add_key_batch(std::uint32_t first, std::uint32_t end, std::vector<Transfer>& transfers,
                     std::vector<SharedKernelCommand>& commands) {
    for (std::uint32_t block_index = first; block_index < end; ++block_index) {
      // The role comes from the block's index within the whole pair, not within the batch, so only
      // key batch 0 holds Initial or Single blocks.
      const MergeRole role = merge_role(block_index, batching_.key_blocks);
      // This is the block's slot within this batch's staging area. With pair bytes P, block 5 of a
      // batch starting at block 4 stages at offset P. The key fills the slot's first half and the
      // value its second, since P is twice matrix_size.
      const std::uint32_t staging_offset = (block_index - first) * batching_.key_value_pair_bytes;
      for (std::size_t task_index = 0; task_index < plan_.tasks.size(); ++task_index) {
        const AttentionTaskPlacement& task = plan_.tasks[task_index];
        const AttentionKeyValuePlacement& block = block_of(task, block_index);
        // A block owned by the task's own tile moves nowhere, and its commands read it in place.
        if (task.tile != block.tile) {
          const std::uint32_t key_staging = EXCHANGE_WINDOW_BASE + staging_offset;
          transfers.push_back(Transfer{block.tile, task.tile, block.key_tensor, block.matrix_size, key_staging});
          transfers.push_back(
              Transfer{block.tile, task.tile, block.value_tensor, block.matrix_size, key_staging + block.matrix_size});
        }
        // Blocks are the outer loop, so each task's commands run in ascending block order, with
        // Initial merges before Middle and Middle before Final.
        add_block_commands(task_index, block, role, commands);
      }
    }
  }

  SharedKernelCommand finalisation_command(const AttentionTaskPlacement& task) const {
    // Counts the unpadded head dimension: 45 rows × 72 give 3240 elements, or 1620 words, and an
    // odd count such as 15 rounds up to 8 words.
    const std::uint64_t elements = std::uint64_t{task.query_rows} * plan_.head_dimension;
    // Two FP16 results per 32-bit word.
    const auto words = static_cast<std::uint32_t>(ceil_div(elements, 2));
    CommandMetadata metadata{{"label", "Attention FP16 output"},
                             {"batch", std::to_string(task.batch)},
                             {"head", std::to_string(task.head)},
                             {"query_row_start", std::to_string(task.query_row_start)},
                             {"query_rows", std::to_string(task.query_rows)}};
    // Reads the accumulator and the query, takes the word count as its only argument, and writes
    // the task's FP16 output.
    return make_command(task.tile, task.output, {task.accumulator, task.query}, {words},
                        make_key("attention_f32_to_f16", {task.query_rows, plan_.head_dimension},
                                 fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head,
                                             task.query_row_start, query_row_end(task)),
                                 KernelAbi::generic()),
                        std::move(metadata));
  }

private:
  static std::uint32_t query_row_end(const AttentionTaskPlacement& task) {
    // Widened to 32 bits so that start plus rows cannot wrap.
    return std::uint32_t{task.query_row_start} + task.query_rows;
  }

  // The planner lays the blocks out batch, then head, then block; the block of a task's pair with
  // index `block_index` starts where that part of the balanced key partition starts.
  const AttentionKeyValuePlacement& block_of(const AttentionTaskPlacement& task, std::uint32_t block_index) const {
    // With 16 heads and 8 key blocks, block 2 of batch 1, head 3 is pair 19 and sits at index 19 ×
    // 8 + 2 = 154. The assertion checks that the block found there has the task's batch and head
    // and starts where the balanced partition puts that block.
    const std::uint64_t pair = std::uint64_t{task.batch} * config_.attention_heads + task.head;
    const AttentionKeyValuePlacement& block =
        checked_at(plan_.key_values, pair * batching_.key_blocks + block_index);
    const RowPartition part = balanced_partition(config_.sequence_length, batching_.key_blocks,
                                                 static_cast<std::uint16_t>(block_index));
    TRELM_ASSERT(block.batch == task.batch && block.head == task.head && block.key_row_start == part.start,
                 "key block {} of batch {} head {} is out of planner order", block_index, task.batch, task.head);
    return block;
  }

  // The weighted-values and merge kernels of a task are the same for every key block (the merge one per
  // merge role), so their keys are built once and shared.
  struct TaskKeys {
    SharedSpecializationKey weighted_values;
    std::array<SharedSpecializationKey, MERGE_ROLES> merge;
  };

  void add_block_commands(std::size_t task_index, const AttentionKeyValuePlacement& block, MergeRole merge,
                          std::vector<SharedKernelCommand>& commands) {
    const AttentionTaskPlacement& task = plan_.tasks[task_index];
    TaskKeys& keys = task_keys_[task_index];
    const char* query_size = size_word(task.query_rows == maximum_rows_.query);
    const char* key_size = size_word(block.key_rows == maximum_rows_.key);
    const std::uint16_t rows = task.query_rows;
    const std::uint16_t padded = plan_.padded_head_dimension;
    const std::uint16_t columns = plan_.key_block_columns;
    const std::uint32_t key_row_end = std::uint32_t{block.key_row_start} + block.key_rows;

    CommandMetadata scores_metadata{{"label", "FlashAttention QK AMP"},
                                    {"batch", std::to_string(task.batch)},
                                    {"head", std::to_string(task.head)},
                                    {"query_rows", std::to_string(task.query_rows)},
                                    {"key_rows", std::to_string(block.key_rows)}};
    // Scores = query × key, with the shape rows × padded head dimension × key block columns. The
    // ABI gives the sizes of the scores, the query and the key block, and the command takes no
    // argument words.
    commands.push_back(make_command(
        task.tile, task.scores, {task.query, block.key_tensor}, {},
        make_key(fmt::format("attention_qk_init_{}_rows", query_size), {rows, padded, columns},
                 fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head,
                             task.query_row_start, query_row_end(task), block.key_row_start, key_row_end),
                 KernelAbi::pace_with_left_access_tail(fp16_bytes(rows, columns), fp16_bytes(rows, padded),
                                                       block.matrix_size, LEFT_ACCESS_TAIL_BYTES, false)),
        std::move(scores_metadata)));

    // The softmax, weighted-values and merge commands differ in their label only.
    CommandMetadata softmax_metadata =
        task_metadata(task, block, config_, plan_.head_dimension, "FlashAttention block softmax");
    // These copies must be taken before softmax_metadata is moved into its command below.
    CommandMetadata weighted_metadata = softmax_metadata;
    weighted_metadata.insert_or_assign("label", "FlashAttention PV AMP");
    CommandMetadata merge_metadata = softmax_metadata;
    merge_metadata.insert_or_assign("label", "FlashAttention FP32 block merge");
    // The softmax reads the scores, named as both inputs, and writes the weights. Its key names
    // the block's key rows, so it is built per block.
    commands.push_back(make_command(
        task.tile, task.weights, {task.scores, task.scores}, {},
        make_key(fmt::format("attention_softmax_{}_query_{}_key_f16", query_size, key_size), {rows, block.key_rows},
                 fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head,
                             task.query_row_start, query_row_end(task), block.key_row_start, key_row_end),
                 KernelAbi::generic()),
        std::move(softmax_metadata)));
    // Built on the task's first block and then reused, so that block's matrix_size sets the ABI
    // for every block of the task.
    if (!keys.weighted_values) {
      keys.weighted_values =
          make_key(fmt::format("attention_pv_init_{}_rows", query_size), {rows, columns, padded},
                   fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head),
                   KernelAbi::pace_with_left_access_tail(fp16_bytes(rows, padded), fp16_bytes(rows, columns),
                                                         block.matrix_size, LEFT_ACCESS_TAIL_BYTES, false));
    }
    // The weighted values overwrite the scores buffer, which is why that buffer must fit both
    // products.
    commands.push_back(make_command(task.tile, task.scores, {task.weights, block.value_tensor}, {},
                                    keys.weighted_values, std::move(weighted_metadata)));
    // One merge key per task and role, built on first use.
    SharedSpecializationKey& merge_key = keys.merge[static_cast<std::size_t>(merge)];
    if (!merge_key) {
      merge_key = make_key(fmt::format("attention_merge_{}_query_{}_block_f16", query_size, merge_role_name(merge)),
                           {rows, plan_.head_dimension},
                           fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head),
                           KernelAbi::generic());
    }
    // The merge updates the accumulator from the weighted values, now in the scores buffer, and
    // from the weights.
    commands.push_back(make_command(task.tile, task.accumulator, {task.scores, task.weights}, {}, merge_key,
                                    std::move(merge_metadata)));
  }

  const FlashAttentionPlan& plan_;
  const FlashAttentionConfig& config_;
  const AttentionKeyBatching& batching_;
  PlannedRows maximum_rows_;
  std::vector<TaskKeys> task_keys_;  // by task index
};

}  // namespace

// 12 blocks at 5 per exchange give 3 batches of 5, 5 and 2 blocks.
std::uint32_t AttentionKeyBatching::key_batches() const {
  TRELM_ASSERT(key_blocks_per_exchange != 0, "key batches of zero blocks");
  // At most key_blocks, so it fits.
  return static_cast<std::uint32_t>(ceil_div(key_blocks, key_blocks_per_exchange));
}

// The causal flag is always false, and the sequence length is taken from the config.
CommandMetadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                              const FlashAttentionConfig& config, std::uint16_t head_dimension,
                              std::string_view label) {
  return CommandMetadata{{"label", label},
                         {"batch", std::to_string(task.batch)},
                         {"head", std::to_string(task.head)},
                         {"sequence_length", std::to_string(config.sequence_length)},
                         {"head_dimension", std::to_string(head_dimension)},
                         {"query_row_start", std::to_string(task.query_row_start)},
                         {"query_rows", std::to_string(task.query_rows)},
                         {"key_row_start", std::to_string(block.key_row_start)},
                         {"key_rows", std::to_string(block.key_rows)},
                         {"causal", "false"}};
}

void append_key_batch_phases(FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                             const AttentionKeyBatching& batching) {
  KeyBatchBuilder builder(plan, config, batching);
  std::vector<Phase>& phases = plan.schedule.phases;
  const std::uint32_t batches = batching.key_batches();
  // `batch` counts key batches, not data batches.
  for (std::uint32_t batch = 0; batch < batches; ++batch) {
    const std::uint32_t first = batch * batching.key_blocks_per_exchange;
    // The last key batch may be short: 12 blocks at 5 per exchange end with the blocks [10, 12).
    const std::uint32_t end = std::min<std::uint32_t>(first + batching.key_blocks_per_exchange, batching.key_blocks);
    std::vector<Transfer> transfers;
    std::vector<SharedKernelCommand> commands;
    // Four commands per task and block: scores, softmax, weighted values and merge.
    commands.reserve(std::size_t{end - first} * plan.tasks.size() * 4);
    builder.add_key_batch(first, end, transfers, commands);
    // Each exchange phase precedes its compute phase, so the staged blocks are in place before the
    // kernels read them.
    phases.push_back(Phase::exchange_phase(std::move(transfers)));
    // phases.size() is read before the push, so the OpId is the index that the compute phase
    // takes.
    phases.push_back(Phase::compute_phase(OpId{phases.size()}, std::move(commands)));
  }
  std::vector<SharedKernelCommand> finalisation;
  finalisation.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks) {
    finalisation.push_back(builder.finalisation_command(task));
  }
  // The finalisation phase follows every key batch, with one command per task.
  phases.push_back(Phase::compute_phase(OpId{phases.size()}, std::move(finalisation)));
}

}  // namespace trelm::attention
