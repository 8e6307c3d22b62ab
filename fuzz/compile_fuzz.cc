// Graph building and whole-graph compilation on random graphs and options:
// random inputs and weights of small shapes, operations of every kind on
// random earlier tensors (invalid combinations included, which the builder
// must refuse with an error), random tile counts and arenas. A compile either
// fails with an error or returns a schedule whose allocations never share
// bytes while both are live, lie inside their arenas, and which a second
// compile reproduces exactly. A defect or a crash is a finding.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/compile.h"
#include "compiler/core/encoder.h"
#include "compiler/core/graph.h"
#include "fuzz/fuzz_draws.h"
#include "support/defect.h"

namespace {

using namespace trelm;
using trelm::fuzz::Draws;
using trelm::fuzz::require;

std::vector<std::uint64_t> random_shape(Draws& draws) {
  // The rank is 1 to 3; once the bytes run out every draw is zero, so an exhausted input gives the
  // shape {1}.
  std::vector<std::uint64_t> shape(draws.between(1, 3));
  for (std::uint64_t& extent : shape) {
    // About 8 in 256 extents are zero, which gives tensors with no elements; the rest lie in 1 to
    // 48.
    extent = draws.chance(8) ? 0 : draws.between(1, 48);
  }
  return shape;
}

TensorId pick(Draws& draws, const Graph& graph) {
  // About 4 times in 256 the range grows by two, so the id may be the tensor count or one past it,
  // which names no tensor yet.
  return TensorId{draws.below(graph.tensors.size() + (draws.chance(4) ? 2 : 0))};
}

Graph random_graph(Draws& draws) {
  // About 24 in 256 inputs start from an encoder graph with a random configuration whose first
  // three fields may be zero; when the encoder refuses it, a random graph is built from the draws
  // that follow.
  if (draws.chance(24)) {
    const EncoderConfig config{draws.between(0, 40), draws.between(0, 48), draws.between(0, 5),
                               draws.between(1, 96)};
    if (auto graph = encoder_graph(config)) {
      return std::move(*graph);
    }
  }
  Graph graph;
  for (std::uint64_t count = draws.between(1, 4); count > 0; --count) {
    const std::string name = fmt::format("t{}", graph.tensors.size());
    // Half the leaves are inputs and half weights; an exhausted input makes only weights.
    if (draws.chance(128)) {
      graph.input(name, random_shape(draws));
    } else {
      graph.weight(name, random_shape(draws));
    }
  }
  for (std::uint64_t count = draws.between(0, 8); count > 0; --count) {
    const std::string name = fmt::format("t{}", graph.tensors.size());
    const TensorId a = pick(draws, graph);
    // About 48 in 256 ops take one tensor as both operands.
    const TensorId b = draws.chance(48) ? a : pick(draws, graph);
    // Every branch of the switch overwrites this placeholder.
    Result<TensorId> made = graph_error("unbuilt");
    switch (draws.below(8)) {
      case 0:
        made = graph.matmul(name, a, b);
        break;
      case 1:
        made = graph.add(name, a, b);
        break;
      case 2:
        made = graph.binary(name, OpKind::mul(), a, b);
        break;
      case 3: {
        std::vector<std::uint64_t> permutation = {1, 0};
        if (draws.chance(64)) {
          // Three entries from 0 to 2 may repeat or exceed the operand's rank, so the builder must
          // refuse them.
          permutation = {draws.below(3), draws.below(3), draws.below(3)};
        }
        made = graph.transpose(name, a, permutation);
        break;
      }
      case 4:
        // The axis runs to 3, past the last axis of any tensor of rank 3 or less.
        made = graph.softmax(name, a, draws.below(4));
        break;
      case 5:
        made = graph.layer_norm(name, a, 1e-5F);
        break;
      case 6:
        made = graph.gelu(name, a);
        break;
      default: {
        // The target shape is drawn apart from the operand's, so its element count usually
        // differs.
        std::vector<std::uint64_t> shape = random_shape(draws);
        made = graph.op(name, OpKind::reshape(shape), {a}, shape);
        break;
      }
    }
    // A refused operation is expected; only a defect or a crash counts as a finding.
    static_cast<void>(made);
  }
  // About 8 in 256 graphs mark no output, and an empty graph never marks one.
  if (!graph.tensors.empty() && !draws.chance(8)) {
    graph.mark_output(TensorId{graph.tensors.size() - 1});
  }
  return graph;
}

CompilerOptions random_options(Draws& draws) {
  CompilerOptions options;
  // About 16 in 256 tile counts come from 0 to 1472, zero included; the rest stay in 1 to 64.
  options.tile_count = static_cast<std::uint16_t>(draws.chance(16) ? draws.between(0, 1472) : draws.between(1, 64));
  if (draws.chance(64)) {
    options.exchange_base = static_cast<std::uint32_t>(0x50000 + 16 * draws.below(0x400));
    // The window starts 16-byte aligned in 0x50000 to 0x53FF0 and spans 16 to 0x8000 bytes.
    options.exchange_limit = static_cast<std::uint32_t>(options.exchange_base + 16 * draws.between(1, 0x800));
  }
  if (draws.chance(96)) {
    // The replacement list may hold no arena at all.
    options.data_arenas.clear();
    std::uint64_t base = 0x58000 + 16 * draws.below(64);
    for (std::uint64_t count = draws.between(0, 3); count > 0; --count) {
      // With the lower bound 0 an arena can be empty: base 0x58000 with a draw of 0 gives limit
      // 0x58000, a draw of 1 gives 0x58010.
      const std::uint64_t limit = base + 16 * draws.between(draws.chance(8) ? 0 : 1, 0x1000);
      options.data_arenas.push_back(MemoryArena{static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(limit),
                                                draws.chance(128) ? MemoryPlacement::High : MemoryPlacement::Low});
      // Each next arena starts 0 to 1008 bytes past the last limit, so arenas ascend and never
      // overlap.
      base = limit + 16 * draws.below(64);
    }
  }
  return options;
}

void check_schedule(const Graph& graph, const CompilerOptions& options, const Schedule& schedule) {
  require(schedule.layouts.size() == graph.tensors.size(), "one layout per tensor");
  const std::span<const Allocation> allocations = schedule.allocations.values();
  // Allocations are grouped by tile, so bytes are compared only between allocations on the same
  // tile.
  std::map<std::uint16_t, std::vector<std::size_t>> earlier_on_tile;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    // With a tile count of zero every allocation fails this check.
    require(a.tile < options.tile_count, fmt::format("allocation {} on tile {}", i, a.tile));
    // The end is taken in 64 bits so that address plus size cannot wrap.
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    bool inside = false;
    // A staging allocation must lie in the exchange window, a home in some data arena; an
    // allocation of neither kind never counts as inside.
    if (a.kind.staging() != nullptr) {
      inside = a.address >= options.exchange_base && end <= options.exchange_limit;
    }
    for (const MemoryArena& arena : options.data_arenas) {
      inside = inside || (a.kind.is_home() && a.address >= arena.base && end <= arena.limit);
    }
    require(inside, fmt::format("allocation {} at {:#x}+{} lies outside its arenas", i, a.address, a.size));
    std::vector<std::size_t>& earlier = earlier_on_tile[a.tile];
    for (const std::size_t j : earlier) {
      const Allocation& b = allocations[j];
      if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
        // Ranges that only touch are allowed: a at 0x58020 and b at 0x58010 with 16 bytes ends at
        // 0x58020, which is not past a's start.
        require(end <= b.address || std::uint64_t{b.address} + b.size <= a.address,
                fmt::format("allocations {} and {} share bytes while both are live", j, i));
      }
    }
    // An index is added only after its checks, so each pair on a tile is compared once.
    earlier.push_back(i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Draws draws(data, size);
  try {
    // The graph is drawn before the options, and this order fixes what a saved input means.
    const Graph graph = random_graph(draws);
    const CompilerOptions options = random_options(draws);
    const Result<Schedule> schedule = compile(graph, options);
    // Both compiles get the same graph and options, so any difference between them is
    // nondeterminism.
    const Result<Schedule> again = compile(graph, options);
    require(schedule.has_value() == again.has_value(), "compiling twice gives one outcome");
    if (!schedule) {
      require(schedule.error() == again.error(), "compiling twice gives one error");
      return 0;
    }
    require(*schedule == *again, "compiling twice gives equal schedules");
    check_schedule(graph, options, *schedule);
  } catch (const Defect& defect) {
    trelm::fuzz::finding(fmt::format("defect: {}", defect.what()));
  }
  return 0;
}
