/*
 * Builds the phase list of a blocked multiply one wave at a time, with up to tile_count output
 * blocks per wave and one wave tile per block. Each tile keeps its block's accumulator for the
 * whole wave. Each inner batch appends an exchange phase, which brings the left and right blocks
 * that are not already on the tile into exchange slots, and then a compute phase of multiply
 * commands, each preceded by a weight expansion for expanding types. After the batches, an
 * evacuation exchange sends each accumulator in chunks to its block's home tile, and a compute
 * phase of copy commands follows there. One PhaseBuilder serves every wave, so its cached keys are
 * shared.
 */
#include "compiler/gemm/gemm_phases.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "compiler/core/command_metadata.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/schedule_rewrite.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {
namespace {

// Kernel operation of the expansion command; it goes into the one expansion key that
// expansion_command builds on first use.
constexpr std::string_view EXPANSION_OPERATION = "expand_f8_f143_to_f16";

// One evacuated piece of an accumulator: at most one transfer's worth of rows.
struct EvacuationChunk {
  // Points into the output span of BlockedGemmBlocks, so a chunk is valid only while that span is;
  // append_copies reads the home tile and block coordinates through it.
  const BlockPlacement* output = nullptr;
  // The evacuation tensor: both of its aliases, on the wave tile and on the home tile, carry this
  // one identifier.
  TensorId tensor;
  std::uint16_t row_offset = 0;  // relative to the output block
  std::uint16_t rows = 0;
  // rows times one output row's bytes, so it never exceeds what evacuation_chunk_rows allows in a
  // transfer.
  std::uint32_t bytes = 0;
};

// The rows of one evacuation chunk: as many as one transfer carries.
std::uint32_t evacuation_chunk_rows(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing) {
  // Rows of one output row's width that fit one transfer: the quotient is floored, so a chunk of
  // this many rows never exceeds MAX_TRANSFER_BYTES. It is 0 when one row alone is larger than a
  // transfer.
  return MAX_TRANSFER_BYTES / (std::uint32_t{config.block_dimension} * sizing.output_element_bytes);
}

// The evacuation chunks of an output block of `rows` rows.
std::uint64_t evacuation_chunk_count(std::uint16_t rows, std::uint32_t chunk_rows) {
  // Ceiling division: 150 rows at 100 rows per chunk give (150 + 99) / 100 = 2 chunks, and 100
  // rows give 1.
  return (std::uint64_t{rows} + chunk_rows - 1) / chunk_rows;
}

// Decimal text of a number, held long enough to be copied into a metadata value.
using Decimal = fmt::format_int;

// The view points into the Decimal's own buffer, so every Decimal used for metadata is a local
// that is declared before the CommandMetadata that copies it.
std::string_view text(const Decimal& decimal) { return {decimal.data(), decimal.size()}; }

// Holds the per-multiply state that append_wave needs across waves: references to the inputs and
// to the output vectors it appends to, the metadata switch, texts computed once, and the caches of
// specialisation keys.
class PhaseBuilder {
public:
  PhaseBuilder(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing, const BlockedGemmBlocks& blocks,
               std::vector<Phase>& phases, std::vector<Allocation>& allocations,
               const GemmPlanAnnotation* annotation)
      : config_(config),
        sizing_(sizing),
        blocks_(blocks),
        phases_(phases),
        allocations_(allocations),
        metadata_(config.retain_profile_metadata),
        block_dimension_text_(config.block_dimension),
        inner_block_dimension_text_(config.inner_block_dimension),
        tensor_base_(annotation != nullptr ? annotation->tensor_base : 0),
        label_prefix_(annotation != nullptr ? annotation->label_prefix : std::string()),
        expansion_label_(label_prefix_ + "expand FP8 weights to FP16") {
    // Without an annotation, or with one that has no layer, layer_entry_ stays empty and commands
    // get no layer entry.
    if (annotation != nullptr && annotation->layer) {
      layer_entry_.push_back({"layer", *annotation->layer});
    }
  }

  Result<void> append_wave(std::uint64_t wave);

private:
  // The last wave can be partial: with 10 output blocks and 4 tiles, waves 0 and 1 have 4
  // positions and wave 2 has 10 - 8 = 2.
  std::uint64_t wave_position_count(std::uint64_t wave) const {
    return std::min<std::uint64_t>(config_.tile_count, sizing_.output_block_count - wave * config_.tile_count);
  }
  const BlockPlacement& output_block(std::uint64_t index) const { return checked_at(blocks_.output, index); }
  // Left blocks are stored shard by shard: with inner_grid 8, shard row 2 and inner block 3 are at
  // index 2 * 8 + 3 = 19.
  const BlockPlacement& left_block(std::uint16_t row, std::uint64_t inner) const {
    return checked_at(blocks_.left, std::uint64_t{row} * sizing_.inner_grid + inner);
  }
  const BlockPlacement& right_block(std::uint64_t inner, std::uint16_t column) const {
    return checked_at(blocks_.right, inner * sizing_.column_grid + column);
  }
  // For example, 50 rows of a 128-wide block at 2 bytes per element take 50 * 128 * 2 = 12,800
  // bytes.
  std::uint32_t output_block_bytes(std::uint16_t rows) const {
    return std::uint32_t{rows} * config_.block_dimension * sizing_.output_element_bytes;
  }

  // Calls `visit(transfer)` for every operand transfer of an inner batch, in phase order.
  template <class Visit>
  void visit_batch_transfers(std::uint64_t first_block, std::uint64_t positions, std::uint64_t inner_start,
                             std::uint64_t inner_end, Visit&& visit) const;
  void append_batch_exchange(std::uint64_t first_block, std::uint64_t positions, std::uint64_t inner_start,
                             std::uint64_t inner_end);
  void append_batch_compute(std::uint64_t wave, std::uint64_t first_block, std::uint64_t positions,
                            std::uint64_t inner_start, std::uint64_t inner_end);
  Result<void> append_evacuation(std::uint64_t first_block, std::uint64_t positions,
                                 std::vector<EvacuationChunk>& chunks);
  void append_copies(std::uint64_t wave, const std::vector<EvacuationChunk>& chunks);

  SharedKernelCommand multiply_command(std::uint64_t wave, std::uint16_t tile, std::uint64_t block_index,
                                       std::uint64_t inner);
  SharedKernelCommand expansion_command(std::uint64_t wave, std::uint16_t tile, std::uint64_t block_index,
                                        std::uint64_t inner);
  // Returns a reference into multiply_keys_, which holds the key built for that (initialise, row
  // class) pair the first time it is asked for.
  const SharedSpecializationKey& multiply_key(bool initialize, std::uint16_t rows);
  // The metadata a command starts from: empty when its profile metadata follows, else the layer
  // entry alone, if there is one.
  CommandMetadata bare_metadata() const {
    return metadata_ ? CommandMetadata() : CommandMetadata({}, layer_entry_);
  }
  // The identifier a command names for one of the multiply's own tensors.
  TensorId named(TensorId tensor) const { return shifted_tensor(tensor, tensor_base_); }
  // Every chunk asks for a copy key; keys_ gives chunks with equal keys one shared value.
  SharedSpecializationKey copy_key(std::uint64_t wave, const EvacuationChunk& chunk);

  const BlockedGemmConfig& config_;
  const BlockedGemmSizing& sizing_;
  const BlockedGemmBlocks& blocks_;
  std::vector<Phase>& phases_;
  std::vector<Allocation>& allocations_;
  // When false, commands carry only the layer entry, and expansion and copy keys drop their shapes
  // and per-chunk roles, so more keys compare equal and are shared.
  const bool metadata_;
  // Computed once and then reused by every multiply command's metadata.
  const Decimal block_dimension_text_;
  const Decimal inner_block_dimension_text_;
  // The annotation, taken apart: the identifier shift, the label prefix, the expansion's prefixed
  // label and the "layer" entry every command gets (none without a layer).
  const std::uint64_t tensor_base_;
  const std::string label_prefix_;
  const std::string expansion_label_;
  std::vector<MetadataInit> layer_entry_;

  // Equal keys are one shared value. The multiply keys, by (initialise, larger shard), and the
  // expansion key are also kept at hand, so that the many commands that use them build no key.
  SharedKeys keys_;
  std::array<std::array<SharedSpecializationKey, 2>, 2> multiply_keys_;
  SharedSpecializationKey expansion_key_;
};

// Appends all of one wave's phases in a fixed order: 2 * inner_batches batch phases, then one
// evacuation phase, then one copy phase. Phase indices are computed from that order before the
// phases exist.
Result<void> PhaseBuilder::append_wave(std::uint64_t wave) {
  const std::uint64_t positions = wave_position_count(wave);
  // A tile index must fit 16 bits. A wave with zero positions fails here too, because positions -
  // 1 wraps around to the largest value.
  if (positions - 1 > UINT16_MAX) {
    return graph_error("GEMM wave tile overflow");
  }
  const std::uint64_t first_block = wave * config_.tile_count;
  const std::uint64_t wave_start = phases_.size();
  // The batches come first. With wave_start 10 and 3 inner batches, evacuation is phase 16 and the
  // copies are phase 17.
  const std::uint64_t evacuation_phase = wave_start + 2 * sizing_.inner_batches;

  for (std::uint64_t position = 0; position < positions; ++position) {
    const BlockPlacement& output = output_block(first_block + position);
    // The accumulator sits on the wave tile at output_address. It is live from the wave's first
    // phase through the evacuation phase, which still reads it through its chunk aliases.
    allocations_.push_back(Allocation{TensorId{sizing_.scratch_tensor_base + first_block + position},
                                      static_cast<std::uint16_t>(position), sizing_.output_address,
                                      output_block_bytes(output.rows), wave_start, evacuation_phase + 1,
                                      AllocationKind::home()});
  }
  // Batches cover the inner grid in order: with inner_grid 10 and a batch size of 4 they are [0,
  // 4), [4, 8) and [8, 10).
  for (std::uint64_t inner_start = 0; inner_start < sizing_.inner_grid; inner_start += sizing_.inner_batch_size) {
    const std::uint64_t inner_end = std::min<std::uint64_t>(inner_start + sizing_.inner_batch_size, sizing_.inner_grid);
    append_batch_exchange(first_block, positions, inner_start, inner_end);
    append_batch_compute(wave, first_block, positions, inner_start, inner_end);
  }
  // The phase indices computed above depend on every batch having added exactly two phases.
  TRELM_ASSERT(phases_.size() == evacuation_phase, "wave {} has {} batch phases", wave, phases_.size() - wave_start);
  std::vector<EvacuationChunk> chunks;
  TRELM_TRY(append_evacuation(first_block, positions, chunks));
  // The copies read the chunks that the evacuation just delivered, so they must come in the next
  // phase.
  append_copies(wave, chunks);
  return {};
}

template <class Visit>
void PhaseBuilder::visit_batch_transfers(std::uint64_t first_block, std::uint64_t positions,
                                         std::uint64_t inner_start, std::uint64_t inner_end, Visit&& visit) const {
  // Yields transfers inner block by inner block and position by position within each, and depends
  // only on its inputs, so repeated calls give the same sequence.
  for (std::uint64_t inner = inner_start; inner < inner_end; ++inner) {
    // The batch's slots lie one after the other in the window: left part first, right part after it.
    const auto slot_offset = static_cast<std::uint32_t>((inner - inner_start) * sizing_.exchange_slot_bytes);
    for (std::uint64_t position = 0; position < positions; ++position) {
      const auto tile = static_cast<std::uint16_t>(position);
      const BlockPlacement& output = output_block(first_block + position);
      const BlockPlacement& left = left_block(output.block_row, inner);
      // A block that is already on the computing tile needs no transfer. Left blocks differ in
      // size because row shards can differ in rows.
      if (left.tile != tile) {
        const std::uint32_t bytes =
            std::uint32_t{left.rows} * config_.inner_block_dimension * sizing_.input_element_bytes;
        visit(Transfer{left.tile, tile, left.tensor, bytes, sizing_.left_exchange_address + slot_offset});
      }
      const BlockPlacement& right = right_block(inner, output.block_column);
      if (right.tile != tile) {
        // Every right block has the same size, so one sizing value serves all of them.
        visit(Transfer{right.tile, tile, right.tensor, sizing_.right_block_bytes,
                       sizing_.right_exchange_address + slot_offset});
      }
    }
  }
}

void PhaseBuilder::append_batch_exchange(std::uint64_t first_block, std::uint64_t positions,
                                         std::uint64_t inner_start, std::uint64_t inner_end) {
  // Counted first: the list is the plan's largest after its commands, and is kept at its exact size.
  std::size_t count = 0;
  // Relies on both passes producing the same sequence, so that the reserved size is exact.
  visit_batch_transfers(first_block, positions, inner_start, inner_end, [&count](const Transfer&) { ++count; });
  std::vector<Transfer> transfers;
  transfers.reserve(count);
  visit_batch_transfers(first_block, positions, inner_start, inner_end,
                        [&transfers](const Transfer& transfer) { transfers.push_back(transfer); });
  phases_.push_back(Phase::exchange_phase(std::move(transfers)));
}

void PhaseBuilder::append_batch_compute(std::uint64_t wave, std::uint64_t first_block, std::uint64_t positions,
                                        std::uint64_t inner_start, std::uint64_t inner_end) {
  // The exchange phase has just been appended, so this compute phase's index is the current size.
  const std::uint64_t gemm_phase = phases_.size();
  const bool expands = config_.data_type.expands_weights();
  if (expands) {
    // A fresh expanded block per batch, live for this phase only.
    for (std::uint64_t position = 0; position < positions; ++position) {
      // Each batch reuses the identifier first_block + position with a new one-phase lifetime, so
      // allocations of one tensor across batches never overlap in time.
      allocations_.push_back(Allocation{TensorId{sizing_.expanded_right_tensor_base + first_block + position},
                                        static_cast<std::uint16_t>(position), sizing_.expanded_right_address,
                                        sizing_.expanded_right_block_bytes, gemm_phase, gemm_phase + 1,
                                        AllocationKind::home()});
    }
  }
  std::vector<SharedKernelCommand> commands;
  // Two commands per (position, inner) when expanding, one otherwise.
  commands.reserve((expands ? 2 : 1) * positions * (inner_end - inner_start));
  for (std::uint64_t inner = inner_start; inner < inner_end; ++inner) {
    for (std::uint64_t position = 0; position < positions; ++position) {
      const auto tile = static_cast<std::uint16_t>(position);
      // On each tile, the expansion of an inner block comes just before the multiply that reads
      // it, because the next inner block's expansion writes the same expanded tensor.
      if (expands) {
        commands.push_back(expansion_command(wave, tile, first_block + position, inner));
      }
      commands.push_back(multiply_command(wave, tile, first_block + position, inner));
    }
  }
  // The compute phase's op identifier is its phase index.
  phases_.push_back(Phase::compute_phase(OpId{gemm_phase}, std::move(commands)));
}

SharedKernelCommand PhaseBuilder::multiply_command(std::uint64_t wave, std::uint16_t tile, std::uint64_t block_index,
                                                   std::uint64_t inner) {
  const BlockPlacement& output = output_block(block_index);
  const BlockPlacement& left = left_block(output.block_row, inner);
  // When expanding, the multiply reads the tile's expanded FP16 block rather than the exchanged
  // FP8 right block.
  const TensorId right = config_.data_type.expands_weights()
                             ? TensorId{sizing_.expanded_right_tensor_base + block_index}
                             : right_block(inner, output.block_column).tensor;
  std::vector<std::uint32_t> arguments;
  // Only an FP8 type has a product scale. For example, -3 becomes 0xFFFD as uint16 and is masked
  // to 0x3D = 61.
  if (const std::optional<std::int16_t> product_scale = config_.data_type.product_scale()) {
    // The kernel takes the scale as a signed six-bit field.
    arguments.push_back(std::uint32_t{static_cast<std::uint16_t>(*product_scale)} & 0x3FU);
  }
  CommandMetadata metadata = bare_metadata();
  if (metadata_) {
    fmt::memory_buffer label;
    label.append(label_prefix_);
    fmt::format_to(std::back_inserter(label), "GEMM block ({}, {}) inner block {}", output.block_row,
                   output.block_column, inner);
    const Decimal inner_text(inner);
    const Decimal column(output.block_column);
    const Decimal row(output.block_row);
    const Decimal bytes(output_block_bytes(output.rows));
    const Decimal row_start(output.row_start);
    const Decimal rows(output.rows);
    const Decimal wave_text(wave);
    metadata = CommandMetadata({
        {"block_dimension", text(block_dimension_text_)},
        {"inner_block", text(inner_text)},
        {"inner_block_dimension", text(inner_block_dimension_text_)},
        {"label", std::string_view(label.data(), label.size())},
        {"output_block_column", text(column)},
        {"output_block_row", text(row)},
        {"output_bytes", text(bytes)},
        {"row_start", text(row_start)},
        {"rows", text(rows)},
        {"wave", text(wave_text)},
    }, layer_entry_);
  }
  // The multiply writes the accumulator. It initialises only at global inner block 0, so every
  // later batch of the wave accumulates onto what the earlier ones left.
  return make_shared_value<KernelCommand>(
      KernelCommand{tile, named(TensorId{sizing_.scratch_tensor_base + block_index}),
                    {named(left.tensor), named(right)}, std::move(arguments), multiply_key(inner == 0, output.rows),
                    std::move(metadata)});
}

SharedKernelCommand PhaseBuilder::expansion_command(std::uint64_t wave, std::uint16_t tile, std::uint64_t block_index,
                                                    std::uint64_t inner) {
  const BlockPlacement& output = output_block(block_index);
  const TensorId source = right_block(inner, output.block_column).tensor;
  // Built on first use and then shared by every expansion command. Without metadata its shape is
  // empty.
  if (!expansion_key_) {
    std::vector<std::uint64_t> shape;
    if (metadata_) {
      shape = {config_.inner_block_dimension, config_.block_dimension};
    }
    expansion_key_ = keys_.get(SpecializationKey{std::string(EXPANSION_OPERATION), std::move(shape), TILE_WORKERS,
                                                 "weight-expansion", 4, KernelAbi::generic()});
  }
  CommandMetadata metadata = bare_metadata();
  if (metadata_) {
    const Decimal bytes(sizing_.expanded_right_block_bytes);
    const Decimal inner_text(inner);
    const Decimal wave_text(wave);
    metadata = CommandMetadata({
        {"bytes", text(bytes)},
        {"inner_block", text(inner_text)},
        {"label", expansion_label_},
        {"wave", text(wave_text)},
    }, layer_entry_);
  }
  // The scale's byte, zero-extended: -7 is 249.
  const std::uint32_t scale_word = static_cast<std::uint8_t>(config_.data_type.weight_scale());
  // The element count of one expanded block: a 64 by 128 block gives 8,192.
  const std::uint32_t elements = std::uint32_t{config_.inner_block_dimension} * config_.block_dimension;
  return make_shared_value<KernelCommand>(
      KernelCommand{tile, named(TensorId{sizing_.expanded_right_tensor_base + block_index}),
                    {named(source), named(source)}, {elements, scale_word}, expansion_key_, std::move(metadata)});
}

const SharedSpecializationKey& PhaseBuilder::multiply_key(bool initialize, std::uint16_t rows) {
  // Rows equal to base_rows select the small-row kernel. Every other row count shares the key that
  // was built for the first such count seen.
  const bool small_rows = rows == sizing_.base_rows;
  SharedSpecializationKey& key = multiply_keys_[initialize ? 1 : 0][small_rows ? 1 : 0];
  if (!key) {
    const GemmDataType& data_type = config_.data_type;
    const std::uint32_t right_bytes =
        data_type.expands_weights() ? sizing_.expanded_right_block_bytes : sizing_.right_block_bytes;
    const KernelAbi abi = KernelAbi::pace_with_left_access_tail(
        output_block_bytes(rows), std::uint32_t{rows} * config_.inner_block_dimension * sizing_.input_element_bytes,
        right_bytes, data_type.left_access_tail_bytes(), data_type.expands_weights());
    // The shape is rows by inner block dimension by block dimension, and the operation name comes
    // from the data type's kernel_operation.
    key = keys_.get(SpecializationKey{std::string(data_type.kernel_operation(initialize, small_rows)),
                                      {rows, config_.inner_block_dimension, config_.block_dimension},
                                      TILE_WORKERS,
                                      "blocked-gemm",
                                      32,
                                      abi});
  }
  return key;
}

Result<void> PhaseBuilder::append_evacuation(std::uint64_t first_block, std::uint64_t positions,
                                             std::vector<EvacuationChunk>& chunks) {
  const std::uint32_t max_transfer_rows = evacuation_chunk_rows(config_, sizing_);
  // Chunk rows and offsets are stored as 16-bit values.
  if (max_transfer_rows > UINT16_MAX) {
    return graph_error("GEMM evacuation row limit overflow");
  }
  const std::uint64_t evacuation_phase = phases_.size();
  const std::uint64_t copy_phase = evacuation_phase + 1;
  std::uint64_t chunk_count = 0;
  // The guard skips the count when no row fits a transfer, since evacuation_chunk_count would
  // divide by zero.
  for (std::uint64_t position = 0; position < positions && max_transfer_rows > 0; ++position) {
    chunk_count += evacuation_chunk_count(output_block(first_block + position).rows, max_transfer_rows);
  }
  std::vector<Transfer> transfers;
  transfers.reserve(chunk_count);
  chunks.reserve(chunk_count);
  for (std::uint64_t position = 0; position < positions; ++position) {
    const std::uint64_t block_index = first_block + position;
    const BlockPlacement& output = output_block(block_index);
    const auto tile = static_cast<std::uint16_t>(position);
    const TensorId accumulator{sizing_.scratch_tensor_base + block_index};
    std::uint64_t chunk_index = 0;
    // With 100 rows per chunk, a 150-row block gives chunk 0 at rows 0..100 and chunk 1 at rows
    // 100..150.
    for (std::uint32_t row_offset = 0; row_offset < output.rows; row_offset += max_transfer_rows, ++chunk_index) {
      // An accumulator holds at most 0x8000 bytes: two chunks, numbered 2i and 2i + 1.
      TRELM_ASSERT(chunk_index < 2, "output block {} needs more than two evacuation chunks", block_index);
      const auto rows =
          static_cast<std::uint16_t>(std::min<std::uint32_t>(output.rows - row_offset, max_transfer_rows));
      // The chunk's byte position within the accumulator and within the home block, which share
      // the same row layout.
      const std::uint32_t byte_offset = output_block_bytes(static_cast<std::uint16_t>(row_offset));
      const std::uint32_t bytes = output_block_bytes(rows);
      // Two identifiers are reserved per block, 2i and 2i + 1, so chunk identifiers never collide
      // between blocks.
      const TensorId chunk{sizing_.evacuation_tensor_base + 2 * block_index + chunk_index};
      // The first alias is the chunk's view of the accumulator, on the wave tile during
      // evacuation. The second is its view of the output home block, on the home tile during the
      // copy phase.
      allocations_.push_back(Allocation{chunk, tile, sizing_.output_address + byte_offset, bytes, evacuation_phase,
                                        evacuation_phase + 1, AllocationKind::home_alias(accumulator)});
      allocations_.push_back(Allocation{chunk, output.tile, output.address + byte_offset, bytes, copy_phase,
                                        copy_phase + 1, AllocationKind::home_alias(output.tensor)});
      // The chunk travels to the home tile's exchange window at the same byte offset it has in the
      // block.
      transfers.push_back(Transfer{tile, output.tile, chunk, bytes, EXCHANGE_WINDOW_BASE + byte_offset});
      chunks.push_back(EvacuationChunk{&output, chunk, static_cast<std::uint16_t>(row_offset), rows, bytes});
    }
  }
  // The phase encodes whatever the multiply's size. Every tile of the wave sends its accumulator, at
  // most two chunks of one plan each, to its block's home, which is the next tile ((index + 1) mod
  // tiles, and a rotation of the tiles keeps that one-to-one), so it receives at most the two chunks
  // of the tile before it. A chunk thus shares a tile with at most five others and the colouring needs
  // at most six slots, each within the chunk's 4148 words plus 215 cycles: some 26,200 cycles, far
  // within the MAX_DELAY_ADVANCE (524,288) by which the last slot must have started.
  phases_.push_back(Phase::exchange_phase(std::move(transfers)));
  return {};
}

SharedSpecializationKey PhaseBuilder::copy_key(std::uint64_t wave, const EvacuationChunk& chunk) {
  // Eight-byte words; the byte counts here are assumed to be multiples of 8.
  const std::uint64_t units = chunk.bytes / 8;
  // With metadata, each wave and row range gets its own role. Without it, every chunk of equal
  // length yields one equal key, which keys_ shares.
  std::string role = metadata_ ? fmt::format("output-wave-{}-rows-{}..{}", wave, chunk.row_offset,
                                             std::uint32_t{chunk.row_offset} + chunk.rows)
                               : std::string("gemm-output");
  std::vector<std::uint64_t> shape;
  if (metadata_) {
    shape.push_back(units);
  }
  return keys_.get(SpecializationKey{"copy_u64", std::move(shape), TILE_WORKERS, std::move(role), 8,
                                     KernelAbi::generic()});
}

void PhaseBuilder::append_copies(std::uint64_t wave, const std::vector<EvacuationChunk>& chunks) {
  // This is the phase after evacuation, where the home tile's chunk alias is live.
  const std::uint64_t copy_phase = phases_.size();
  std::vector<SharedKernelCommand> commands;
  commands.reserve(chunks.size());
  for (const EvacuationChunk& chunk : chunks) {
    // The command runs on the block's home tile, not on the wave tile that computed the block.
    const BlockPlacement& output = *chunk.output;
    // Eight-byte words, shared among six workers with the remainder last.
    const std::uint32_t units = chunk.bytes / 8;
    SharedSpecializationKey key = copy_key(wave, chunk);
    CommandMetadata metadata = bare_metadata();
    if (metadata_) {
      const std::uint32_t row_end = std::uint32_t{chunk.row_offset} + chunk.rows;
      fmt::memory_buffer label;
      label.append(label_prefix_);
      fmt::format_to(std::back_inserter(label), "store GEMM block ({}, {}) rows {}..{}", output.block_row,
                     output.block_column, chunk.row_offset, row_end);
      const Decimal bytes(chunk.bytes);
      const Decimal column(output.block_column);
      const Decimal row(output.block_row);
      // The absolute output row: the shard's first row plus the chunk's offset within the block.
      const Decimal row_start(std::uint32_t{output.row_start} + chunk.row_offset);
      const Decimal rows(chunk.rows);
      const Decimal wave_text(wave);
      metadata = CommandMetadata({
          {"bytes", text(bytes)},
          {"label", std::string_view(label.data(), label.size())},
          {"output_block_column", text(column)},
          {"output_block_row", text(row)},
          {"row_start", text(row_start)},
          {"rows", text(rows)},
          {"wave", text(wave_text)},
      }, layer_entry_);
    }
    // The chunk tensor is the command's target and both of its operands. worker_split provides the
    // three argument words.
    const TensorId chunk_tensor = named(chunk.tensor);
    const auto words = worker_split(units);
    commands.push_back(make_shared_value<KernelCommand>(KernelCommand{
        output.tile, chunk_tensor, {chunk_tensor, chunk_tensor}, {words[0], words[1], words[2]}, std::move(key),
        std::move(metadata)}));
  }
  phases_.push_back(Phase::compute_phase(OpId{copy_phase}, std::move(commands)));
}

}  // namespace

// Must match what append_blocked_gemm_phases adds, so that callers can size their allocation lists
// before building.
std::uint64_t blocked_gemm_phase_allocation_count(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing) {
  // One expanded block per output block per inner batch, besides each block's accumulator.
  const std::uint64_t expanded = config.data_type.expands_weights() ? sizing.inner_batches : 0;
  std::uint64_t count = sizing.output_block_count * (1 + expanded);
  const std::uint32_t chunk_rows = evacuation_chunk_rows(config, sizing);
  if (chunk_rows == 0 || chunk_rows > UINT16_MAX) {
    return count;  // the evacuation refuses these rows, and the plan is dropped
  }
  // Two aliases per chunk, per block of each shard row. For example, 3 column blocks with 150-row
  // shards and 100 rows per chunk add 2 * 3 * 2 = 12 allocations per shard row.
  for (std::uint16_t row = 0; row < sizing.row_grid; ++row) {
    count += 2 * std::uint64_t{sizing.column_grid} * evacuation_chunk_count(sizing.shard_rows(row), chunk_rows);
  }
  return count;
}

Result<void> append_blocked_gemm_phases(const BlockedGemmConfig& config, const BlockedGemmSizing& sizing,
                                        const BlockedGemmBlocks& blocks, std::vector<Phase>& phases,
                                        std::vector<Allocation>& allocations, const GemmPlanAnnotation* annotation) {
  // Phase indices computed by PhaseBuilder are absolute, so they are only correct when the list
  // starts empty.
  TRELM_ASSERT(phases.empty(), "a blocked multiply's phases start at index 0, not {}", phases.size());
  // One builder serves every wave, so keys built in one wave are reused by the later ones.
  PhaseBuilder builder(config, sizing, blocks, phases, allocations, annotation);
  for (std::uint64_t wave = 0; wave < sizing.output_waves; ++wave) {
    TRELM_TRY(builder.append_wave(wave));
  }
  return {};
}

}  // namespace trelm
