#include "compiler/mlp/activation_transition.h"

#include <bitset>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "compiler/core/command_metadata.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/memory/staging_window.h"
#include "support/defect.h"

namespace trelm::mlp {
namespace {

bool same_geometry(const BlockPlacement& source, const BlockPlacement& destination) {
  return source.row_start == destination.row_start && source.rows == destination.rows &&
         source.column_start == destination.column_start && source.columns == destination.columns;
}

std::string_view text(const fmt::format_int& number) { return {number.data(), number.size()}; }

}  // namespace

Result<void> append_activation_transition(std::vector<Phase>& phases, std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination, std::uint64_t layer,
                                          const GemmDataType& data_type) {
  if (source.size() != destination.size()) {
    return graph_error("MLP activation block counts differ between layers");
  }
  const std::uint64_t compute_phase = phases.size() + 1;
  const std::uint64_t element_bytes = data_type.element_bytes();
  const std::string_view operation =
      std::holds_alternative<GemmDataType::F32>(data_type.value) ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16";
  const std::string role = fmt::format("layer-{}", layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const fmt::format_int layer_text(layer);

  // One remote block per destination tile: each is staged alone, at the base of its window.
  std::bitset<UINT16_MAX + 1> remote_destinations;
  StagingWindow staging;
  // Blocks of one shape share their key.
  SharedKeys keys;
  std::vector<Transfer> transfers;
  // A transfer per block that changes tile, counted first so that the list is allocated once.
  std::size_t remote_blocks = 0;
  for (std::size_t index = 0; index < source.size(); ++index) {
    remote_blocks += source[index].tile != destination[index].tile ? 1 : 0;
  }
  transfers.reserve(remote_blocks);
  std::vector<SharedKernelCommand> commands;
  commands.reserve(source.size());
  for (std::size_t index = 0; index < source.size(); ++index) {
    const BlockPlacement& from = source[index];
    const BlockPlacement& to = destination[index];
    if (!same_geometry(from, to)) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    if (from.tile != to.tile) {
      if (remote_destinations.test(to.tile)) {
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      }
      remote_destinations.set(to.tile);
      // A source block holds one accumulator (or the output home it was evacuated to), which the
      // interleaved region bounds to the size of one exchange window.
      const std::uint64_t bytes = std::uint64_t{from.rows} * from.columns * element_bytes;
      TRELM_ASSERT(bytes <= EXCHANGE_WINDOW_BYTES,
                   "MLP layer {} activation block {} of {} bytes exceeds the {}-byte exchange window", layer, index,
                   bytes, EXCHANGE_WINDOW_BYTES);
      const auto block_bytes = static_cast<std::uint32_t>(bytes);
      transfers.push_back(
          Transfer{from.tile, to.tile, from.tensor, block_bytes, staging.reserve_fitting(to.tile, block_bytes)});
    }

    SharedSpecializationKey key = keys.get(SpecializationKey{std::string(operation), {from.rows, from.columns},
                                                             TILE_WORKERS, role, 8, KernelAbi::generic()});
    const fmt::format_int rows(from.rows);
    const fmt::format_int columns(from.columns);
    const fmt::format_int block_row(from.block_row);
    const fmt::format_int block_column(from.block_column);
    CommandMetadata metadata{
        {"columns", text(columns)},
        {"label", label},
        {"layer", text(layer_text)},
        {"output_block_column", text(block_column)},
        {"output_block_row", text(block_row)},
        {"rows", text(rows)},
    };
    // The six workers share the rows, the remainder going last.
    const auto words = worker_split(from.rows);
    commands.push_back(make_shared_value<KernelCommand>(
        KernelCommand{to.tile, to.tensor, {from.tensor, from.tensor}, {words[0], words[1], words[2]},
                      std::move(key), std::move(metadata)}));
  }
  // The phase encodes whatever the MLP's size. A tile receives at most one block (checked above) and
  // sends at most one: the MLP hands over either a single-wave layer's accumulators, one per tile, or
  // the last layer's output blocks, whose homes ((index + 1) mod tiles) repeat a tile only where their
  // destinations (index mod tiles) repeat one too. A block of at most one exchange window is at most
  // two chunks of one plan, so a chunk shares a tile with at most five others and the colouring needs
  // at most six slots, each within 4148 words plus 215 cycles: some 26,200 cycles, far within the
  // MAX_DELAY_ADVANCE (524,288) by which the last slot must have started.
  phases.push_back(Phase::exchange_phase(std::move(transfers)));
  phases.push_back(Phase::compute_phase(OpId{compute_phase}, std::move(commands)));
  return {};
}

}  // namespace trelm::mlp
