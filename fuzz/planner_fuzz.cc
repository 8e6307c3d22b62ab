// Every public planner entry on random configurations and random caller
// schedules: the blocked, appended and FP16-input multiplies, bias, GeLU, the
// reblocks, residual add, the layer normalisations, the MLP, the attention
// planner with its balancing, relocation, composition and gather, and the
// tensor-lifetime operations. Dimensions of 0, 1, odd sizes and sizes that are
// no multiple of 16; 1 to 1472 tiles; windows and arenas anywhere in tile memory
// and beyond it, the exchange window and the interleaved region included;
// tensor identifiers near the top; caller data on tiles beyond the tile count.
//
// A call either fails with an error, leaving the caller's schedule as it was or
// with only the leftovers its entry documents, or leaves a schedule that
// allocation validation accepts and that lowers to tile programs on the
// 1472-tile topology, whose kernels and transfers reach the caller's data where
// the caller's pieces start, and whose quantisers carry the FP8 input scale the
// request asked for. Callers' schedules sometimes end with an exchange
// phase that stages a copy of a piece on its tile. When the caller's own
// schedule is already unsound, a success needs only the absence of defects and
// crashes. A defect or a crash is a finding.
//
// TRELM_FUZZ_TRACE=1 prints each input's entry and arguments on stderr, which
// turns a saved input into a readable case.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "compiler/attention/attention_balancing.h"
#include "compiler/attention/attention_composition.h"
#include "compiler/attention/attention_gather.h"
#include "compiler/attention/flash_attention.h"
#include "compiler/core/allocation.h"
#include "compiler/core/allocation_index.h"
#include "compiler/core/memory_arena.h"
#include "compiler/core/memory_map.h"
#include "compiler/core/row_shard.h"
#include "compiler/core/schedule.h"
#include "compiler/core/schedule_composition.h"
#include "compiler/gemm/appended_gemm.h"
#include "compiler/gemm/blocked_gemm.h"
#include "compiler/gemm/f16_input_gemm.h"
#include "compiler/gemm/gemm_bias.h"
#include "compiler/lowering/allocation_validation.h"
#include "compiler/lowering/tile_programs.h"
#include "compiler/memory/memory_policy.h"
#include "compiler/mlp/blocked_mlp.h"
#include "compiler/rowwise/affine_layer_norm.h"
#include "compiler/rowwise/blocked_gelu.h"
#include "compiler/rowwise/residual_add.h"
#include "compiler/rowwise/row_reblock.h"
#include "compiler/rowwise/row_shard_choice.h"
#include "compiler/rowwise/tensor_lifetimes.h"
#include "exchange/topology.h"
#include "fuzz/fuzz_draws.h"
#include "support/defect.h"

namespace {

using namespace trelm;
using rowwise::RowShardPlacement;
using trelm::fuzz::Draws;
using trelm::fuzz::finding;
using trelm::fuzz::require;

constexpr std::uint64_t TOP_ID = std::numeric_limits<std::uint64_t>::max();

bool tracing() {
  static const bool enabled = [] {
    const char* value = std::getenv("TRELM_FUZZ_TRACE");
    return value != nullptr && std::string_view(value) != "0";
  }();
  return enabled;
}

template <class... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
  if (tracing()) {
    fmt::print(stderr, "  {}\n", fmt::format(format, std::forward<Args>(args)...));
  }
}

const exchange::Topology& k840() {
  static const exchange::Topology topology = exchange::Topology::k840();
  return topology;
}

// ---- Draws of sizes, tiles and memory ----

// A matrix extent up to `largest`: a multiple of 16 when the bytes have run out, else also 0, 1, odd
// sizes and sizes that are no multiple of 16.
std::uint16_t extent(Draws& draws, std::uint16_t largest) {
  switch (draws.below(7)) {
    case 0:
      return static_cast<std::uint16_t>(16 * draws.between(1, std::max(largest / 16, 1)));
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return static_cast<std::uint16_t>(2 * draws.below(std::max(largest / 2, 1)) + 1);
    case 4:
      return static_cast<std::uint16_t>(64 * draws.between(1, std::max(largest / 64, 1)));
    default:
      return static_cast<std::uint16_t>(draws.between(1, largest));
  }
}

// Mostly a few tiles; sometimes up to the whole 1472-tile machine, 0 or 1.
std::uint16_t tile_count(Draws& draws) {
  switch (draws.below(8)) {
    case 0:
    case 1:
    case 2:
      return static_cast<std::uint16_t>(draws.between(2, 8));
    case 3:
      return static_cast<std::uint16_t>(draws.between(9, 64));
    case 4:
      return static_cast<std::uint16_t>(draws.between(65, 1472));
    case 5:
      return 1472;
    case 6:
      return 1;
    default:
      return static_cast<std::uint16_t>(draws.chance(32) ? 0 : draws.between(2, 32));
  }
}

// Attention balances its tasks over the tiles by a matching whose cost grows with the tile count:
// large counts stay rare so that an input stays cheap.
std::uint16_t attention_tile_count(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  if (tiles > 128 && !draws.chance(24)) {
    return static_cast<std::uint16_t>(draws.between(2, 128));
  }
  return tiles;
}

// Shapes shrink on large tile counts so that one input stays a matter of milliseconds.
std::uint16_t shape_limit(std::uint16_t tiles, std::uint16_t small, std::uint16_t large) {
  return tiles > 64 ? small : large;
}

// Addresses that matter to the memory map: data below and above the exchange window, the window itself,
// the interleaved region, the end of data memory and past it.
constexpr std::array<std::uint32_t, 17> ANCHORS = {0xA0000, 0x88000, 0xC0000, 0x58000,  0x60000,   0x7A000,
                                                   0x4A000, 0x50000, 0x54000, 0x80000,  0x84000,   0xE0000,
                                                   0xE8000, 0x0,     0x40000, 0x100000, 0xFFFFFFF0};

std::uint32_t nudged(Draws& draws, std::uint32_t address) {
  if (!draws.chance(48)) {
    return address;
  }
  const std::uint64_t delta = draws.between(1, 0x400) * (draws.chance(160) ? 16 : 1);
  if (draws.chance(128)) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{address} + delta, 0xFFFFFFFF));
  }
  return address > delta ? static_cast<std::uint32_t>(address - delta) : 0;
}

std::uint32_t address(Draws& draws) { return nudged(draws, ANCHORS[draws.below(ANCHORS.size())]); }

// [base, limit): the data memory above the interleaved region when the bytes have run out.
MemoryArena window(Draws& draws) {
  const std::uint32_t base = address(draws);
  std::uint32_t limit = 0xE8000;
  switch (draws.below(6)) {
    case 0:
      break;
    case 1:
      limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(base + 0x1000 * draws.between(1, 64), 0xFFFFFFFF));
      break;
    case 2:
      limit = address(draws);
      break;
    case 3:
      limit = base;
      break;
    case 4:
      limit = 0x80000;
      break;
    default:
      limit = nudged(draws, 0xE8000);
      break;
  }
  return MemoryArena{base, limit, draws.chance(96) ? MemoryPlacement::High : MemoryPlacement::Low};
}

std::vector<MemoryArena> arenas(Draws& draws) {
  std::vector<MemoryArena> list(draws.chance(24) ? draws.below(4) : 1);
  for (MemoryArena& arena : list) {
    arena = window(draws);
  }
  return list;
}

std::vector<MemoryArena> noted_arenas(Draws& draws) {
  std::vector<MemoryArena> list = arenas(draws);
  for (const MemoryArena& arena : list) {
    note("arena {}", arena);
  }
  return list;
}

MemoryPolicy memory_policy(Draws& draws) {
  MemoryPolicy policy;
  switch (draws.below(3)) {
    case 0: {
      const MemoryArena span = window(draws);
      policy = MemoryPolicy::contiguous(span.base, span.limit);
      break;
    }
    case 1: {
      const auto regions = [&draws] {
        std::vector<Trelm21MemoryRegion> list(draws.between(draws.chance(8) ? 0 : 1, 3));
        for (Trelm21MemoryRegion& region : list) {
          region = Trelm21MemoryRegion{static_cast<Trelm21MemoryRegion::Name>(draws.below(3))};
        }
        return list;
      };
      const std::vector<Trelm21MemoryRegion> resident = regions();
      const std::vector<Trelm21MemoryRegion> transient = regions();
      const std::uint32_t low_base = address(draws);
      const std::uint32_t limit = draws.chance(192) ? 0xE8000 : address(draws);
      Result<MemoryPolicy> made = MemoryPolicy::trelm21(low_base, limit, resident, transient);
      if (made) {
        policy = std::move(*made);
      } else {
        policy = MemoryPolicy::contiguous(0xA0000, 0xE8000);
      }
      break;
    }
    default:
      policy.resident = arenas(draws);
      policy.transient = arenas(draws);
      break;
  }
  if (draws.chance(64)) {
    policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  }
  for (const MemoryArena& arena : policy.resident) {
    note("resident arena {}", arena);
  }
  for (const MemoryArena& arena : policy.transient) {
    note("transient arena {}", arena);
  }
  return policy;
}

GemmDataType data_type(Draws& draws) {
  switch (draws.below(5)) {
    case 1:
      return GemmDataType::f32();
    case 2:
      return GemmDataType::f16_f8_weights(static_cast<std::int8_t>(draws.byte()));
    case 3:
      return GemmDataType::f8_f143(static_cast<std::int8_t>(draws.between(0, 40)) - 20,
                                   static_cast<std::int8_t>(draws.between(0, 40)) - 20);
    default:
      return GemmDataType::f16();
  }
}

BlockedGemmConfig gemm_config(Draws& draws, std::uint16_t tiles) {
  const std::uint16_t largest = shape_limit(tiles, 64, 256);
  BlockedGemmConfig config;
  config.tile_count = tiles;
  config.rows = draws.chance(160) ? static_cast<std::uint16_t>(draws.between(12, largest)) : extent(draws, largest);
  config.inner_dimension = extent(draws, largest);
  config.columns = draws.chance(128) ? static_cast<std::uint16_t>(64 * draws.between(1, std::max(largest / 64, 1)))
                                     : extent(draws, largest);
  constexpr std::array<std::uint16_t, 6> blocks = {64, 32, 128, 16, 48, 0};
  config.block_dimension = blocks[draws.below(blocks.size())];
  constexpr std::array<std::uint16_t, 7> inner_blocks = {64, 16, 32, 8, 128, 24, 0};
  config.inner_block_dimension = inner_blocks[draws.below(inner_blocks.size())];
  config.row_block_dimension =
      draws.chance(192) ? static_cast<std::uint16_t>(draws.between(12, 64)) : extent(draws, largest);
  const MemoryArena span = window(draws);
  config.data_base = span.base;
  config.data_limit = span.limit;
  config.data_type = data_type(draws);
  config.retain_profile_metadata = draws.chance(64);
  // Configurations with no rows, columns or inner blocks plan nothing and fail at once; those that
  // pass the sizing are what matters.
  if (config.inner_block_dimension != 0 && config.inner_dimension % config.inner_block_dimension != 0 &&
      draws.chance(200)) {
    config.inner_dimension = static_cast<std::uint16_t>(
        std::max<std::uint32_t>(config.inner_block_dimension,
                                config.inner_dimension / config.inner_block_dimension * config.inner_block_dimension));
  }
  if (config.block_dimension != 0 && config.columns % config.block_dimension != 0 && draws.chance(200)) {
    config.columns = static_cast<std::uint16_t>(std::max<std::uint32_t>(
        config.block_dimension, config.columns / config.block_dimension * config.block_dimension));
  }
  note("gemm {}", config);
  return config;
}

// ---- Caller schedules ----

Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t at, std::uint32_t size,
                std::uint64_t live_from = 0, std::uint64_t live_until = LIVE_FOREVER) {
  return Allocation{TensorId{tensor}, tile, at, size, live_from, live_until, AllocationKind::home()};
}

// A tile of the schedule, or now and then one beyond it.
std::uint16_t tile_of(Draws& draws, std::uint16_t tiles, std::uint16_t chance_beyond = 8) {
  if (tiles == 0 || draws.chance(chance_beyond)) {
    return static_cast<std::uint16_t>(tiles + draws.below(tiles == 0 ? 4 : std::min<std::uint64_t>(tiles, 16)));
  }
  return static_cast<std::uint16_t>(draws.below(tiles));
}

// Adds what callers' schedules hold beside the planner's input: earlier phases, other data (sometimes on
// tiles beyond the tile count or with identifiers at the top), transfers on tiles beyond the count.
void decorate(Draws& draws, Schedule& schedule, std::uint64_t& next_tensor) {
  if (!draws.chance(96)) {
    return;
  }
  for (std::uint64_t count = draws.below(3); count > 0; --count) {
    schedule.phases.push_back(draws.chance(128) ? Phase::exchange_phase()
                                                : Phase::compute_phase(OpId{schedule.phases.size()}));
  }
  for (std::uint64_t count = draws.below(4); count > 0; --count) {
    const std::uint64_t tensor = draws.chance(48) ? TOP_ID - draws.below(4) : next_tensor++;
    const std::uint64_t phases = schedule.phases.size();
    const std::uint64_t live_from = draws.chance(64) ? draws.below(phases + 1) : 0;
    const std::uint64_t live_until = draws.chance(64) ? live_from + draws.between(1, 3) : LIVE_FOREVER;
    const Allocation allocation = home(tensor, tile_of(draws, schedule.tile_count, 16), address(draws),
                                       static_cast<std::uint32_t>(16 * draws.between(1, 0x800)), live_from, live_until);
    note("parent data {}", allocation);
    schedule.allocations.push(allocation);
  }
  if (draws.chance(16)) {
    const Transfer transfer{tile_of(draws, schedule.tile_count, 128), tile_of(draws, schedule.tile_count, 128),
                            TensorId{next_tensor++}, 64, std::nullopt};
    note("parent transfer {}", transfer);
    schedule.phases.push_back(Phase::exchange_phase({transfer}));
  }
  if (draws.chance(16)) {
    const std::uint16_t tile = tile_of(draws, schedule.tile_count, 128);
    note("parent peak SRAM on tile {}", tile);
    schedule.peak_sram[tile] = 64;
  }
}

// Row shards of a rows x columns FP16 matrix in A16 panels with their resident homes, every tile's homes
// one behind the other from `base`; now and then a shard on a tile beyond the count.
std::vector<RowShardPlacement> row_shards(Draws& draws, Schedule& schedule, std::uint16_t rows, std::uint16_t columns,
                                          std::uint32_t base, std::uint64_t& next_tensor) {
  std::vector<RowShardPlacement> shards;
  std::map<std::uint16_t, std::uint32_t> cursor;
  const std::uint16_t most = draws.chance(128) ? static_cast<std::uint16_t>(draws.between(1, 64)) : rows;
  std::uint16_t start = 0;
  const std::uint32_t row_bytes = (std::uint32_t{columns} + 15) / 16 * 32;
  while (start < rows && shards.size() < 256) {
    const auto height = static_cast<std::uint16_t>(std::min<std::uint64_t>(rows - start, draws.between(1, most)));
    const std::uint16_t tile = schedule.tile_count == 0 ? 0
                               : draws.chance(8)        ? tile_of(draws, schedule.tile_count, 255)
                                                 : static_cast<std::uint16_t>(shards.size() % schedule.tile_count);
    std::uint32_t& at = cursor.try_emplace(tile, base).first->second;
    const RowShardPlacement shard{tile, start, height, columns, TensorId{next_tensor++}, at};
    schedule.allocations.push(home(shard.tensor.value, tile, at, std::max<std::uint32_t>(height * row_bytes, 1)));
    at = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{at} + height * row_bytes + 32, 0xFFFFFFF0));
    shards.push_back(shard);
    start = static_cast<std::uint16_t>(start + height);
  }
  if (!shards.empty() && draws.chance(8)) {
    RowShardPlacement& shard = shards[draws.below(shards.size())];
    switch (draws.below(3)) {
      case 0:
        shard.tile = static_cast<std::uint16_t>(schedule.tile_count + draws.below(4));
        break;
      case 1:
        shard.rows = static_cast<std::uint16_t>(shard.rows + draws.between(1, 4));
        break;
      default:
        shard.rows = 0;
        break;
    }
  }
  for (const RowShardPlacement& shard : shards) {
    note("shard {}", shard);
  }
  return shards;
}

// Now and then one shard's home starts 32 bytes before it, in the gap `row_shards` leaves behind the
// home before: the shard then lies at an offset inside its tensor's home. True when a home moved.
bool offset_some_shard(Draws& draws, Schedule& schedule, std::span<const RowShardPlacement> shards) {
  if (shards.empty() || !draws.chance(24)) {
    return false;
  }
  const RowShardPlacement& shard = shards[draws.below(shards.size())];
  return schedule.allocations.with_mutable_values([&](std::vector<Allocation>& allocations) {
    for (Allocation& home : allocations) {
      if (home.tensor == shard.tensor && home.tile == shard.tile && home.address == shard.address &&
          home.address >= 32) {
        home.address -= 32;
        home.size += 32;
        note("home of shard {} starts at {:#x}", shard.tensor, home.address);
        return true;
      }
    }
    return false;
  });
}

// A caller schedule of `tiles` tiles with row shards of the matrix.
struct ShardedParent {
  Schedule schedule;
  std::vector<RowShardPlacement> shards;
  std::uint64_t next_tensor = 0;
};

ShardedParent sharded_parent(Draws& draws, std::uint16_t tiles, std::uint16_t rows, std::uint16_t columns) {
  ShardedParent parent;
  parent.schedule.tile_count = tiles;
  const std::uint32_t base = draws.chance(192) ? 0x90000 : address(draws);
  note("parent: {} tiles, a {} x {} matrix in row shards from {:#x}", tiles, rows, columns, base);
  parent.shards = row_shards(draws, parent.schedule, rows, columns, base, parent.next_tensor);
  decorate(draws, parent.schedule, parent.next_tensor);
  return parent;
}

// A caller schedule holding a planned multiply, whose output blocks the block operators read.
struct BlockParent {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
  std::uint64_t next_tensor = 0;
};

std::optional<BlockParent> block_parent(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  BlockedGemmConfig config = gemm_config(draws, tiles);
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  if (!plan) {
    // A small multiply that plans, so that the operator under test still runs.
    config = BlockedGemmConfig{24, 64, 128, 64, 64, 12, 4, 0xA0000, 0xC0000, GemmDataType::f16(), false};
    note("parent multiply {}", config);
    plan = plan_blocked_gemm(config);
    if (!plan) {
      return std::nullopt;
    }
  }
  BlockParent parent{std::move(plan->schedule), std::move(plan->output), 0};
  parent.next_tensor = parent.schedule.allocations.next_tensor_id();
  if (!parent.blocks.empty() && draws.chance(12)) {
    BlockPlacement& block = parent.blocks[draws.below(parent.blocks.size())];
    block.tile = static_cast<std::uint16_t>(parent.schedule.tile_count + draws.below(4));
    note("output block moved to tile {}", block.tile);
  }
  decorate(draws, parent.schedule, parent.next_tensor);
  return parent;
}

// ---- The rule ----

// What the caller's schedule was before the call: only a sound one lets a rejected result count against
// the planner, and the allocations from `allocations` on and the phases from `phases` on are the
// planner's. The schedule itself is kept for the refusal rule; standalone planners have none.
struct Caller {
  bool sound = true;
  std::size_t allocations = 0;
  std::size_t phases = 0;
  std::shared_ptr<const Schedule> schedule;
};

Caller before_call(const Schedule& schedule) {
  return Caller{validate_allocations(schedule).has_value() && lower_tile_programs(schedule, k840()).has_value(),
                schedule.allocations.size(), schedule.phases.size(), std::make_shared<const Schedule>(schedule)};
}

const Caller STANDALONE{};

// The tile programs of a schedule that validates and lowers; anything else is a finding.
std::vector<LoweredTileProgram> expect_sound(std::string_view entry, const Schedule& schedule, std::size_t first_new) {
  if (const Result<void> valid = validate_allocations(schedule); !valid) {
    finding(fmt::format("{} returned a schedule that validation rejects: {}", entry, valid.error()));
  }
  Result<std::vector<LoweredTileProgram>> lowered = lower_tile_programs(schedule, k840());
  if (!lowered) {
    finding(fmt::format("{} returned a schedule that does not lower: {}", entry, lowered.error()));
  }
  // The exchange window and everything past data memory are reserved on every tile: no planner puts
  // data of its own there.
  const std::span<const Allocation> allocations = schedule.allocations.values();
  for (std::size_t i = first_new; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (!a.kind.is_home() || a.size == 0) {
      continue;
    }
    const std::uint64_t end = std::uint64_t{a.address} + a.size;
    if (end > TRELM21_MAX_DATA_LIMIT ||
        (a.address < EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES && end > EXCHANGE_WINDOW_BASE)) {
      finding(fmt::format("{} placed data in reserved tile memory: {}", entry, a));
    }
  }
  return std::move(*lowered);
}

// Caller data an entry was handed: a tensor's bytes on a tile, from `address`.
struct CallerData {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
};

template <class Piece>
std::vector<CallerData> caller_data(std::span<const Piece> pieces) {
  std::vector<CallerData> data;
  for (const Piece& piece : pieces) {
    data.push_back(CallerData{piece.tensor, piece.tile, piece.address});
  }
  return data;
}

// Per exchange phase from `first` on, the staging address at which it delivered each tensor to each
// tile: the last transfer's, as lowering takes it.
using Deliveries = std::map<std::uint64_t, std::map<std::pair<std::uint64_t, std::uint16_t>, std::uint32_t>>;

Deliveries deliveries_from(const Schedule& schedule, std::uint64_t first) {
  Deliveries deliveries;
  for (std::uint64_t phase = first; phase < schedule.phases.size(); ++phase) {
    if (const Phase::Exchange* exchange = schedule.phases[phase].as_exchange()) {
      auto& delivered = deliveries[phase];
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.staging_address) {
          delivered[{transfer.tensor.value, transfer.destination_tile}] = *transfer.staging_address;
        }
      }
    }
  }
  return deliveries;
}

// Whether the exchange phase `phase` delivered the tensor to the tile at `address`.
bool staged_at(const Deliveries& deliveries, std::uint64_t phase, TensorId tensor, std::uint16_t tile,
               std::uint32_t address) {
  const auto in_phase = deliveries.find(phase);
  if (in_phase == deliveries.end()) {
    return false;
  }
  const auto found = in_phase->second.find({tensor.value, tile});
  return found != in_phase->second.end() && found->second == address;
}

// A kernel or transfer the entry appended that names a caller's tensor itself, rather than an alias it
// placed at the data, must reach it where some piece of caller data of that tensor on that tile starts,
// or the entry reads or writes bytes the caller did not name. Kernels are judged by the addresses their
// lowered tile programs hold, which is where they read and write; a transfer by the tensor's live home
// on its source tile. An input is read from staging where the exchange phase just before delivered it
// to the tile: that is sound only when the exchange phase is the entry's own, whose transfer is judged
// in turn, and never when it is one of the caller's.
void expect_caller_data_addressed(std::string_view entry, const Schedule& schedule, const Caller& caller,
                                  std::span<const LoweredTileProgram> programs, std::span<const CallerData> data) {
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::vector<std::uint32_t>> starts;
  for (const CallerData& piece : data) {
    starts[{piece.tensor.value, piece.tile}].push_back(piece.address);
  }
  const auto named = [&starts](TensorId tensor, std::uint16_t tile) -> const std::vector<std::uint32_t>* {
    const auto found = starts.find({tensor.value, tile});
    return found == starts.end() ? nullptr : &found->second;
  };
  // The caller's last phase too, which may stage what the entry's first compute phase reads.
  const Deliveries deliveries = deliveries_from(schedule, caller.phases > 0 ? caller.phases - 1 : 0);
  const auto expect_at_a_start = [&](TensorId tensor, std::uint16_t tile, std::uint64_t phase, std::uint32_t at,
                                     std::string_view use) {
    const std::vector<std::uint32_t>* pieces = named(tensor, tile);
    if (pieces == nullptr || std::ranges::find(*pieces, at) != pieces->end()) {
      return;
    }
    if (phase > 0 && phase - 1 < caller.phases && staged_at(deliveries, phase - 1, tensor, tile, at)) {
      finding(fmt::format("{} {} tensor {} on tile {} at phase {} from 0x{:x}, where the caller's exchange phase {} "
                          "staged a copy of it, not where its caller data starts",
                          entry, use, tensor, tile, phase, at, phase - 1));
    }
    finding(fmt::format("{} {} tensor {} on tile {} at phase {} at 0x{:x}, where none of its caller data starts",
                        entry, use, tensor, tile, phase, at));
  };
  const AllocationIndex index(schedule.allocations.values());
  for (std::size_t phase = caller.phases; phase < schedule.phases.size(); ++phase) {
    if (const Phase::Exchange* exchange = schedule.phases[phase].as_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (named(transfer.tensor, transfer.source_tile) == nullptr) {
          continue;
        }
        const Result<std::uint32_t> home = index.home_address_at(transfer.tensor, transfer.source_tile, phase);
        if (home) {
          expect_at_a_start(transfer.tensor, transfer.source_tile, phase, *home, "sends");
        }
      }
    }
  }
  for (const LoweredTileProgram& program : programs) {
    for (const LoweredTileStep& step : program.steps) {
      const LoweredTileStep::Compute* compute = step.as_compute();
      if (compute == nullptr || compute->command.phase < caller.phases) {
        continue;
      }
      const LoweredComputeCommand& lowered = compute->command;
      const KernelCommand& command = lowered.kernel();
      expect_at_a_start(command.output, program.tile, lowered.phase, lowered.output_address, "writes");
      require(lowered.input_addresses.size() == command.inputs.size(),
              fmt::format("{}: a lowered kernel has {} input addresses for {} inputs", entry,
                          lowered.input_addresses.size(), command.inputs.size()));
      for (std::size_t k = 0; k < command.inputs.size(); ++k) {
        const TensorId input = command.inputs[k];
        const std::uint32_t at = lowered.input_addresses[k];
        if (named(input, program.tile) == nullptr) {
          continue;
        }
        // A copy the entry's own exchange phase staged; its transfer was judged above.
        if (lowered.phase > caller.phases && staged_at(deliveries, lowered.phase - 1, input, program.tile, at)) {
          continue;
        }
        expect_at_a_start(input, program.tile, lowered.phase, at, "reads");
      }
    }
  }
}

// What a refused call may leave in the caller's schedule, as its entry's header says; nothing unless
// stated.
struct Leftovers {
  enum class Kind : std::uint8_t {
    Nothing,
    // A failure to place an output shard leaves gamma's Home and beta's HomeAlias, resident, and no phase.
    LayerNormParameters,
    // A failure after the request was accepted, other than a phase that lowering could not encode,
    // leaves resident one-row bias Homes and no phase.
    BiasHomes,
    // Running out of identifiers inside a prelude pass leaves the pairs of earlier passes and the input
    // views pushed so far; a failure while joining leaves the whole prelude.
    MultiplyPrelude,
  };
  Kind kind = Kind::Nothing;
  std::vector<BlockPlacement> blocks;  // the bias's output blocks
  std::vector<CallerData> inputs;      // the multiply's input records
};

std::string_view message_of(const CompileError& error) {
  if (const auto* graph = std::get_if<CompileError::Graph>(&error.value)) {
    return graph->message;
  }
  if (const auto* memory = std::get_if<CompileError::Memory>(&error.value)) {
    return memory->message;
  }
  return {};
}

bool starts_with_any(std::string_view message, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [message](std::string_view prefix) { return message.starts_with(prefix); });
}

// What the appended allocations and phases break of the entry's failure handling; empty when they keep it.
std::string leftover_fault(const CompileError& error, const Schedule& before, const Schedule& after,
                           const Leftovers& leftovers) {
  const std::string_view message = message_of(error);
  const std::span<const Allocation> added = after.allocations.values().subspan(before.allocations.size());
  const std::size_t phases = after.phases.size() - before.phases.size();
  std::set<std::uint64_t> known;
  for (const Allocation& allocation : before.allocations) {
    known.insert(allocation.tensor.value);
  }
  const auto fresh = [&known](TensorId tensor) { return !known.contains(tensor.value); };
  switch (leftovers.kind) {
    case Leftovers::Kind::Nothing:
      return "the call documents no leftovers";
    case Leftovers::Kind::LayerNormParameters: {
      // A zero-row shard is the request's fault, not a placement's.
      if (!message.starts_with("cannot place ") || message.find("-byte LayerNorm output on tile") == message.npos ||
          message.starts_with("cannot place 0-byte")) {
        return "only a failure to place an output shard may leave the parameters";
      }
      if (phases != 0 || added.size() != 2) {
        return "a failure to place an output shard leaves exactly the two parameter allocations and no phase";
      }
      const Allocation& gamma = added[0];
      const Allocation& beta = added[1];
      const AllocationKind::HomeAlias* alias = std::get_if<AllocationKind::HomeAlias>(&beta.kind.value);
      if (!std::holds_alternative<AllocationKind::Home>(gamma.kind.value) || alias == nullptr ||
          alias->source != gamma.tensor || !fresh(gamma.tensor) || !fresh(beta.tensor) ||
          beta.tensor == gamma.tensor || beta.tile != gamma.tile || gamma.tile >= after.tile_count ||
          !gamma.is_resident() || !beta.is_resident() || gamma.size != 2 * std::uint64_t{beta.size} ||
          beta.size == 0 || std::uint64_t{beta.address} != std::uint64_t{gamma.address} + beta.size) {
        return "the leftovers are not gamma's resident Home with beta's resident HomeAlias in its second row";
      }
      return {};
    }
    case Leftovers::Kind::BiasHomes: {
      if (!starts_with_any(message, {"C16 output has a missing column block", "no arena can hold a",
                                     "invalid SRAM arena allocation", "SRAM arena allocation overflow",
                                     "C16 bias staging address overflow", "C16 bias staging exhausts tile",
                                     "C16 bias tensor ID overflow"})) {
        return "a rejected request changes nothing";
      }
      if (phases != 0) {
        return "a later failure appends no phase";
      }
      std::set<std::uint16_t> columns;
      for (const BlockPlacement& block : leftovers.blocks) {
        columns.insert(block.block_column);
      }
      if (added.size() > columns.size()) {
        return "a later failure leaves at most one bias Home per column block";
      }
      std::set<std::uint64_t> tensors;
      for (const Allocation& bias : added) {
        const bool one_row = std::ranges::any_of(leftovers.blocks, [&bias](const BlockPlacement& block) {
          return block.tile == bias.tile && std::uint64_t{block.columns} * 2 == bias.size;
        });
        if (!std::holds_alternative<AllocationKind::Home>(bias.kind.value) || !bias.is_resident() ||
            !fresh(bias.tensor) || !tensors.insert(bias.tensor.value).second || !one_row) {
          return fmt::format("{} is not a resident one-row bias Home on the tile of its column's block", bias);
        }
      }
      return {};
    }
    case Leftovers::Kind::MultiplyPrelude: {
      // Every refusal of the request, the reblock limits and the staging the partitioning lays out
      // included, changes nothing: only the input views' identifiers run out inside a pass, and the join
      // fails only as a whole.
      if (!starts_with_any(message, {"GEMM tensor ID overflow", "allocation phase overflow", "staging phase overflow",
                                     "composed schedules have different tile counts", "operation ID overflow"})) {
        return "a refusal of the request, the reblock limits included, changes nothing";
      }
      if (phases % 2 != 0) {
        return "the prelude appends whole exchange and compute pairs";
      }
      for (std::size_t k = 0; k < phases; ++k) {
        if (after.phases[before.phases.size() + k].is_exchange() != (k % 2 == 0)) {
          return "the prelude appends whole exchange and compute pairs";
        }
      }
      for (const Allocation& view : added) {
        const AllocationKind::HomeAlias* alias = std::get_if<AllocationKind::HomeAlias>(&view.kind.value);
        const bool of_input = alias != nullptr && std::ranges::any_of(leftovers.inputs, [&](const CallerData& input) {
          return input.tensor == alias->source && input.tile == view.tile;
        });
        const std::uint64_t pass = view.live_from - std::min<std::uint64_t>(view.live_from, before.phases.size());
        if (!of_input || !fresh(view.tensor) || view.live_from < before.phases.size() || pass % 2 != 0 ||
            pass > phases || view.live_until != view.live_from + 2) {
          return fmt::format("{} is not an input view of a prelude pass", view);
        }
      }
      return {};
    }
  }
  return "unknown leftovers";
}

// A refused call leaves the caller's schedule as it was, or with the leftovers its header allows: the
// schedule before it unchanged as a prefix, and only those allocations and phases behind it.
void expect_refusal_leftovers(std::string_view entry, const CompileError& error, const Schedule& before,
                              const Schedule& after, const Leftovers& leftovers) {
  if (after == before) {
    return;
  }
  const bool prefix =
      after.tile_count == before.tile_count && after.layouts == before.layouts &&
      after.peak_sram == before.peak_sram && after.allocations.size() >= before.allocations.size() &&
      after.phases.size() >= before.phases.size() &&
      std::ranges::equal(before.allocations.values(), after.allocations.values().first(before.allocations.size())) &&
      std::ranges::equal(before.phases, std::span(after.phases).first(before.phases.size()));
  const std::string fault =
      prefix ? leftover_fault(error, before, after, leftovers) : std::string("the caller's own schedule changed");
  if (fault.empty()) {
    return;
  }
  std::string added;
  for (std::size_t i = std::min(before.allocations.size(), after.allocations.size()); i < after.allocations.size();
       ++i) {
    if (added.size() < 600) {
      added += fmt::format(" {};", after.allocations[i]);
    }
  }
  finding(fmt::format("{} refused ({}) but left allocations {} -> {}, phases {} -> {}: {}.{}", entry, error,
                      before.allocations.size(), after.allocations.size(), before.phases.size(), after.phases.size(),
                      fault, added));
}

const Leftovers NOTHING{};

// The rule for one call: a refusal leaves what the entry allows; a success on a sound caller's schedule
// validates and lowers, and reaches the caller data in `data` where it starts.
template <class T>
void expect_rule(std::string_view entry, const Result<T>& result, const Schedule& schedule, const Caller& caller,
                 const Leftovers& leftovers = NOTHING, std::span<const CallerData> data = {}) {
  if (!result) {
    note("{}: {}", entry, result.error());
    if (caller.schedule) {
      expect_refusal_leftovers(entry, result.error(), *caller.schedule, schedule, leftovers);
    }
    return;
  }
  note("{}: ok", entry);
  if (caller.sound) {
    const std::vector<LoweredTileProgram> programs = expect_sound(entry, schedule, caller.allocations);
    if (!data.empty()) {
      expect_caller_data_addressed(entry, schedule, caller, programs, data);
    }
  }
}

// After a case's own draws, so that saved inputs keep their cases: now and then the call once more on the
// caller's schedule as it was, now ended by an exchange phase that delivers one piece's tensor (or, as a
// control, another tensor) to the piece's tile with a staging address. Lowering has a kernel of the next
// compute phase on that tile that names the tensor read the staged copy.
template <class Append>
void again_after_a_staging_exchange(Draws& draws, std::string_view entry, const Caller& caller,
                                    std::span<const CallerData> data, const Leftovers& leftovers,
                                    const Append& append) {
  if (!caller.schedule || data.empty() || !draws.chance(96)) {
    return;
  }
  Schedule schedule = *caller.schedule;
  const CallerData& piece = data[draws.below(data.size())];
  const std::uint16_t tiles = schedule.tile_count;
  if (tiles < 2 || piece.tile >= tiles) {
    return;
  }
  const auto source = static_cast<std::uint16_t>((piece.tile + draws.between(1, tiles - 1)) % tiles);
  const auto bytes = static_cast<std::uint32_t>(16 * draws.between(1, 128));
  const std::uint32_t staging = 0x50000 + 8 * static_cast<std::uint32_t>(draws.below((0x8000 - bytes) / 8 + 1));
  const std::uint32_t at = draws.chance(192) ? 0xE4000 : address(draws);
  const bool another = draws.chance(40);
  const std::optional<std::uint64_t> highest = schedule.allocations.maximum_tensor_id();
  if (std::uint64_t{at} + bytes > 0xFFFFFFFF || (another && highest == TOP_ID)) {
    return;
  }
  const TensorId tensor = another ? TensorId{highest ? *highest + 1 : 0} : piece.tensor;
  const std::uint64_t phase = schedule.phases.size();
  schedule.allocations.push(home(tensor.value, source, at, bytes, phase));
  const Transfer transfer{source, piece.tile, tensor, bytes, staging};
  schedule.phases.push_back(Phase::exchange_phase({transfer}));
  note("again after a caller exchange phase {} with {}, sent from a home at {:#x}", phase, transfer, at);
  const Caller staged = before_call(schedule);
  const auto result = append(schedule);
  expect_rule(entry, result, schedule, staged, leftovers, data);
}

// ---- Standalone planners ----

void blocked_gemm(Draws& draws) {
  const BlockedGemmConfig config = gemm_config(draws, tile_count(draws));
  if (draws.chance(64)) {
    GemmPlanAnnotation annotation;
    annotation.tensor_base = draws.chance(96) ? TOP_ID - draws.below(1u << 12) : draws.below(1u << 20);
    if (draws.chance(128)) {
      annotation.layer = "layer";
      annotation.label_prefix = "l.";
    }
    note("annotation base {}", annotation.tensor_base);
    const Result<BlockedGemmPlan> plan = plan_blocked_gemm_annotated(config, annotation);
    expect_rule("plan_blocked_gemm_annotated", plan, plan ? plan->schedule : Schedule{}, STANDALONE);
    return;
  }
  const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  expect_rule("plan_blocked_gemm", plan, plan ? plan->schedule : Schedule{}, STANDALONE);
}

void blocked_mlp(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  const std::uint16_t largest = shape_limit(tiles, 64, 128);
  mlp::BlockedMlpConfig config;
  config.batch = draws.chance(160) ? static_cast<std::uint16_t>(draws.between(12, largest)) : extent(draws, largest);
  config.width =
      draws.chance(160) ? static_cast<std::uint16_t>(64 * draws.between(1, largest / 64)) : extent(draws, largest);
  config.layers = static_cast<std::uint16_t>(draws.below(4));
  config.block_dimension = draws.chance(192) ? 64 : extent(draws, 128);
  config.inner_block_dimension = draws.chance(192) ? 64 : extent(draws, 128);
  config.row_block_dimension =
      draws.chance(160) ? static_cast<std::uint16_t>(draws.between(12, 64)) : extent(draws, largest);
  config.tile_count = tiles;
  const MemoryArena span = window(draws);
  config.data_base = span.base;
  config.data_limit = span.limit;
  config.data_type = data_type(draws);
  note("plan_blocked_mlp {}", config);
  const Result<mlp::BlockedMlpPlan> plan = mlp::plan_blocked_mlp(config);
  expect_rule("plan_blocked_mlp", plan, plan ? plan->schedule : Schedule{}, STANDALONE);
}

rowwise::AffineLayerNormConfig layer_norm_config(Draws& draws) {
  rowwise::AffineLayerNormConfig config;
  config.tile_count = tile_count(draws);
  const std::uint16_t largest = shape_limit(config.tile_count, 64, 256);
  config.rows = extent(draws, largest);
  config.columns = extent(draws, 256);
  config.row_block_dimension =
      draws.chance(192) ? static_cast<std::uint16_t>(draws.between(1, 32)) : extent(draws, largest);
  const MemoryArena span = window(draws);
  config.data_base = span.base;
  config.data_limit = span.limit;
  config.epsilon_bits = draws.chance(200) ? 0x3727C5AC : static_cast<std::uint32_t>(draws.word());
  return config;
}

void standalone_layer_norm(Draws& draws) {
  const rowwise::AffineLayerNormConfig config = layer_norm_config(draws);
  note("plan_affine_layer_norm_f16 {}", config);
  const Result<rowwise::AffineLayerNormPlan> plan = rowwise::plan_affine_layer_norm_f16(config);
  expect_rule("plan_affine_layer_norm_f16", plan, plan ? plan->schedule : Schedule{}, STANDALONE);
}

attention::FlashAttentionConfig attention_config(Draws& draws, std::uint16_t tiles) {
  attention::FlashAttentionConfig config;
  config.tile_count = tiles;
  const std::uint16_t largest = shape_limit(tiles, 16, 64);
  config.batch_size = static_cast<std::uint16_t>(draws.chance(16) ? draws.below(4) : 1);
  config.sequence_length =
      draws.chance(160) ? static_cast<std::uint16_t>(draws.between(6, largest)) : extent(draws, largest);
  config.query_sequence_length = draws.chance(160) ? 0 : extent(draws, largest);
  config.attention_heads = static_cast<std::uint16_t>(draws.chance(16) ? draws.below(5) : draws.between(1, 4));
  const std::uint16_t head =
      draws.chance(160) ? static_cast<std::uint16_t>(16 * draws.between(1, 4)) : extent(draws, 64);
  config.hidden_size =
      draws.chance(224) ? static_cast<std::uint16_t>(head * config.attention_heads) : extent(draws, 128);
  config.query_block_rows = draws.chance(128) ? 0 : extent(draws, 32);
  config.key_block_rows = draws.chance(128) ? 0 : extent(draws, 64);
  const MemoryArena span = window(draws);
  config.data_base = span.base;
  config.data_limit = span.limit;
  note("attention {}", config);
  return config;
}

void flash_attention(Draws& draws) {
  const attention::FlashAttentionConfig config = attention_config(draws, attention_tile_count(draws));
  const Result<attention::FlashAttentionPlan> plan = attention::plan_flash_attention(config);
  expect_rule("plan_flash_attention", plan, plan ? plan->schedule : Schedule{}, STANDALONE);
}

// The relocation planner, then balancing and relocation against a caller's schedule.
void attention_balancing(Draws& draws) {
  const std::uint16_t tiles = attention_tile_count(draws);
  Result<attention::FlashAttentionPlan> plan =
      attention::plan_flash_attention_for_relocation(attention_config(draws, tiles));
  if (!plan) {
    note("plan_flash_attention_for_relocation: {}", plan.error());
    return;
  }
  Schedule parent;
  parent.tile_count = draws.chance(16) ? tile_count(draws) : tiles;
  std::uint64_t next_tensor = draws.chance(32) ? TOP_ID - 4 : 1u << 20;
  decorate(draws, parent, next_tensor);
  const std::vector<MemoryArena> list = noted_arenas(draws);
  const std::uint64_t live_from = draws.below(parent.phases.size() + 1);
  const attention::FlashAttentionPlan unbalanced = *plan;
  const Result<void> balanced = attention::balance_attention_tiles_for_parent(parent, *plan, list, live_from);
  if (!balanced) {
    note("balance_attention_tiles_for_parent: {}", balanced.error());
    require(*plan == unbalanced, "balance_attention_tiles_for_parent refused but changed the plan");
    return;
  }
  const attention::FlashAttentionPlan unrelocated = *plan;
  const Result<void> relocated = attention::relocate_appended_attention(parent, *plan, list);
  if (!relocated) {
    require(*plan == unrelocated, "relocate_appended_attention refused but changed the plan");
  }
  // The relocated plan stands on its own until the caller joins it.
  expect_rule("relocate_appended_attention", relocated, plan->schedule, STANDALONE);
}

// ---- Multiplies appended to a caller's schedule ----

// The appended plan joined to a copy of the caller's schedule as the FP16-input multiply joins it:
// left homes ending with the multiply, tensors numbered after the caller's, phases after its phases.
void expect_joinable(std::string_view entry, const Schedule& parent, const BlockedGemmPlan& plan) {
  expect_sound(entry, plan.schedule, 0);
  const std::uint64_t base = parent.allocations.next_tensor_id();
  const std::optional<std::uint64_t> highest = plan.schedule.allocations.maximum_tensor_id();
  if (base == 0 || (highest && *highest > TOP_ID - base)) {
    return;
  }
  BlockedGemmPlan child = plan;
  prepare_appended_gemm_lifetimes(child);
  shift_gemm_data_tensors(child, base);
  Schedule joined = parent;
  if (!append_child_schedule(joined, child.schedule)) {
    return;
  }
  if (const Result<void> valid = validate_allocations(joined); !valid) {
    finding(fmt::format("{} placed data over the caller's: {}", entry, valid.error()));
  }
}

void appended_gemm(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  Schedule parent;
  parent.tile_count = tiles;
  std::uint64_t next_tensor = 0;
  if (draws.chance(128) && tiles != 0) {
    static_cast<void>(
        row_shards(draws, parent, static_cast<std::uint16_t>(draws.between(1, 64)), 64, address(draws), next_tensor));
  }
  decorate(draws, parent, next_tensor);
  BlockedGemmConfig config = gemm_config(draws, draws.chance(16) ? tile_count(draws) : tiles);
  const MemoryPolicy policy = memory_policy(draws);
  const Caller caller = before_call(parent);
  if (draws.chance(128)) {
    const Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
    if (!plan) {
      note("plan_appended_blocked_gemm_with_memory_policy: {}", plan.error());
    } else if (caller.sound) {
      expect_joinable("plan_appended_blocked_gemm_with_memory_policy", parent, *plan);
    }
    return;
  }
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  if (!plan) {
    return;
  }
  if (draws.chance(32)) {
    config = gemm_config(draws, config.tile_count);
  }
  if (draws.chance(24) && !plan->right.empty()) {
    plan->right[draws.below(plan->right.size())].tile = static_cast<std::uint16_t>(tiles + draws.below(8));
    note("plan right block moved beyond the tiles");
  }
  if (draws.chance(24) && plan->schedule.allocations.size() > 0) {
    AllocationStore moved;
    for (Allocation allocation : plan->schedule.allocations) {
      if (draws.chance(16)) {
        allocation.tile = static_cast<std::uint16_t>(tiles + draws.below(8));
        note("plan allocation moved to tile {}", allocation.tile);
      }
      moved.push(allocation);
    }
    plan->schedule.allocations = std::move(moved);
  }
  const BlockedGemmPlan unrelocated = *plan;
  const Result<void> relocated = relocate_appended_blocked_gemm(parent, *plan, config, policy);
  if (!relocated) {
    note("relocate_appended_blocked_gemm: {}", relocated.error());
    require(*plan == unrelocated, "relocate_appended_blocked_gemm refused but changed the plan");
  } else if (caller.sound) {
    expect_joinable("relocate_appended_blocked_gemm", parent, *plan);
  }
}

BlockedGemmConfig f16_input_config(Draws& draws, std::uint16_t tiles, std::uint16_t rows, std::uint16_t inner) {
  BlockedGemmConfig config = gemm_config(draws, tiles);
  if (draws.chance(224)) {
    config.rows = rows;
    config.inner_dimension = inner;
  }
  if (config.data_type == GemmDataType::f32() && draws.chance(192)) {
    config.data_type = GemmDataType::f16();
  }
  // FP8 input scales over the whole signed byte, with a weight scale that brings most products, and a
  // few just beyond, into the multiply kernel's six-bit range.
  if (config.data_type.input_scale() && draws.chance(160)) {
    const auto input_scale = static_cast<std::int8_t>(draws.byte());
    const int product_scale = static_cast<int>(draws.between(0, 71)) - 36;
    const int weight_scale = std::clamp(product_scale - input_scale, -128, 127);
    config.data_type = GemmDataType::f8_f143(input_scale, static_cast<std::int8_t>(weight_scale));
  }
  note("f16-input multiply {}", config);
  return config;
}

// The input scale each quantiser of an FP16-input multiply's prelude carries: an exact block's as its
// third word's byte, a reblocking one's as the signed six-bit field in bits 10-15 of its count word.
// With no input scale, no quantiser may appear.
void expect_quantisers_carry(std::string_view entry, const Schedule& schedule, std::size_t first_new,
                             std::optional<std::int8_t> input_scale) {
  for (std::size_t phase = first_new; phase < schedule.phases.size(); ++phase) {
    const Phase::Compute* compute = schedule.phases[phase].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (const SharedKernelCommand& command : compute->commands) {
      const std::string& operation = command->specialization->operation;
      if (!operation.starts_with("quantize_")) {
        continue;
      }
      const auto& words = command->arguments;
      if (!input_scale || words.size() != 3) {
        finding(fmt::format("{}: {} in phase {} with {} argument words, input scale {}", entry, operation, phase,
                            words.size(), input_scale ? fmt::format("{}", int{*input_scale}) : "none"));
      }
      int carried = 0;
      if (operation == "quantize_a16_to_a32_f143") {
        carried = static_cast<std::int8_t>(words[2] & 0xFFU);
      } else if (operation == "quantize_reblock_a16_to_a32_f143") {
        const auto field = static_cast<int>((words[2] >> 10U) & 0x3FU);
        carried = field >= 32 ? field - 64 : field;
      } else {
        finding(fmt::format("{}: unknown quantiser {} in phase {}", entry, operation, phase));
      }
      if (carried != *input_scale) {
        finding(fmt::format("{}: {} in phase {} carries input scale {} instead of {}", entry, operation, phase,
                            carried, int{*input_scale}));
      }
    }
  }
}

// `call`, with the quantisers of an accepted multiply held to the requested input scale.
template <class Call>
auto carrying_the_input_scale(std::string_view entry, const BlockedGemmConfig& config, const Call& call) {
  return [entry, &config, &call](Schedule& schedule) {
    const std::size_t first_new = schedule.phases.size();
    auto result = call(schedule);
    if (result) {
      expect_quantisers_carry(entry, schedule, first_new, config.data_type.input_scale());
    }
    return result;
  };
}

// What a refused FP16-input multiply may leave: its prelude's pairs and the views of its input.
template <class Piece>
Leftovers multiply_prelude(std::span<const Piece> input) {
  return Leftovers{Leftovers::Kind::MultiplyPrelude, {}, caller_data<Piece>(input)};
}

// One call of an entry on the caller's schedule by the rule, then (after every draw of the case) now and
// then again behind a caller exchange phase that stages a piece of its input.
template <class Call>
void call_by_the_rule(Draws& draws, std::string_view entry, Schedule& schedule, const Caller& caller,
                      const Leftovers& leftovers, std::span<const CallerData> data, const Call& call) {
  expect_rule(entry, call(schedule), schedule, caller, leftovers, data);
  again_after_a_staging_exchange(draws, entry, caller, data, leftovers, call);
}

// The FP16-input multiply of row shards, the last of which is more than 1024 rows tall, all filling
// 64-row left blocks that are not its exact copies: the reblock kernels cannot express its rows, which
// the request must refuse before the prelude's first pass is appended. With 16 columns the shards before
// it are exact copies, 16 to a tile's exchange window, so that enough of them fill the first pass.
void f16_input_gemm_with_a_tall_shard(Draws& draws) {
  const auto tiles = static_cast<std::uint16_t>(draws.between(2, 17));
  const auto inner = static_cast<std::uint16_t>(draws.chance(128) ? 16 : 64);
  ShardedParent parent;
  parent.schedule.tile_count = tiles;
  const std::uint32_t row_bytes = std::uint32_t{inner} * 2;
  std::uint16_t rows = 0;
  std::map<std::uint16_t, std::uint32_t> cursor;
  const std::uint64_t before = draws.chance(128) ? 16 * std::uint64_t{tiles} : draws.between(1, 17 * std::uint64_t{tiles});
  const std::uint64_t shift = draws.below(tiles);
  for (std::uint64_t count = before; count > 0; --count) {
    const auto tile = static_cast<std::uint16_t>((parent.shards.size() + shift) % tiles);
    std::uint32_t& at = cursor.try_emplace(tile, 0x90000).first->second;
    parent.shards.push_back(RowShardPlacement{tile, rows, 64, inner, TensorId{parent.next_tensor++}, at});
    at += 64 * row_bytes;
    rows = static_cast<std::uint16_t>(rows + 64);
  }
  const auto tall = static_cast<std::uint16_t>(draws.between(1024, 1100));
  const auto tile = static_cast<std::uint16_t>(draws.below(tiles));
  parent.shards.push_back(RowShardPlacement{tile, rows, tall, inner, TensorId{parent.next_tensor++},
                                            cursor.try_emplace(tile, 0x90000).first->second});
  rows = static_cast<std::uint16_t>(rows + tall);
  for (const RowShardPlacement& shard : parent.shards) {
    parent.schedule.allocations.push(home(shard.tensor.value, shard.tile, shard.address, shard.rows * row_bytes));
    note("shard {}", shard);
  }
  const BlockedGemmConfig config{rows, inner, 64, 64, 16, 64, tiles, 0x88000, 0xE8000, GemmDataType::f16(), false};
  note("f16-input multiply {}", config);
  const Caller caller = before_call(parent.schedule);
  const std::span<const RowShardPlacement> shards = parent.shards;
  const Leftovers leftovers = multiply_prelude(shards);
  const auto result = append_blocked_gemm_f16_with_a16_input(parent.schedule, shards, config);
  expect_rule("append_blocked_gemm_f16_with_a16_input", result, parent.schedule, caller, leftovers, leftovers.inputs);
}

void f16_input_gemm_from_shards(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  const std::uint16_t largest = shape_limit(tiles, 64, 192);
  const std::uint16_t rows =
      draws.chance(160) ? static_cast<std::uint16_t>(draws.between(12, largest)) : extent(draws, largest);
  const std::uint16_t inner =
      draws.chance(160) ? static_cast<std::uint16_t>(64 * draws.between(1, 3)) : extent(draws, 192);
  ShardedParent parent = sharded_parent(draws, tiles, rows, inner);
  const BlockedGemmConfig config = f16_input_config(draws, tiles, rows, inner);
  const Caller caller = before_call(parent.schedule);
  const std::span<const RowShardPlacement> shards = parent.shards;
  const Leftovers leftovers = multiply_prelude(shards);
  const auto by_the_rule = [&](std::string_view entry, const auto& call) {
    call_by_the_rule(draws, entry, parent.schedule, caller, leftovers, leftovers.inputs,
                     carrying_the_input_scale(entry, config, call));
  };
  switch (draws.below(3)) {
    case 0: {
      by_the_rule("append_blocked_gemm_f16_with_a16_input", [&](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_input(schedule, shards, config);
      });
      break;
    }
    case 1: {
      const std::vector<MemoryArena> list = noted_arenas(draws);
      by_the_rule("append_blocked_gemm_f16_with_a16_input_in_arenas", [&](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_input_in_arenas(schedule, shards, config, list);
      });
      break;
    }
    default: {
      const MemoryPolicy policy = memory_policy(draws);
      by_the_rule("append_blocked_gemm_f16_with_a16_input_with_memory_policy", [&](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, config, policy);
      });
      break;
    }
  }
  // After the case's own draws, so that saved inputs keep their cases.
  if (draws.chance(24)) {
    f16_input_gemm_with_a_tall_shard(draws);
  }
}

void f16_input_gemm_from_blocks(Draws& draws) {
  std::optional<BlockParent> parent = block_parent(draws);
  if (!parent || parent->blocks.empty()) {
    return;
  }
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  for (const BlockPlacement& block : parent->blocks) {
    rows = std::max<std::uint16_t>(rows, static_cast<std::uint16_t>(block.row_start + block.rows));
    columns = std::max<std::uint16_t>(columns, static_cast<std::uint16_t>(block.column_start + block.columns));
  }
  const BlockedGemmConfig config = f16_input_config(draws, parent->schedule.tile_count, rows, columns);
  const Caller caller = before_call(parent->schedule);
  const std::span<const BlockPlacement> blocks = parent->blocks;
  const Leftovers leftovers = multiply_prelude(blocks);
  const auto by_the_rule = [&](std::string_view entry, const auto& call) {
    call_by_the_rule(draws, entry, parent->schedule, caller, leftovers, leftovers.inputs,
                     carrying_the_input_scale(entry, config, call));
  };
  switch (draws.below(3)) {
    case 0: {
      by_the_rule("append_blocked_gemm_f16_with_a16_blocks", [&](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_blocks(schedule, blocks, config);
      });
      break;
    }
    case 1: {
      const std::vector<MemoryArena> list = noted_arenas(draws);
      by_the_rule("append_blocked_gemm_f16_with_a16_blocks_in_arenas", [&](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, blocks, config, list);
      });
      break;
    }
    default: {
      const MemoryPolicy policy = memory_policy(draws);
      by_the_rule("append_blocked_gemm_f16_with_a16_blocks_with_memory_policy", [&](Schedule& schedule) {
        return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, blocks, config, policy);
      });
      break;
    }
  }
}

// ---- Operators on a multiply's output blocks ----

void block_operators(Draws& draws) {
  std::optional<BlockParent> parent = block_parent(draws);
  if (!parent) {
    return;
  }
  const Caller caller = before_call(parent->schedule);
  const std::vector<BlockPlacement>& blocks = parent->blocks;
  const std::vector<CallerData> data = caller_data<BlockPlacement>(blocks);
  const auto by_the_rule = [&](std::string_view entry, const Leftovers& leftovers, const auto& call) {
    call_by_the_rule(draws, entry, parent->schedule, caller, leftovers, data, call);
  };
  const Leftovers bias_homes{Leftovers::Kind::BiasHomes, blocks, {}};
  switch (draws.below(5)) {
    case 0: {
      const MemoryArena span = window(draws);
      note("append_bias_f16_c16 into {}", span);
      by_the_rule("append_bias_f16_c16", bias_homes, [&](Schedule& schedule) {
        return append_bias_f16_c16(schedule, blocks, span.base, span.limit);
      });
      break;
    }
    case 1: {
      const std::vector<MemoryArena> list = noted_arenas(draws);
      by_the_rule("append_bias_f16_c16_in_arenas", bias_homes,
                  [&](Schedule& schedule) { return append_bias_f16_c16_in_arenas(schedule, blocks, list); });
      break;
    }
    case 2: {
      const MemoryArena span = window(draws);
      note("append_c16_to_a16_blocks_gelu_f16 into {}", span);
      by_the_rule("append_c16_to_a16_blocks_gelu_f16", NOTHING, [&](Schedule& schedule) {
        return rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, blocks, span.base, span.limit);
      });
      break;
    }
    case 3: {
      const std::vector<MemoryArena> list = noted_arenas(draws);
      by_the_rule("append_c16_to_a16_blocks_gelu_f16_in_arenas", NOTHING, [&](Schedule& schedule) {
        return rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, list);
      });
      break;
    }
    default: {
      std::uint16_t columns = 0;
      for (const BlockPlacement& block : blocks) {
        columns = std::max<std::uint16_t>(columns, static_cast<std::uint16_t>(block.column_start + block.columns));
      }
      if (draws.chance(32)) {
        columns = extent(draws, 256);
      }
      const std::uint16_t row_block =
          draws.chance(192) ? static_cast<std::uint16_t>(draws.between(1, 48)) : extent(draws, 256);
      const std::vector<MemoryArena> list = noted_arenas(draws);
      note("append_c16_to_a16_row_shards_reblocked_in_arenas: {} columns, row block {}", columns, row_block);
      by_the_rule("append_c16_to_a16_row_shards_reblocked_in_arenas", NOTHING, [&](Schedule& schedule) {
        return rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, columns, row_block, list);
      });
      break;
    }
  }
}

// ---- Operators on row shards ----

// Now and then a tensor of the schedule made resident again after the call: a tensor that the call
// ended and whose bytes later data reuses must not come back.
void revive_some_tensor(Draws& draws, Schedule& schedule, std::string_view entry) {
  if (!draws.chance(48) || schedule.allocations.size() == 0) {
    return;
  }
  const TensorId tensor = schedule.allocations[draws.below(schedule.allocations.size())].tensor;
  note("make_tensors_resident({}) after {}", tensor, entry);
  const Caller caller = before_call(schedule);
  const Result<void> result = rowwise::make_tensors_resident(schedule, tensor);
  expect_rule("make_tensors_resident", result, schedule, caller);
}

void layer_norms(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  const std::uint16_t largest = shape_limit(tiles, 48, 192);
  const std::uint16_t rows = extent(draws, largest);
  const std::uint16_t columns =
      draws.chance(160) ? static_cast<std::uint16_t>(16 * draws.between(1, 8)) : extent(draws, 256);
  ShardedParent parent = sharded_parent(draws, tiles, rows, columns);
  const MemoryArena span = window(draws);
  const rowwise::AppendAffineLayerNormConfig config{span.base, span.limit, 0x3727C5AC};
  note("layer norm window {}", span);
  const Caller caller = before_call(parent.schedule);
  Schedule& schedule = parent.schedule;
  const Leftovers parameters{Leftovers::Kind::LayerNormParameters, {}, {}};
  // After the case's own draws, so that saved inputs keep their cases: now and then an input shard at an
  // offset inside its home, then the input is checked as the kernels address it.
  const auto call = [&](std::string_view entry, const Caller& before, std::span<const RowShardPlacement> right,
                        const auto& append) {
    const Caller now = offset_some_shard(draws, schedule, parent.shards) ? before_call(schedule) : before;
    std::vector<CallerData> data = caller_data<RowShardPlacement>(parent.shards);
    for (const CallerData& piece : caller_data<RowShardPlacement>(right)) {
      data.push_back(piece);
    }
    Caller checked = now;
    checked.sound = now.sound && before.sound;
    call_by_the_rule(draws, entry, schedule, checked, parameters, data, append);
  };
  switch (draws.below(4)) {
    case 0: {
      call("append_affine_layer_norm_f16", caller, {}, [&](Schedule& target) {
        return rowwise::append_affine_layer_norm_f16(target, parent.shards, config);
      });
      break;
    }
    case 1: {
      const std::vector<MemoryArena> list = noted_arenas(draws);
      call("append_affine_layer_norm_f16_in_arenas", caller, {}, [&](Schedule& target) {
        return rowwise::append_affine_layer_norm_f16_in_arenas(target, parent.shards, config, list);
      });
      break;
    }
    case 2: {
      const MemoryPolicy policy = memory_policy(draws);
      call("append_affine_layer_norm_f16_with_memory_policy", caller, {}, [&](Schedule& target) {
        return rowwise::append_affine_layer_norm_f16_with_memory_policy(target, parent.shards, config, policy);
      });
      break;
    }
    default: {
      // The right operand: the same rows on the same tiles, behind the residual's homes.
      std::vector<RowShardPlacement> right;
      const std::uint32_t row_bytes = (std::uint32_t{columns} + 15) / 16 * 32;
      for (const RowShardPlacement& shard : parent.shards) {
        RowShardPlacement copy = shard;
        copy.tensor = TensorId{parent.next_tensor++};
        copy.address = draws.chance(240) ? 0xC8000 + 0x100 * static_cast<std::uint32_t>(right.size()) : address(draws);
        schedule.allocations.push(
            home(copy.tensor.value, copy.tile, copy.address, std::max<std::uint32_t>(copy.rows * row_bytes, 1)));
        right.push_back(copy);
      }
      if (!right.empty() && draws.chance(16)) {
        right.pop_back();
      }
      const MemoryPolicy policy = memory_policy(draws);
      Caller with_right = before_call(schedule);
      with_right.sound = with_right.sound && caller.sound;
      call("append_add_affine_layer_norm_f16_with_memory_policy", with_right, right, [&](Schedule& target) {
        return rowwise::append_add_affine_layer_norm_f16_with_memory_policy(target, parent.shards, right, config,
                                                                            policy);
      });
      break;
    }
  }
}

void residual_add(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  const std::uint16_t rows = extent(draws, shape_limit(tiles, 48, 192));
  const std::uint16_t columns = extent(draws, 256);
  ShardedParent parent = sharded_parent(draws, tiles, rows, columns);
  // The source: the same row ranges elsewhere, on tiles of its own choice.
  std::vector<RowShardPlacement> source;
  const std::uint32_t row_bytes = (std::uint32_t{columns} + 15) / 16 * 32;
  std::uint32_t at = 0xC0000;
  for (const RowShardPlacement& shard : parent.shards) {
    RowShardPlacement copy = shard;
    copy.tensor = TensorId{parent.next_tensor++};
    copy.tile = draws.chance(128) ? shard.tile : tile_of(draws, tiles, 4);
    copy.address = at;
    parent.schedule.allocations.push(
        home(copy.tensor.value, copy.tile, at, std::max<std::uint32_t>(copy.rows * row_bytes, 1)));
    at += copy.rows * row_bytes + 32;
    source.push_back(copy);
  }
  if (!source.empty() && draws.chance(24)) {
    source.erase(source.begin() + static_cast<std::ptrdiff_t>(draws.below(source.size())));
  }
  for (const RowShardPlacement& shard : source) {
    note("source shard {}", shard);
  }
  offset_some_shard(draws, parent.schedule, parent.shards);
  const Caller caller = before_call(parent.schedule);
  std::vector<CallerData> data = caller_data<RowShardPlacement>(parent.shards);
  for (const CallerData& piece : caller_data<RowShardPlacement>(source)) {
    data.push_back(piece);
  }
  call_by_the_rule(draws, "append_add_f16_row_shards_in_place", parent.schedule, caller, NOTHING, data,
                   [&](Schedule& schedule) {
                     return rowwise::append_add_f16_row_shards_in_place(schedule, parent.shards, source);
                   });
}

void a16_reblock(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  const std::uint16_t rows = extent(draws, shape_limit(tiles, 48, 192));
  const std::uint16_t columns = extent(draws, 256);
  ShardedParent parent = sharded_parent(draws, tiles, rows, columns);
  const std::uint16_t row_block =
      draws.chance(192) ? static_cast<std::uint16_t>(draws.between(1, 48)) : extent(draws, 256);
  const std::vector<MemoryArena> list = noted_arenas(draws);
  const Caller caller = before_call(parent.schedule);
  const std::vector<CallerData> data = caller_data<RowShardPlacement>(parent.shards);
  note("row block {}", row_block);
  switch (draws.below(3)) {
    case 0: {
      const std::string_view entry = "append_a16_to_a16_row_shards_reblocked_in_arenas";
      const auto call = [&](Schedule& schedule) {
        return rowwise::append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, parent.shards, row_block, list);
      };
      expect_rule(entry, call(parent.schedule), parent.schedule, caller, NOTHING, data);
      revive_some_tensor(draws, parent.schedule, "the reblock");
      again_after_a_staging_exchange(draws, entry, caller, data, NOTHING, call);
      break;
    }
    case 1: {
      std::vector<std::uint16_t> destination(row_block == 0 ? 0 : (rows + row_block - 1) / row_block);
      if (draws.chance(32)) {
        destination.resize(draws.below(destination.size() + 2));
      }
      for (std::uint16_t& tile : destination) {
        tile = tile_of(draws, tiles, 8);
      }
      note("destination tiles: {} of them", destination.size());
      call_by_the_rule(draws, "append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas", parent.schedule, caller,
                       NOTHING, data, [&](Schedule& schedule) {
                         return rowwise::append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
                             schedule, parent.shards, row_block, destination, list);
                       });
      break;
    }
    default: {
      // The shards as pieces, some read as C16.
      std::vector<rowwise::ReblockSource> pieces;
      for (const RowShardPlacement& shard : parent.shards) {
        pieces.push_back(rowwise::ReblockSource{
            shard.tensor, shard.tile, shard.address, shard.row_start, shard.rows, 0, shard.columns,
            draws.chance(64) ? rowwise::ReblockSourceLayout::C16 : rowwise::ReblockSourceLayout::A16});
      }
      call_by_the_rule(draws, "append_to_a16_row_shards_reblocked_in_arenas", parent.schedule, caller, NOTHING, data,
                       [&](Schedule& schedule) {
                         return rowwise::append_to_a16_row_shards_reblocked_in_arenas(schedule, pieces, columns,
                                                                                      row_block, list, std::nullopt);
                       });
      break;
    }
  }
}

void row_shard_choice(Draws& draws) {
  const std::uint16_t tiles = tile_count(draws);
  ShardedParent parent = sharded_parent(draws, tiles, extent(draws, 64), 64);
  const std::vector<MemoryArena> list = noted_arenas(draws);
  const auto chosen =
      rowwise::choose_row_shard_rows_for_copies_in_arenas(parent.schedule, extent(draws, shape_limit(tiles, 64, 512)),
                                                          extent(draws, 256), extent(draws, 128), draws.below(4), list);
  note("choose_row_shard_rows_for_copies_in_arenas: {}", chosen ? std::to_string(*chosen) : "none");
}

// The gather of a composed attention's outputs, which it reads where the tasks say they lie, and now and
// then a tensor made resident after it. The gather's soundness check is the composition's: the rule
// judges the allocations and phases from the composition's on, which a sound caller's composition left
// sound.
void gather(Draws& draws, Schedule& schedule, attention::FlashAttentionPlan& plan, std::uint16_t tiles,
            const Caller& composed) {
  if (draws.chance(32) && !plan.tasks.empty()) {
    plan.tasks[draws.below(plan.tasks.size())].tile = static_cast<std::uint16_t>(tiles + draws.below(4));
    note("task moved beyond the tiles");
  }
  const Caller caller{composed.sound, composed.allocations, composed.phases,
                      std::make_shared<const Schedule>(schedule)};
  std::vector<CallerData> outputs;
  for (const attention::AttentionTaskPlacement& task : plan.tasks) {
    outputs.push_back(CallerData{task.output, task.tile, task.output_address});
  }
  std::string_view entry;
  std::function<Result<std::vector<RowShardPlacement>>(Schedule&)> call;
  if (draws.chance(128)) {
    const MemoryArena span = window(draws);
    note("gather into {}", span);
    entry = "append_flash_attention_to_a16_row_shards";
    call = [&plan, span](Schedule& target) {
      return attention::append_flash_attention_to_a16_row_shards(target, plan, span.base, span.limit);
    };
  } else {
    entry = "append_flash_attention_to_a16_row_shards_in_arenas";
    call = [&plan, list = noted_arenas(draws)](Schedule& target) {
      return attention::append_flash_attention_to_a16_row_shards_in_arenas(target, plan, list);
    };
  }
  expect_rule(entry, call(schedule), schedule, caller, NOTHING, outputs);
  revive_some_tensor(draws, schedule, "the attention");
  again_after_a_staging_exchange(draws, entry, caller, outputs, NOTHING, call);
}

// Attention composed from row shards, then gathered back into row shards.
void attention_composition(Draws& draws) {
  const std::uint16_t tiles = attention_tile_count(draws);
  attention::FlashAttentionConfig config = attention_config(draws, tiles);
  const std::uint16_t query_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  const auto flattened = [&config](std::uint16_t length) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{config.batch_size} * length, 0xFFFF));
  };
  ShardedParent parent = sharded_parent(draws, tiles, flattened(config.sequence_length), config.hidden_size);
  std::vector<RowShardPlacement> query = parent.shards;
  if (query_length != config.sequence_length || draws.chance(32)) {
    query = row_shards(draws, parent.schedule, flattened(query_length), config.hidden_size,
                       draws.chance(192) ? 0xC0000 : address(draws), parent.next_tensor);
  }
  if (draws.chance(16) && !parent.schedule.allocations.values().empty()) {
    // A home smaller than its shard's A16 panels.
    AllocationStore shrunk;
    for (Allocation allocation : parent.schedule.allocations) {
      if (allocation.size > 32 && draws.chance(64)) {
        allocation.size -= 32;
        note("home of {} shrunk to {} bytes", allocation.tensor, allocation.size);
      }
      shrunk.push(allocation);
    }
    parent.schedule.allocations = std::move(shrunk);
  }
  const Caller caller = before_call(parent.schedule);
  const bool plain = draws.chance(128);
  const std::string_view entry =
      plain ? "append_flash_attention_from_a16_qkv" : "append_flash_attention_from_a16_qkv_in_arenas";
  const std::vector<MemoryArena> list = plain ? std::vector<MemoryArena>{} : noted_arenas(draws);
  const auto compose = [&](Schedule& schedule) {
    return plain ? attention::append_flash_attention_from_a16_qkv(schedule, query, parent.shards, parent.shards,
                                                                  config)
                 : attention::append_flash_attention_from_a16_qkv_in_arenas(schedule, query, parent.shards,
                                                                            parent.shards, config, list);
  };
  std::vector<CallerData> data = caller_data<RowShardPlacement>(query);
  for (const CallerData& piece : caller_data<RowShardPlacement>(parent.shards)) {
    data.push_back(piece);
  }
  Result<attention::FlashAttentionPlan> plan = compose(parent.schedule);
  expect_rule(entry, plan, parent.schedule, caller, NOTHING, data);
  if (plan) {
    gather(draws, parent.schedule, *plan, tiles, caller);
  }
  again_after_a_staging_exchange(draws, entry, caller, data, NOTHING, compose);
}

struct Entry {
  const char* name;
  void (*run)(Draws&);
};

constexpr std::array<Entry, 14> ENTRIES = {{
    {"blocked multiply", blocked_gemm},
    {"MLP", blocked_mlp},
    {"standalone layer norm", standalone_layer_norm},
    {"flash attention", flash_attention},
    {"attention balancing and relocation", attention_balancing},
    {"appended multiply", appended_gemm},
    {"FP16-input multiply from row shards", f16_input_gemm_from_shards},
    {"FP16-input multiply from blocks", f16_input_gemm_from_blocks},
    {"bias, GeLU and C16 reblock", block_operators},
    {"appended layer norms", layer_norms},
    {"residual add", residual_add},
    {"A16 reblocks", a16_reblock},
    {"row-shard choice", row_shard_choice},
    {"attention composition and gather", attention_composition},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Draws draws(data, size);
  const Entry& entry = ENTRIES[draws.below(ENTRIES.size())];
  note("entry: {}", entry.name);
  try {
    entry.run(draws);
  } catch (const Defect& defect) {
    finding(fmt::format("{}: defect: {}", entry.name, defect.what()));
  }
  return 0;
}
