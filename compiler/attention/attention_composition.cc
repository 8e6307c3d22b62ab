#include "compiler/attention/attention_composition.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "compiler/attention/attention_balancing.h"
#include "compiler/attention/attention_sizing.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/alias_backing.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/row_fragments.h"
#include "compiler/core/schedule_composition.h"
#include "compiler/core/schedule_rewrite.h"
#include "compiler/memory/exchange_phase_load.h"
#include "compiler/memory/staging_window.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm::attention {
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint32_t PACK_ALIGNMENT = 8;
// The pack kernels take block-local row offsets in 10-bit fields.
constexpr std::uint32_t BLOCK_LOCAL_ROW_LIMIT = 0x400;

// True when the shards, ordered by first row, cover [0, total) without gap or overlap.
bool tiles_rows_exactly(std::span<const RowShardPlacement> shards, std::uint64_t total) {
  std::vector<RowShardPlacement> ordered(shards.begin(), shards.end());
  std::ranges::stable_sort(ordered, {}, &RowShardPlacement::row_start);
  std::uint64_t next_row = 0;
  for (const RowShardPlacement& shard : ordered) {
    if (shard.row_start != next_row) {
      return false;
    }
    next_row += shard.rows;
  }
  return next_row == total;
}

Result<void> check_source_layouts(std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
                                  std::span<const RowShardPlacement> value, const FlashAttentionConfig& config,
                                  std::uint16_t query_sequence_length) {
  if (query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards");
  }
  const std::uint64_t query_total_rows = std::uint64_t{config.batch_size} * query_sequence_length;
  const std::uint64_t key_value_total_rows = std::uint64_t{config.batch_size} * config.sequence_length;
  const bool query_shards_fit = std::ranges::all_of(
      query, [&](const RowShardPlacement& shard) { return shard.columns == config.hidden_size; });
  // Duplicated or overlapping shards could still add up to the totals and leave rows unpacked.
  if (!query_shards_fit || !tiles_rows_exactly(query, query_total_rows) ||
      !tiles_rows_exactly(key, key_value_total_rows)) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  for (std::size_t pair = 0; pair < key.size(); ++pair) {
    const RowShardPlacement& key_shard = key[pair];
    const RowShardPlacement& value_shard = value[pair];
    const bool matches = key_shard.row_start == value_shard.row_start && key_shard.rows == value_shard.rows &&
                         key_shard.columns == config.hidden_size && value_shard.columns == config.hidden_size;
    if (!matches) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }
  return {};
}

Result<void> check_shards(std::span<const RowShardPlacement> shards, std::uint16_t tile_count,
                               std::string_view what) {
  for (const RowShardPlacement& shard : shards) {
    TRELM_TRY(check_tile(shard.tile, tile_count, what));
    // Pack strips travel from the shard's address.
    TRELM_TRY(check_word_address("attention source", shard.tensor, shard.tile, shard.address));
  }
  return {};
}

// Plans and balances; under automatic query blocking a balancing failure is retried with one query
// block fewer until one block remains.
Result<FlashAttentionPlan> plan_balanced_attention(const Schedule& schedule, const FlashAttentionConfig& config,
                                                   std::uint16_t query_sequence_length,
                                                   std::span<const MemoryArena> arenas) {
  const bool automatic_query_blocking = config.query_block_rows == 0;
  FlashAttentionConfig planned_config = config;
  while (true) {
    TRELM_TRY_ASSIGN(FlashAttentionPlan candidate, plan_flash_attention_for_relocation(planned_config));
    Result<void> balanced = balance_attention_tiles_for_parent(schedule, candidate, arenas, PROVISIONAL_PACK_END);
    if (balanced) {
      return candidate;
    }
    if (!automatic_query_blocking) {
      return std::unexpected(std::move(balanced).error());
    }
    const std::uint64_t query_blocks = ceil_div(query_sequence_length, candidate.query_block_rows);
    if (query_blocks <= 1) {
      return std::unexpected(std::move(balanced).error());
    }
    // At most the query length, so it fits 16 bits.
    planned_config.query_block_rows = static_cast<std::uint16_t>(ceil_div(query_sequence_length, query_blocks - 1));
  }
}

struct PackPass {
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
  StagingWindow staging;      // the destinations' exchange windows in this pass
  ExchangePhaseLoad load;     // what keeps the pass's exchange phase encodable
};

// The 16-column panels of a shard row that hold one head's columns.
struct HeadColumns {
  std::uint32_t panel = 0;    // the first panel
  std::uint32_t offset = 0;   // the head's first column within it
  std::uint32_t columns = 0;  // whole panels, in columns
};

HeadColumns head_columns(std::uint16_t head, std::uint16_t head_dimension) {
  const std::uint32_t first_column = std::uint32_t{head} * head_dimension;
  const std::uint32_t offset = first_column % A16_PANEL_COLUMNS;
  return HeadColumns{first_column / A16_PANEL_COLUMNS, offset,
                     static_cast<std::uint32_t>(ceil_div(offset + head_dimension, A16_PANEL_COLUMNS)) *
                         A16_PANEL_COLUMNS};
}

const char* pack_operation(AttentionPackKind kind) {
  switch (kind) {
  case AttentionPackKind::Query:
    return "attention_pack_query_f16";
  case AttentionPackKind::Key:
    return "attention_pack_key_f16";
  case AttentionPackKind::Value:
    return "attention_pack_value_f16";
  }
  TRELM_DEFECT("attention pack kind {}", static_cast<int>(kind));
}

// What the pack passes of one kind append to the caller's schedule.
struct PackedPasses {
  std::vector<Allocation> aliases;  // one per strip read
  std::vector<Phase> phases;        // an exchange and a compute phase per pass
};

// One destination block of a pack: rows [row_start, row_start + rows) of the flattened source matrix.
struct PackTarget {
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t head = 0;
  std::uint16_t tile = 0;
  TensorId output;
};

class AttentionPacker {
public:
  // Passes from `phase_start` on, over a schedule of `tile_count` tiles; `source_homes` are the caller's
  // homes of every source shard's tensor on its tile.
  AttentionPacker(std::uint16_t tile_count, std::uint64_t phase_start, FreshTensorIds& tensor_ids,
                  std::span<const RowShardPlacement> source, std::span<const TensorHomes> source_homes,
                  std::uint16_t head_dimension, std::uint32_t largest_strip_bytes, AttentionPackKind kind)
      : tile_count_(tile_count),
        tensor_ids_(tensor_ids),
        source_(source),
        source_homes_(source_homes),
        head_dimension_(head_dimension),
        largest_strip_bytes_(largest_strip_bytes),
        operation_(pack_operation(kind)),
        phase_start_(phase_start) {
    TRELM_ASSERT(source_homes.size() == source.size(), "{} source shards but homes of {}", source.size(),
                 source_homes.size());
    add_pass();
  }

  // Copies every source piece that overlaps the target's rows; the pieces must cover them once.
  Result<void> append_range(const PackTarget& target) {
    const std::uint32_t row_end = std::uint32_t{target.row_start} + target.rows;
    const RowCover cover = cover_rows(source_, RowPartition{target.row_start, target.rows},
                                      [](const RowShardPlacement& shard) {
                                        return RowPartition{shard.row_start, shard.rows};
                                      });
    // The pack rule sums the rows it copies, segment by segment, so rows of overlapping shards count
    // twice; the composition refuses overlapping layouts before it packs.
    std::uint32_t covered = 0;
    for (const RowFragment& fragment : cover.fragments) {
      TRELM_TRY(append_segment(target, fragment.source, fragment.source_row_start, fragment.destination_row_start,
                               fragment.copy_rows));
      const auto sum = checked_add(covered, std::uint32_t{fragment.copy_rows});
      if (!sum) {
        return graph_error("attention packed row coverage overflow");
      }
      covered = *sum;
    }
    if (covered != target.rows) {
      return graph_error("attention rows {}..{} have only {} source rows", target.row_start, row_end, covered);
    }
    return {};
  }

  // Every pass as an exchange phase and its compute phase, numbered from the first pass's phase, and
  // the strip aliases they read.
  PackedPasses finish() {
    PackedPasses packed{std::move(aliases_), {}};
    for (PackPass& pass : passes_) {
      packed.phases.push_back(Phase::exchange_phase(std::move(pass.transfers)));
      const OpId op{phase_start_ + packed.phases.size()};
      packed.phases.push_back(Phase::compute_phase(op, std::move(pass.commands)));
    }
    passes_.clear();
    return packed;
  }

private:
  void add_pass() {
    passes_.push_back(PackPass{{}, {}, StagingWindow{}, ExchangePhaseLoad(tile_count_, largest_strip_bytes_)});
  }

  // The first pass whose exchange window on the destination still has room for the strip and whose
  // exchange phase still encodes with it, or a new one.
  std::size_t pass_for(const Transfer& strip) {
    for (std::size_t pass = 0; pass < passes_.size(); ++pass) {
      const PackPass& candidate = passes_[pass];
      if (candidate.staging.fits(strip.destination_tile, strip.bytes) && candidate.load.admits(strip)) {
        return pass;
      }
    }
    add_pass();
    return passes_.size() - 1;
  }

  // Graph error unless a home of the shard's tensor on its tile holds the strip while the pass reads it.
  Result<void> check_source_home(std::size_t index, std::uint32_t address, std::uint32_t bytes,
                                 std::uint64_t live_from, std::uint64_t live_until) {
    const RowShardPlacement& shard = source_[index];
    return check_view_held(checked_at(source_homes_, index),
                           CallerView{shard.tensor, shard.tile, address, bytes, live_from, live_until},
                           "attention source", "strip");
  }

  Result<void> append_segment(const PackTarget& target, std::size_t index, std::uint32_t source_row_start,
                              std::uint32_t destination_row_start, std::uint32_t copy_rows) {
    const RowShardPlacement& shard = source_[index];
    if (source_row_start >= BLOCK_LOCAL_ROW_LIMIT || destination_row_start >= BLOCK_LOCAL_ROW_LIMIT) {
      return graph_error("attention pack block-local row offset exceeds 10-bit ABI");
    }
    // The 16-column panels of the shard that hold the head's columns, over all rows of the shard.
    const HeadColumns head = head_columns(target.head, head_dimension_);
    const std::uint32_t source_panel = head.panel;
    const std::uint32_t source_offset = head.offset;
    const std::uint64_t strip_bytes = std::uint64_t{shard.rows} * head.columns * 2;
    if (strip_bytes > MAX_TRANSFER_BYTES) {
      return graph_error("attention source shard is {} bytes, larger than one exchange transfer", strip_bytes);
    }
    const auto bytes = static_cast<std::uint32_t>(strip_bytes);
    const std::uint64_t source_address =
        std::uint64_t{shard.address} + std::uint64_t{source_panel} * shard.rows * A16_PANEL_ROW_BYTES;
    if (source_address > UINT32_MAX) {
      return memory_error("attention source address overflow");
    }

    const bool local = target.tile == shard.tile;
    TRELM_TRY_ASSIGN(const TensorId alias, tensor_ids_.take());
    Transfer strip{shard.tile, target.tile, alias, bytes, std::nullopt};
    const std::size_t pass = local ? 0 : pass_for(strip);
    const std::uint64_t exchange_phase = phase_start_ + 2 * pass;
    const std::uint64_t compute_phase = exchange_phase + 1;
    TRELM_TRY(check_source_home(index, static_cast<std::uint32_t>(source_address), bytes, exchange_phase,
                                compute_phase + 1));
    aliases_.push_back(Allocation{alias, shard.tile, static_cast<std::uint32_t>(source_address), bytes,
                                  exchange_phase, compute_phase + 1, AllocationKind::home_alias(shard.tensor)});
    PackPass& pack_pass = passes_[pass];
    if (!local) {
      // The pass was chosen with room for the strip (a new pass holds any strip within one transfer),
      // so only the address can be refused.
      const auto staging_address = pack_pass.staging.reserve(target.tile, bytes);
      if (!staging_address) {
        return memory_error("attention staging address overflow");
      }
      pack_pass.load.add(strip);
      strip.staging_address = *staging_address;
      pack_pass.transfers.push_back(strip);
    }

    const std::uint32_t shard_row = shard.row_start + source_row_start;
    auto key = make_shared_value<SpecializationKey>(SpecializationKey{
        operation_,
        {shard.rows, source_row_start, copy_rows, target.rows, head_dimension_},
        TILE_WORKERS,
        fmt::format("head-{}-rows-{}..{}", target.head, shard_row, shard_row + copy_rows),
        PACK_ALIGNMENT,
        KernelAbi::generic()});
    CommandMetadata metadata{{"row_start", std::to_string(shard_row)},
                             {"rows", std::to_string(copy_rows)},
                             {"destination_row_start", std::to_string(destination_row_start)},
                             {"head", std::to_string(target.head)}};
    pack_pass.commands.push_back(make_shared_value<KernelCommand>(KernelCommand{
        target.tile,
        target.output,
        {alias, alias},
        {shard.rows, source_offset, source_row_start | (destination_row_start << 10), copy_rows, target.rows},
        std::move(key),
        std::move(metadata)}));
    return {};
  }

  std::uint16_t tile_count_;
  FreshTensorIds& tensor_ids_;
  std::span<const RowShardPlacement> source_;
  std::span<const TensorHomes> source_homes_;  // per shard
  std::uint16_t head_dimension_;
  std::uint32_t largest_strip_bytes_;
  std::string operation_;
  std::uint64_t phase_start_;
  std::vector<PackPass> passes_;
  std::vector<Allocation> aliases_;  // the strips read, in the order they were taken
};

// batch × sequence length + row start, in 16 bits.
std::optional<std::uint16_t> flattened_row(std::uint16_t batch, std::uint32_t sequence_length,
                                           std::uint16_t row_start) {
  const std::uint64_t row = std::uint64_t{batch} * sequence_length + row_start;
  if (row > UINT16_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(row);
}

std::unordered_set<TensorId> task_tensors(const FlashAttentionPlan& plan, TensorId AttentionTaskPlacement::*member) {
  std::unordered_set<TensorId> tensors;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    tensors.insert(task.*member);
  }
  return tensors;
}

std::unordered_set<TensorId> block_tensors(const FlashAttentionPlan& plan,
                                           TensorId AttentionKeyValuePlacement::*member) {
  std::unordered_set<TensorId> tensors;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    tensors.insert(block.*member);
  }
  return tensors;
}

// What the public entries run once their caller's input has been checked.

// The new ends of the sources' storage: every Home and HomeAlias of a source tensor that is still open
// (live after `phase`) ends at the latest end of the lists naming the tensor, or keeps its own end
// where that is earlier: an ending never lengthens storage the caller may reuse. Only ends that change
// are listed. Graph errors for a tensor without a home and for one with no open home, or with an open
// home that becomes live only at or after its end.
Result<std::vector<AllocationEnd>> source_endings(const AllocationStore& allocations, std::uint64_t phase,
                                                  const std::array<AttentionSourceEnd, 3>& sources) {
  std::map<TensorId, std::uint64_t> ends;
  for (const AttentionSourceEnd& source : sources) {
    for (const RowShardPlacement& shard : source.shards) {
      const auto [entry, inserted] = ends.emplace(shard.tensor, source.live_until);
      if (!inserted) {
        entry->second = std::max(entry->second, source.live_until);
      }
    }
  }
  std::vector<AllocationEnd> endings;
  for (const auto& [tensor, live_until] : ends) {
    const std::vector<std::uint64_t> homes = allocations.home_indices_for_tensors_since({tensor}, 0);
    if (homes.empty()) {
      return graph_error("attention source tensor {} has no home allocation", tensor);
    }
    // Storage that already ended stays ended; only the open homes carry the source into its packing.
    bool open = false;
    for (const std::uint64_t position : homes) {
      const Allocation& home = allocations[position];
      if (home.live_until <= phase) {
        continue;
      }
      if (home.live_from >= live_until) {
        return graph_error("attention source tensor {} is not live for its pack phase", tensor);
      }
      open = true;
      if (live_until < home.live_until) {
        endings.push_back(AllocationEnd{position, live_until});
      }
    }
    if (!open) {
      return graph_error("attention source tensor {} is not live for its pack phase", tensor);
    }
  }
  return endings;
}

void apply_endings(AllocationStore& allocations, std::span<const AllocationEnd> endings) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_end;
  for (const AllocationEnd& ending : endings) {
    by_end[ending.live_until].push_back(ending.position);
  }
  for (const auto& [live_until, positions] : by_end) {
    allocations.set_live_until(positions, live_until);
  }
}

// The pack passes of one kind, from `phase_start` on, without changing the caller's schedule.
Result<PackedPasses> plan_pack_passes(std::uint16_t tile_count, std::uint64_t phase_start, FreshTensorIds& tensor_ids,
                                      std::span<const RowShardPlacement> source,
                                      std::span<const TensorHomes> source_homes, const FlashAttentionPlan& plan,
                                      AttentionPackKind kind) {
  // The strips this pass can send: whole source shards over the panels of any head it packs.
  std::uint32_t head_strip_columns = 0;
  const auto note_head = [&](std::uint16_t head) {
    head_strip_columns = std::max(head_strip_columns, head_columns(head, plan.head_dimension).columns);
  };
  if (kind == AttentionPackKind::Query) {
    for (const AttentionTaskPlacement& task : plan.tasks) {
      TRELM_TRY(check_tile(task.tile, tile_count, "an attention task"));
      note_head(task.head);
    }
  } else {
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      TRELM_TRY(check_tile(block.tile, tile_count, "an attention key/value block"));
      note_head(block.head);
    }
  }
  std::uint64_t largest_strip = 0;
  for (const RowShardPlacement& shard : source) {
    largest_strip = std::max(largest_strip, std::uint64_t{shard.rows} * head_strip_columns * FP16_BYTES);
  }
  AttentionPacker packer(tile_count, phase_start, tensor_ids, source, source_homes, plan.head_dimension,
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(largest_strip, UINT32_MAX)), kind);
  if (kind == AttentionPackKind::Query) {
    std::uint32_t query_sequence_length = 0;
    for (const AttentionTaskPlacement& task : plan.tasks) {
      query_sequence_length = std::max(query_sequence_length, std::uint32_t{task.query_row_start} + task.query_rows);
    }
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const auto row = flattened_row(task.batch, query_sequence_length, task.query_row_start);
      if (!row) {
        return graph_error("attention query row index overflow");
      }
      TRELM_TRY(packer.append_range(PackTarget{*row, task.query_rows, task.head, task.tile, task.query}));
    }
  } else {
    std::uint32_t key_sequence_length = 0;
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      key_sequence_length = std::max(key_sequence_length, std::uint32_t{block.key_row_start} + block.key_rows);
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      const auto row = flattened_row(block.batch, key_sequence_length, block.key_row_start);
      if (!row) {
        return graph_error("attention key row index overflow");
      }
      const TensorId output = kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor;
      TRELM_TRY(packer.append_range(PackTarget{*row, block.key_rows, block.head, block.tile, output}));
    }
  }
  return packer.finish();
}

void append_packed(Schedule& schedule, PackedPasses&& packed) {
  schedule.allocations.extend(std::move(packed.aliases));
  std::ranges::move(packed.phases, std::back_inserter(schedule.phases));
}

// The caller's memory as the attention sees it while it is planned: the caller's allocations on its
// tiles, whose lifetimes the planning may change without touching the caller's schedule.
Schedule memory_view(const Schedule& schedule) {
  Schedule view;
  view.tile_count = schedule.tile_count;
  view.allocations = schedule.allocations;
  return view;
}

}  // namespace

Result<void> end_attention_source_lifetimes(Schedule& schedule, const std::array<AttentionSourceEnd, 3>& sources) {
  TRELM_TRY(check_caller_schedule(schedule));
  for (const AttentionSourceEnd& source : sources) {
    TRELM_TRY(check_shards(source.shards, schedule.tile_count, "a source shard"));
  }
  TRELM_TRY_ASSIGN(const std::vector<AllocationEnd> endings,
                   source_endings(schedule.allocations, schedule.phases.size(), sources));
  TRELM_TRY(check_endings_keep_aliases_backed(schedule.allocations.values(), endings));
  apply_endings(schedule.allocations, endings);
  return {};
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t base) {
  return shift_tensors(plan.schedule, base, "attention", [&plan](auto&& visit) {
    for (AttentionTaskPlacement& task : plan.tasks) {
      for (TensorId* tensor : {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
        visit(*tensor);
      }
    }
    for (AttentionKeyValuePlacement& block : plan.key_values) {
      visit(block.key_tensor);
      visit(block.value_tensor);
    }
  });
}

Result<void> append_attention_pack_phase(Schedule& schedule, FreshTensorIds& tensor_ids,
                                         std::span<const RowShardPlacement> source, const FlashAttentionPlan& plan,
                                         AttentionPackKind kind) {
  TRELM_TRY(check_caller_schedule(schedule));
  TRELM_TRY(check_shards(source, schedule.tile_count, "a source shard"));
  CallerHomes caller_homes(schedule);
  const std::vector<TensorHomes> source_homes = caller_homes.of_each(source);
  TRELM_TRY_ASSIGN(PackedPasses packed, plan_pack_passes(schedule.tile_count, schedule.phases.size(), tensor_ids,
                                                         source, source_homes, plan, kind));
  append_packed(schedule, std::move(packed));
  return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config) {
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config, {&arena, 1});
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas) {
  const std::uint16_t query_sequence_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  TRELM_TRY(check_source_layouts(query, key, value, config, query_sequence_length));
  TRELM_TRY(check_caller_schedule(schedule));
  TRELM_TRY(check_shards(query, schedule.tile_count, "a query shard"));
  TRELM_TRY(check_shards(key, schedule.tile_count, "a key shard"));
  TRELM_TRY(check_shards(value, schedule.tile_count, "a value shard"));
  TRELM_TRY(check_data_range(config.data_base, config.data_limit));
  TRELM_TRY(check_arenas(arenas));
  // The caller's own homes of the sources, looked up before anything changes their lifetimes.
  CallerHomes caller_homes(schedule);
  const std::vector<TensorHomes> query_homes = caller_homes.of_each(query);
  const std::vector<TensorHomes> key_homes = caller_homes.of_each(key);
  const std::vector<TensorHomes> value_homes = caller_homes.of_each(value);
  const std::uint64_t phase_count = schedule.phases.size();

  // Everything is planned against a view of the caller's memory; the caller's schedule changes only
  // once nothing can fail. Balancing sees the sources' storage as free after the attention.
  Schedule caller_memory = memory_view(schedule);
  TRELM_TRY_ASSIGN(const std::vector<AllocationEnd> provisional_ends,
                   source_endings(schedule.allocations, phase_count,
                                  {{{query, PROVISIONAL_PACK_END}, {key, PROVISIONAL_PACK_END},
                                    {value, PROVISIONAL_PACK_END}}}));
  apply_endings(caller_memory.allocations, provisional_ends);
  TRELM_TRY_ASSIGN(FlashAttentionPlan plan,
                   plan_balanced_attention(caller_memory, config, query_sequence_length, arenas));
  TRELM_TRY(remap_attention_tensors(plan, schedule.allocations.next_tensor_id()));
  // The plan's tensors now follow the caller's, so the source views follow the plan's, or the
  // caller's when the plan holds no allocation.
  TRELM_TRY_ASSIGN(FreshTensorIds tensor_ids,
                   FreshTensorIds::after(plan.schedule.allocations.empty() ? schedule : plan.schedule, "attention"));

  const std::uint16_t tiles = schedule.tile_count;
  const std::uint64_t query_live_from = phase_count + 1;
  TRELM_TRY_ASSIGN(PackedPasses query_passes, plan_pack_passes(tiles, phase_count, tensor_ids, query, query_homes,
                                                               plan, AttentionPackKind::Query));
  const std::uint64_t query_live_until = phase_count + query_passes.phases.size();
  const std::uint64_t key_live_from = query_live_until + 1;
  TRELM_TRY_ASSIGN(PackedPasses key_passes, plan_pack_passes(tiles, query_live_until, tensor_ids, key, key_homes,
                                                             plan, AttentionPackKind::Key));
  const std::uint64_t key_live_until = query_live_until + key_passes.phases.size();
  const std::uint64_t value_live_from = key_live_until + 1;
  TRELM_TRY_ASSIGN(PackedPasses value_passes, plan_pack_passes(tiles, key_live_until, tensor_ids, value,
                                                               value_homes, plan, AttentionPackKind::Value));
  const std::uint64_t value_live_until = key_live_until + value_passes.phases.size();

  // The sources end with their packing, never later than the caller ends them, and not while an alias
  // of theirs still lives.
  TRELM_TRY_ASSIGN(const std::vector<AllocationEnd> pack_ends,
                   source_endings(schedule.allocations, phase_count,
                                  {{{query, query_live_until}, {key, key_live_until}, {value, value_live_until}}}));
  TRELM_TRY(check_endings_keep_aliases_backed(schedule.allocations.values(), pack_ends));
  // Every provisional end is a pack end too: both end the open homes that outlive the attention.
  apply_endings(caller_memory.allocations, pack_ends);
  TRELM_TRY(relocate_appended_attention(caller_memory, plan, arenas, query_live_from, value_live_until));

  std::vector<std::uint64_t> output_homes;
  for (const std::uint64_t position :
       plan.schedule.allocations.indices_for_tensors(task_tensors(plan, &AttentionTaskPlacement::output))) {
    if (plan.schedule.allocations[position].kind.is_home()) {
      output_homes.push_back(position);
    }
  }
  plan.schedule.allocations.set_live_until(output_homes, LIVE_FOREVER);

  // The plan is placed: append the packing, end the sources and join the plan.
  append_packed(schedule, std::move(query_passes));
  append_packed(schedule, std::move(key_passes));
  append_packed(schedule, std::move(value_passes));
  apply_endings(schedule.allocations, pack_ends);
  const std::uint64_t allocation_base = schedule.allocations.size();
  TRELM_TRY(append_child_schedule(schedule, plan.schedule));
  const std::pair<std::unordered_set<TensorId>, std::uint64_t> pack_starts[] = {
      {task_tensors(plan, &AttentionTaskPlacement::query), query_live_from},
      {block_tensors(plan, &AttentionKeyValuePlacement::key_tensor), key_live_from},
      {block_tensors(plan, &AttentionKeyValuePlacement::value_tensor), value_live_from},
  };
  for (const auto& [tensors, live_from] : pack_starts) {
    schedule.allocations.set_live_from(schedule.allocations.home_indices_for_tensors_since(tensors, allocation_base),
                                       live_from);
  }
  return plan;
}

}  // namespace trelm::attention
