#include "compiler/gemm/f16_input_gemm.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/checked_size.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/planner_input.h"
#include "compiler/core/row_fragments.h"
#include "compiler/core/schedule_composition.h"
#include "compiler/gemm/reblock_packing.h"
#include "compiler/gemm/resident_rotation.h"
#include "compiler/memory/address_window.h"
#include "compiler/memory/exchange_phase_load.h"
#include "compiler/memory/staging_window.h"
#include "support/defect.h"

namespace trelm {
namespace {

constexpr std::uint32_t COPY_ALIGNMENT = 8;
constexpr std::uint32_t QUANTIZE_ALIGNMENT = 16;

enum class InputForm : std::uint8_t { RowShards, Blocks };

// One input record of either form. A row shard spans every column from 0.
struct InputRecord {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
};

// The overlap of one left block with one input record, and the span that carries it: from the
// fragment's first row in the block's first panel to the end of its last row in the last panel.
struct Fragment : RowFragment {
  std::uint32_t span_address = 0;  // on the source's tile
  std::uint32_t span_bytes = 0;
  // The shape, offset and count words of a reblocking kernel; an exact block's kernel takes none.
  std::array<std::uint32_t, 3> reblock_words{};
};

struct LeftBlockSources {
  std::vector<Fragment> fragments;
  // One fragment holding the whole block in the same A16 shape: no reblocking needed.
  bool exact = false;
};

std::vector<InputRecord> records_of(std::span<const rowwise::RowShardPlacement> shards) {
  std::vector<InputRecord> records;
  records.reserve(shards.size());
  for (const rowwise::RowShardPlacement& shard : shards) {
    records.push_back(InputRecord{shard.tensor, shard.tile, shard.address, shard.row_start, shard.rows, 0,
                                  shard.columns});
  }
  return records;
}

std::vector<InputRecord> records_of(std::span<const BlockPlacement> blocks) {
  std::vector<InputRecord> records;
  records.reserve(blocks.size());
  for (const BlockPlacement& block : blocks) {
    records.push_back(InputRecord{block.tensor, block.tile, block.address, block.row_start, block.rows,
                                  block.column_start, block.columns});
  }
  return records;
}

std::unexpected<CompileError> coverage_error(InputForm form, const BlockPlacement& block, std::uint64_t rows) {
  if (form == InputForm::Blocks) {
    return graph_error("GEMM input block ({}, {}) has only {} source rows", block.block_row, block.block_column,
                       rows);
  }
  return graph_error("GEMM row block {}..{} has only {} A16 source rows", block.row_start,
                     std::uint32_t{block.row_start} + block.rows, rows);
}

// The span of a fragment's rows across the left block's panels, inside the source's home.
Result<void> measure_span(InputForm form, const InputRecord& record, const BlockPlacement& block, Fragment& fragment) {
  const std::uint64_t panel_count = block.columns / A16_PANEL_COLUMNS;
  TRELM_ASSERT(panel_count > 0, "GEMM left block of tensor {} has {} columns", block.tensor, block.columns);
  const std::uint64_t panel_stride = std::uint64_t{record.rows} * A16_PANEL_ROW_BYTES;
  const std::uint64_t bytes =
      (panel_count - 1) * panel_stride + std::uint64_t{fragment.copy_rows} * A16_PANEL_ROW_BYTES;
  TRELM_TRY_ASSIGN(const std::uint32_t span_bytes, checked_size(bytes, "A16 GEMM input"));
  // A shard holds every column: the block's first panel is the shard's panel column_start / 16.
  const std::uint64_t column_offset =
      form == InputForm::RowShards ? std::uint64_t{block.column_start} * record.rows * FP16_BYTES : 0;
  const std::uint64_t address =
      std::uint64_t{record.address} + column_offset + std::uint64_t{fragment.source_row_start} * A16_PANEL_ROW_BYTES;
  if (address > UINT32_MAX) {
    return memory_error("A16 GEMM input address overflow");
  }
  fragment.span_bytes = span_bytes;
  fragment.span_address = static_cast<std::uint32_t>(address);
  return {};
}

// The fragments that fill `block`, which must cover its rows once each: sorted by destination
// row they follow each other without overlap or gap. Summing the rows alone would let two
// overlapping records stand in for a missing one.
Result<LeftBlockSources> match_fragments(InputForm form, std::span<const InputRecord> records,
                                         const BlockPlacement& block) {
  const RowCover cover =
      cover_rows(records, RowPartition{block.row_start, block.rows}, [&](const InputRecord& record) {
        // A block of another column range contributes nothing.
        const bool counts = form == InputForm::RowShards ||
                            (record.column_start == block.column_start && record.columns == block.columns);
        return counts ? RowPartition{record.row_start, record.rows} : RowPartition{};
      });
  // A block without rows still needs a source.
  if (cover.fragments.empty() || !cover.exact) {
    return coverage_error(form, block, cover.rows);
  }
  LeftBlockSources sources;
  for (const RowFragment& fragment : cover.fragments) {
    sources.fragments.push_back(Fragment{fragment});
  }
  // The row-shard form keeps input order for its commands.
  if (form == InputForm::Blocks) {
    std::ranges::stable_sort(sources.fragments, {}, &Fragment::destination_row_start);
  }

  for (Fragment& fragment : sources.fragments) {
    TRELM_TRY(measure_span(form, records[fragment.source], block, fragment));
  }
  const Fragment& first = sources.fragments.front();
  sources.exact = sources.fragments.size() == 1 && first.source_row_start == 0 &&
                  first.destination_row_start == 0 && first.copy_rows == block.rows &&
                  records[first.source].rows == block.rows;
  return sources;
}

// One requirement per left block: the spans it receives from other tiles, in fragment order.
std::vector<placement::WindowRequirement> window_requirements(std::span<const BlockPlacement> left,
                                                              std::span<const LeftBlockSources> sources,
                                                              std::span<const InputRecord> records) {
  std::vector<placement::WindowRequirement> requirements;
  requirements.reserve(left.size());
  for (std::size_t index = 0; index < left.size(); ++index) {
    placement::WindowRequirement requirement{.tile = left[index].tile, .regions = {}};
    for (const Fragment& fragment : sources[index].fragments) {
      if (records[fragment.source].tile != left[index].tile) {
        requirement.regions.push_back(fragment.span_bytes);
      }
    }
    requirements.push_back(std::move(requirement));
  }
  return requirements;
}

// The spans a left block receives from other tiles, as the transfers its pass will carry. Each span
// travels under a view of its own, so `first_view` numbers them apart from every other span.
std::vector<Transfer> remote_spans(const BlockPlacement& block, const LeftBlockSources& sources,
                                   std::span<const InputRecord> records, std::uint64_t first_view) {
  std::vector<Transfer> transfers;
  for (const Fragment& fragment : sources.fragments) {
    const InputRecord& record = checked_at(records, fragment.source);
    if (record.tile != block.tile) {
      transfers.push_back(Transfer{record.tile, block.tile, TensorId{first_view + transfers.size()},
                                   fragment.span_bytes, std::nullopt});
    }
  }
  return transfers;
}

// Adds all of a block's transfers to the load, or none of them.
bool try_add_all(ExchangePhaseLoad& load, std::span<const Transfer> transfers) {
  if (transfers.size() <= 1) {
    return transfers.empty() || load.try_add(transfers.front());
  }
  ExchangePhaseLoad trial = load;
  for (const Transfer& transfer : transfers) {
    if (!trial.try_add(transfer)) {
      return false;
    }
  }
  load = std::move(trial);
  return true;
}

// The window passes split so that every pass's exchange phase encodes: within a window pass a left
// block whose spans the phase can no longer take waits, in order, for a pass of its own after it.
// A subset of a window pass keeps its order, so its staging still fits the window. Memory error when
// not even an empty phase takes one block's spans.
Result<placement::WindowPasses> bound_exchange_load(InputForm form, const placement::WindowPasses& window_passes,
                                                    std::span<const BlockPlacement> left,
                                                    std::span<const LeftBlockSources> sources,
                                                    std::span<const InputRecord> records, std::uint16_t tile_count) {
  std::vector<std::vector<Transfer>> spans;
  spans.reserve(left.size());
  std::uint64_t views = 0;
  std::uint32_t largest = 0;
  for (std::size_t index = 0; index < left.size(); ++index) {
    spans.push_back(remote_spans(left[index], sources[index], records, views));
    views += spans.back().size();
    for (const Transfer& transfer : spans.back()) {
      largest = std::max(largest, transfer.bytes);
    }
  }

  placement::WindowPasses passes;
  for (const std::vector<std::size_t>& window_pass : window_passes) {
    std::vector<std::size_t> pending = window_pass;
    while (!pending.empty()) {
      ExchangePhaseLoad load(tile_count, largest);
      std::vector<std::size_t> taken;
      std::vector<std::size_t> waiting;
      for (const std::size_t index : pending) {
        (try_add_all(load, checked_at(spans, index)) ? taken : waiting).push_back(index);
      }
      if (taken.empty()) {
        // The first waiting block met an empty phase.
        const BlockPlacement& block = checked_at(left, pending.front());
        if (form == InputForm::Blocks) {
          return memory_error("GEMM input block ({}, {}) receives more source spans than one exchange phase carries",
                              block.block_row, block.block_column);
        }
        return memory_error("GEMM row block {}..{} receives more A16 spans than one exchange phase carries",
                            block.row_start, std::uint32_t{block.row_start} + block.rows);
      }
      passes.push_back(std::move(taken));
      pending = std::move(waiting);
    }
  }
  return passes;
}

// Graph error unless every fragment's span lies inside a live home of its record's tensor on the
// record's tile while the pass that fills its left block reads it, and unless a span that travels
// starts on a whole word. Pass p becomes the exchange phase at the parent's phase count + 2p and the
// compute phase after it; the span's view lives over both.
Result<void> check_input_views(const Schedule& parent, InputForm form, std::span<const InputRecord> records,
                               std::span<const BlockPlacement> left, std::span<const LeftBlockSources> sources,
                               const placement::WindowPasses& passes) {
  const std::vector<TensorHomes> homes = CallerHomes(parent).of_each(records);
  const std::string_view what = form == InputForm::Blocks ? "distributed A16 GEMM input" : "A16 GEMM input";
  std::uint64_t exchange_phase = parent.phases.size();
  for (const std::vector<std::size_t>& pass : passes) {
    for (const std::size_t index : pass) {
      for (const Fragment& fragment : checked_at(sources, index).fragments) {
        const InputRecord& record = checked_at(records, fragment.source);
        TRELM_TRY(check_view_held(checked_at(homes, fragment.source),
                                  CallerView{record.tensor, record.tile, fragment.span_address, fragment.span_bytes,
                                             exchange_phase, exchange_phase + 2},
                                  what, "span"));
        // A span starts a multiple of 32 bytes into its record, so the record's address decides.
        if (record.tile != checked_at(left, index).tile) {
          TRELM_TRY(check_word_address(what, record.tensor, record.tile, record.address));
        }
      }
    }
    exchange_phase += 2;
  }
  return {};
}

// Packs the reblock words of every fragment of a block that is not exact, in the order the passes
// take them, so that a field beyond its limit refuses the request before the parent changes and the
// first refusal is the one the passes would meet; the passes only read the words.
Result<void> pack_reblock_words(std::span<const InputRecord> records, std::span<const BlockPlacement> left,
                                std::span<LeftBlockSources> sources, const placement::WindowPasses& passes,
                                std::optional<std::int8_t> input_scale) {
  for (const std::vector<std::size_t>& pass : passes) {
    for (const std::size_t index : pass) {
      LeftBlockSources& block_sources = checked_at(sources, index);
      if (block_sources.exact) {
        continue;
      }
      const BlockPlacement& block = checked_at(left, index);
      for (Fragment& fragment : block_sources.fragments) {
        const std::uint16_t source_rows = checked_at(records, fragment.source).rows;
        TRELM_TRY_ASSIGN(const std::uint32_t shape_word, pack_reblock_row_pair(source_rows, block.rows));
        // The span already starts at the fragment's first source row.
        TRELM_TRY_ASSIGN(const std::uint32_t offset_word, pack_reblock_row_pair(0, fragment.destination_row_start));
        TRELM_TRY_ASSIGN(const std::uint32_t count_word,
                         pack_a16_reblock_count(fragment.copy_rows, block.columns, input_scale));
        fragment.reblock_words = {shape_word, offset_word, count_word};
      }
    }
  }
  return {};
}

// What the prelude needs to know of the request while it builds commands.
struct PreludeContext {
  InputForm form = InputForm::RowShards;
  std::span<const InputRecord> records;
  std::span<const BlockPlacement> left;
  std::span<const LeftBlockSources> sources;
  std::uint16_t tile_count = 0;
  std::optional<std::int8_t> input_scale;
};

// The kernel, argument words and key that move one fragment into its left block.
KernelCommand placement_command(const PreludeContext& context, const BlockPlacement& block, bool exact,
                                const Fragment& fragment, TensorId alias, SharedKeys& keys) {
  const bool rows_form = context.form == InputForm::RowShards;
  const std::uint16_t source_rows = context.records[fragment.source].rows;
  const std::optional<std::int8_t> scale = context.input_scale;
  const std::uint32_t scale_byte = scale ? std::uint32_t{static_cast<std::uint8_t>(*scale)} : 0U;

  std::string operation;
  std::vector<std::uint32_t> arguments;
  if (exact && !scale) {
    const std::uint32_t units = fragment.span_bytes / 8;
    operation = "copy_u64";
    const auto words = worker_split(units);
    arguments = {words[0], words[1], words[2]};
  } else if (exact) {
    operation = "quantize_a16_to_a32_f143";
    arguments = {block.rows, block.columns, scale_byte};
  } else {
    operation = scale ? "quantize_reblock_a16_to_a32_f143" : "reblock_f16_a16_to_a16";
    arguments.assign(fragment.reblock_words.begin(), fragment.reblock_words.end());
  }

  std::vector<std::uint64_t> shape;
  if (!rows_form) {
    shape = {source_rows, block.rows, fragment.copy_rows, block.columns};
  } else if (exact) {
    shape = {block.rows, block.columns};
  } else {
    shape = {source_rows, block.rows, fragment.copy_rows};
  }
  std::string role = rows_form ? "row-sharded A16" : "distributed A16";
  role += scale ? " to native FP8 GEMM input placement" : " GEMM input placement";

  const std::string row_start = fmt::format("{}", block.row_start);
  const std::string column_start = fmt::format("{}", block.column_start);
  const std::string copy_rows = fmt::format("{}", fragment.copy_rows);
  return KernelCommand{
      .tile = block.tile,
      .output = block.tensor,
      // The kernels read their single source through both input slots.
      .inputs = {alias, alias},
      .arguments = std::move(arguments),
      .specialization = keys.get(SpecializationKey{
          .operation = std::move(operation),
          .shape = std::move(shape),
          .worker_count = TILE_WORKERS,
          .role = std::move(role),
          .alignment = scale ? QUANTIZE_ALIGNMENT : COPY_ALIGNMENT,
          .abi = KernelAbi::generic(),
      }),
      .metadata = CommandMetadata{{"label", rows_form ? "place row-sharded GEMM input" : "place distributed GEMM input"},
                                  {"row_start", row_start},
                                  {"column_start", column_start},
                                  {"copy_rows", copy_rows}},
  };
}

// Appends the exchange and compute phases of one window pass. Each fragment gets a view of its
// span in the parent; a remote span is staged on the block's tile, a local one read in place.
Result<void> append_prelude_pass(Schedule& parent, const PreludeContext& context, std::span<const std::size_t> selected,
                                 FreshTensorIds& alias_tensors, SharedKeys& keys) {
  const std::uint64_t exchange_phase = parent.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  std::vector<Transfer> transfers;
  std::vector<SharedKernelCommand> commands;
  StagingWindow staging;

  for (const std::size_t index : selected) {
    const BlockPlacement& block = checked_at(context.left, index);
    const LeftBlockSources& sources = checked_at(context.sources, index);
    for (const Fragment& fragment : sources.fragments) {
      const InputRecord& record = checked_at(context.records, fragment.source);
      TRELM_TRY_ASSIGN(const TensorId alias, alias_tensors.take());
      parent.allocations.push(Allocation{alias, record.tile, fragment.span_address, fragment.span_bytes,
                                         exchange_phase, compute_phase + 1, AllocationKind::home_alias(record.tensor)});

      if (record.tile != block.tile) {
        // Both refusals are Memory errors; a full window names the input form. The partitioning laid
        // the pass out by the same rule, so neither occurs after it succeeded.
        const auto staging_address = staging.reserve(block.tile, fragment.span_bytes);
        if (!staging_address && staging_address.error() == StagingWindow::Refusal::AddressOverflow) {
          return memory_error("A16 staging address overflow");
        }
        if (!staging_address) {
          if (context.form == InputForm::Blocks) {
            return memory_error("distributed A16 GEMM input staging exhausts tile {} exchange window", block.tile);
          }
          return memory_error("A16 GEMM input staging exhausts tile {} exchange window", block.tile);
        }
        transfers.push_back(Transfer{record.tile, block.tile, alias, fragment.span_bytes, *staging_address});
      }

      commands.push_back(
          make_shared_value<KernelCommand>(placement_command(context, block, sources.exact, fragment, alias, keys)));
    }
  }

  parent.phases.push_back(Phase::exchange_phase(std::move(transfers)));
  parent.phases.push_back(Phase::compute_phase(OpId{compute_phase}, std::move(commands)));
  return {};
}

Result<AppendedBlockedGemm> append_with_a16_records(Schedule& parent, InputForm form,
                                                    std::span<const InputRecord> records,
                                                    const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  if (std::holds_alternative<GemmDataType::F32>(config.data_type.value)) {
    if (form == InputForm::Blocks) {
      return graph_error("A16 block composition requires an FP16 GEMM");
    }
    return graph_error("A16 composition requires an FP16 GEMM");
  }
  // Validation also refuses arenas that meet the exchange window, where the prelude stages its
  // spans, or that pass the end of data memory. The planner checks the parent's tiles and
  // identifiers before it reads the parent.
  TRELM_TRY(memory.validate());
  TRELM_TRY_ASSIGN(BlockedGemmPlan plan, plan_appended_blocked_gemm_with_memory_policy(parent, config, memory));

  TRELM_TRY(remap_gemm_tensors(plan, parent.allocations.next_tensor_id()));
  // The plan's tensors now follow the parent's, so the input views follow the plan's, or the parent's
  // when the plan holds no allocation.
  TRELM_TRY_ASSIGN(FreshTensorIds alias_tensors,
                   FreshTensorIds::after(plan.schedule.allocations.empty() ? parent : plan.schedule, "GEMM"));

  if (form == InputForm::RowShards) {
    for (const InputRecord& record : records) {
      if (record.columns != config.inner_dimension) {
        return graph_error("A16 input columns do not all match {}", config.inner_dimension);
      }
    }
  }
  // The views of the input are recorded on the inputs' tiles, which the schedule must have.
  for (const InputRecord& record : records) {
    if (record.tile >= parent.tile_count) {
      return graph_error("A16 GEMM input lies on tile {} outside the schedule's {} tiles", record.tile,
                         parent.tile_count);
    }
  }
  const std::uint64_t first_compute_phase = parent.phases.size() + 1;

  std::vector<LeftBlockSources> sources;
  sources.reserve(plan.left.size());
  for (const BlockPlacement& block : plan.left) {
    TRELM_TRY_ASSIGN(LeftBlockSources block_sources, match_fragments(form, records, block));
    sources.push_back(std::move(block_sources));
  }
  const std::vector<placement::WindowRequirement> requirements = window_requirements(plan.left, sources, records);
  TRELM_TRY_ASSIGN(const placement::WindowPasses window_passes,
                   placement::partition_address_window(requirements, config.tile_count, EXCHANGE_WINDOW_BASE,
                                                       EXCHANGE_WINDOW_END,
                                                       EXCHANGE_STAGING_ALIGNMENT));
  TRELM_TRY_ASSIGN(const placement::WindowPasses passes,
                   bound_exchange_load(form, window_passes, plan.left, sources, records, config.tile_count));
  TRELM_TRY(check_input_views(parent, form, records, plan.left, sources, passes));
  TRELM_TRY(pack_reblock_words(records, plan.left, sources, passes, config.data_type.input_scale()));

  const PreludeContext context{
      .form = form,
      .records = records,
      .left = plan.left,
      .sources = sources,
      .tile_count = config.tile_count,
      .input_scale = config.data_type.input_scale(),
  };
  SharedKeys keys;
  for (const std::vector<std::size_t>& pass : passes) {
    TRELM_TRY(append_prelude_pass(parent, context, pass, alias_tensors, keys));
  }

  prepare_appended_gemm_lifetimes(plan);
  std::unordered_set<TensorId> left_tensors;
  for (const BlockPlacement& block : plan.left) {
    left_tensors.insert(block.tensor);
  }
  const std::size_t allocation_base = parent.allocations.size();
  TRELM_TRY(append_child_schedule(parent, plan.schedule));
  set_appended_gemm_left_start(parent.allocations, allocation_base, left_tensors, first_compute_phase);
  return AppendedBlockedGemm{.right = std::move(plan.right), .output = std::move(plan.output)};
}

// The policy of the `_in_arenas` forms: resident data from the top of each arena, transient data as
// the arenas say, balanced over the tiles, nothing projected and no session.
MemoryPolicy arena_policy(std::span<const MemoryArena> arenas) {
  MemoryPolicy memory;
  for (const MemoryArena& arena : arenas) {
    memory.resident.push_back(arena.with_placement(MemoryPlacement::High));
    memory.transient.push_back(arena);
  }
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return memory;
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(Schedule& parent,
                                                                   std::span<const rowwise::RowShardPlacement> input,
                                                                   const BlockedGemmConfig& config) {
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_blocked_gemm_f16_with_a16_input_in_arenas(parent, input, config, std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_input_with_memory_policy(parent, input, config, arena_policy(arenas));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  return append_with_a16_records(parent, InputForm::RowShards, records_of(input), config, memory);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& parent,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config) {
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(parent, input, config, std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& parent,
                                                                              std::span<const BlockPlacement> input,
                                                                              const BlockedGemmConfig& config,
                                                                              std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, input, config, arena_policy(arenas));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  return append_with_a16_records(parent, InputForm::Blocks, records_of(input), config, memory);
}

}  // namespace trelm
