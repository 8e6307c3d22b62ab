// Reblocking into balanced row shards: redistributes an FP16 matrix that lies
// in pieces over the tiles of a caller's schedule (a multiply's C16 output
// blocks, or A16 row shards of another height) into a grid of balanced A16 row
// shards, each on a tile of its own.
//
// For every destination shard the parts of the pieces that overlap its rows
// (fragments) are copied in by reblock kernels: a fragment on the shard's tile
// is read in place, any other is first sent into the shard tile's exchange
// window. The work is spread over pairs of an exchange and a compute phase so
// that one pair never stages more than a tile's exchange window and its
// exchange phase still encodes: a fragment that does not fit waits for the next
// pair with the rest of its shard. Staged fragments that continue each other
// exactly merge into one command, which reads them as one ExchangeStaging buffer.
// Each piece must start on a whole word, which the exchange sends from, and each
// fragment, read through an alias at its own address, must lie inside a home (or
// backed alias) of its piece's tensor on the piece's tile through the pair that
// reads it (a Graph error otherwise).
//
// Every pair is planned and checked before the schedule changes: a failed call
// leaves the caller's schedule unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/gemm/blocked_gemm_config.h"
#include "support/debug_format_spec.h"

namespace trelm::rowwise {

// Which kernel copies a piece: a row shard (A16) or a multiply output block (C16). Both store panel
// p of a piece of R rows at address + p x R x 32.
enum class ReblockSourceLayout : std::uint8_t { A16 = 0, C16 = 1 };

// One piece of the matrix.
struct ReblockSource {
  TensorId tensor;  // owns the piece's storage
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // the piece's first panel row
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;  // also the row count of each of its panels
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  ReblockSourceLayout layout = ReblockSourceLayout::A16;

  bool operator==(const ReblockSource&) const = default;
};

// One reblock command being assembled.
struct ReblockCommandPlan {
  std::uint16_t tile = 0;  // the destination shard's tile, where the command runs
  TensorId destination_tensor;
  std::uint32_t output_address = 0;  // the first panel written
  TensorId input;                    // the source alias of the first fragment
  std::optional<std::uint32_t> staging_address;  // none for a fragment read in place
  std::uint16_t source_rows = 0;       // rows of each source panel
  std::uint16_t destination_rows = 0;  // rows of each destination panel
  std::uint16_t destination_row_start = 0;
  std::uint16_t copy_rows = 0;  // rows copied in each panel
  std::uint16_t panel_count = 0;
  std::uint16_t row_start = 0;     // first matrix row copied
  std::uint16_t column_start = 0;  // first matrix column copied
  std::uint16_t columns = 0;       // 16 x panel_count
  ReblockSourceLayout layout = ReblockSourceLayout::A16;
  std::uint16_t fragments = 1;  // fragments merged into the plan

  // Absorbs `next` when both copy whole panels of one layout from back-to-back staging into
  // back-to-back output panels of one shard, continuing this plan's columns; true when merged.
  bool try_append(const ReblockCommandPlan& next);

  bool operator==(const ReblockCommandPlan&) const = default;
};

// Reblocks a multiply's output blocks, together a matrix of `columns` columns (a multiple of 64),
// into shards of at most `row_block_dimension` rows on tiles of free choice.
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

// Reblocks row shards into a grid of `row_block_dimension` rows on tiles of free choice.
Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas);

// The same with shard i on destination_tiles[i]; an empty list leaves the choice free.
Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source, std::uint16_t row_block_dimension,
    std::span<const std::uint16_t> destination_tiles, std::span<const MemoryArena> arenas);

// The operation behind both front ends. A destination layout, when given, names the tile of every
// shard of the grid (its tensors and addresses are not read).
Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
    std::optional<std::span<const RowShardPlacement>> destination_layout);

}  // namespace trelm::rowwise

template <>
struct fmt::formatter<trelm::rowwise::ReblockSourceLayout> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::rowwise::ReblockSourceLayout layout, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::rowwise::ReblockSource> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::rowwise::ReblockSource& source,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::rowwise::ReblockCommandPlan> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::rowwise::ReblockCommandPlan& plan,
                                       fmt::format_context& context) const;
};
