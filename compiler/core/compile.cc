#include "compiler/core/compile.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/core/allocation_store.h"
#include "compiler/core/first_fit.h"
#include "compiler/core/kernel.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/transfer_validation.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"
#include "support/events.h"

namespace trelm {

namespace {

// Kernels on outputs at least this large run on every worker.
constexpr std::uint64_t MULTI_WORKER_ELEMENTS = 96;

bool options_are_valid(const CompilerOptions& options) {
  if (options.tile_count == 0 || options.exchange_base < EXCHANGE_WINDOW_BASE ||
      options.exchange_limit > EXCHANGE_WINDOW_END ||
      options.exchange_base >= options.exchange_limit || options.data_arenas.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
    const MemoryArena& arena = options.data_arenas[i];
    // Allocation validation refuses data past the end of data memory, so no
    // arena may reach beyond it.
    if (arena.base >= arena.limit || arena.base < options.exchange_limit || arena.limit > TRELM21_MAX_DATA_LIMIT) {
      return false;
    }
    if (i > 0) {
      const MemoryArena& previous = options.data_arenas[i - 1];
      if (previous.base >= arena.base || previous.limit > arena.base) {
        return false;
      }
    }
  }
  return true;
}

bool layouts_differ(const Layout& a, const Layout& b) { return a.tiles != b.tiles || a.sharding != b.sharding; }

// The bytes one tile sends of a tensor: its share in whole elements, since the
// exchange moves whole words. Rounded up to the home's alignment this is the
// home's size, so the share always fits the home it is read from. Only an
// input spread over fewer tiles than its consumer's output moves, and such an
// input is spread over fewer tiles than the schedule has, so its share is at
// most one KiB.
std::uint32_t transfer_bytes(const Tensor& tensor, const Layout& layout) {
  const std::uint64_t tiles = layout.tiles.size();
  TRELM_ASSERT(tiles != 0, "layout of tensor {} has no tiles", tensor.name);
  const std::uint64_t elements = tensor.elements();
  const std::uint64_t share = (elements / tiles + (elements % tiles != 0 ? 1 : 0)) * tensor.dtype.size();
  TRELM_ASSERT(share <= UINT32_MAX, "tensor {} sends {} bytes per tile", tensor.name, share);
  return static_cast<std::uint32_t>(share);
}

// The transfers that bring every input whose layout differs from the output's
// to the output's tiles: position i of the output takes the input's shard at
// position i modulo the input's tile count.
std::vector<Transfer> operation_transfers(const Graph& graph, const std::vector<Layout>& layouts, const Op& op) {
  const Layout& output_layout = checked_at(layouts, op.output.value);
  std::vector<Transfer> transfers;
  for (const TensorId input : op.inputs) {
    const Layout& input_layout = checked_at(layouts, input.value);
    if (!layouts_differ(input_layout, output_layout)) {
      continue;
    }
    const Tensor& tensor = checked_at(graph.tensors, input.value);
    const std::size_t input_tiles = input_layout.tiles.size();
    for (std::size_t i = 0; i < output_layout.tiles.size(); ++i) {
      const std::uint16_t source = checked_at(input_layout.tiles, i % input_tiles);
      const std::uint16_t destination = output_layout.tiles[i];
      if (source != destination) {
        transfers.push_back(Transfer{source, destination, input, transfer_bytes(tensor, input_layout), std::nullopt});
      }
    }
  }
  return transfers;
}

// One command per output tile; the commands of an operation share its two keys.
std::vector<SharedKernelCommand> operation_commands(const Graph& graph, const Layout& output_layout, const Op& op,
                                                    SharedKeys& keys) {
  const Tensor& output = checked_at(graph.tensors, op.output.value);
  const std::string operation(operation_name(op.kind));
  const std::uint8_t workers = worker_count(output);
  const auto key_for = [&](const char* role) {
    return keys.get(
        SpecializationKey{operation, output.shape, workers, role, output_layout.alignment, KernelAbi::generic()});
  };
  const std::size_t count = output_layout.tiles.size();
  const SharedSpecializationKey body = count > 1 ? key_for("body") : nullptr;
  const SharedSpecializationKey tail = key_for("tail");

  std::vector<SharedKernelCommand> commands;
  commands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    commands.push_back(make_shared_value<KernelCommand>(
        KernelCommand{output_layout.tiles[i], op.output, op.inputs, {}, i + 1 == count ? tail : body, {}}));
  }
  return commands;
}

}  // namespace

std::string_view operation_name(const OpKind& kind) {
  return std::visit(
      [](const auto& alternative) -> std::string_view {
        using A = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, OpKind::MatMul>) {
          return "matmul";
        } else if constexpr (std::is_same_v<A, OpKind::Add>) {
          return "add";
        } else if constexpr (std::is_same_v<A, OpKind::Mul>) {
          return "mul";
        } else if constexpr (std::is_same_v<A, OpKind::Reshape>) {
          return "reshape";
        } else if constexpr (std::is_same_v<A, OpKind::Transpose>) {
          return "transpose";
        } else if constexpr (std::is_same_v<A, OpKind::LayerNorm>) {
          return "layer_norm";
        } else if constexpr (std::is_same_v<A, OpKind::Softmax>) {
          return "softmax";
        } else {
          static_assert(std::is_same_v<A, OpKind::Gelu>);
          return "gelu";
        }
      },
      kind.value);
}

std::uint8_t worker_count(const Tensor& tensor) {
  return tensor.elements() >= MULTI_WORKER_ELEMENTS ? TILE_WORKERS : 1;
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "compiling graph", {"operations", std::uint64_t{graph.ops.size()}},
              {"tensors", std::uint64_t{graph.tensors.size()}}, {"tiles", std::uint64_t{options.tile_count}});
  TRELM_TRY(graph.validate());
  if (!options_are_valid(options)) {
    return graph_error("invalid compiler options");
  }

  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    layouts.push_back(choose_layout(tensor, options.tile_count));
  }

  std::vector<Phase> phases;
  SharedKeys keys;
  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers = operation_transfers(graph, layouts, op);
    if (!transfers.empty()) {
      TRELM_TRY(validate_transfers(transfers));
      phases.push_back(Phase::exchange_phase(std::move(transfers)));
    }
    phases.push_back(Phase::compute_phase(op.id, operation_commands(graph, checked_at(layouts, op.output.value), op, keys)));
  }

  TRELM_TRY_ASSIGN(std::vector<Allocation> allocations, plan_memory(graph, layouts, phases, options));
  std::map<std::uint16_t, std::uint32_t> peak = peak_sram_by_tile(allocations, options);

  Schedule schedule;
  schedule.layouts = std::move(layouts);
  schedule.phases = std::move(phases);
  schedule.allocations = AllocationStore(std::move(allocations));
  schedule.tile_count = options.tile_count;
  schedule.peak_sram = std::move(peak);

  std::uint64_t peak_bytes = 0;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    peak_bytes = std::max<std::uint64_t>(peak_bytes, bytes);
  }
  TRELM_EVENT(EventLevel::Debug, COMPILER_TARGET, "planned tile SRAM", {"peak_bytes", peak_bytes});
  TRELM_EVENT(EventLevel::Info, COMPILER_TARGET, "graph compilation completed",
              {"phases", std::uint64_t{schedule.phases.size()}},
              {"allocations", std::uint64_t{schedule.allocations.size()}}, {"peak_bytes", peak_bytes});
  return schedule;
}

}  // namespace trelm
