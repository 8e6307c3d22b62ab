// Transient profile, repeated resident capacity and the resident-placement optimiser.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "compiler/memory/memory_policy.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {

namespace {

// Scores and slack need more than 64 bits; the compiler's 128-bit integers are an extension.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

bool is_permanent_home(const Allocation& allocation) {
  return allocation.kind.is_home() && allocation.is_resident();
}

bool is_transient_home(const Allocation& allocation) {
  return allocation.kind.is_home() && !allocation.is_resident();
}

// The allocation's bytes inside the arenas' union (see arena_union), so that overlapping arenas count once.
std::uint64_t overlap_bytes(const Allocation& allocation, std::span<const MemoryArena> disjoint) {
  return bytes_in_arenas(allocation.address, allocation.saturating_end(), disjoint);
}

void check_tile(const Allocation& allocation, std::size_t position, std::size_t tile_count) {
  TRELM_ASSERT(allocation.tile < tile_count, "allocation {} lies on tile {}, outside the schedule's {} tiles",
               position, allocation.tile, tile_count);
}

// An intermediate sum of the optimiser that valid inputs keep within 64 bits.
std::uint64_t add_load(std::uint64_t load, std::uint64_t bytes) {
  const std::optional<std::uint64_t> sum = checked_add(load, bytes);
  TRELM_ASSERT(sum.has_value(), "resident load {} + {} exceeds 64 bits", load, bytes);
  return *sum;
}

std::uint64_t remove_load(std::uint64_t load, std::uint64_t bytes) {
  TRELM_ASSERT(bytes <= load, "removing {} bytes from a resident load of {}", bytes, load);
  return load - bytes;
}

std::uint64_t scale_load(std::uint64_t bytes, std::uint64_t factor) {
  const std::optional<std::uint64_t> product = checked_mul(bytes, factor);
  TRELM_ASSERT(product.has_value(), "resident bytes {} x {} exceed 64 bits", bytes, factor);
  return *product;
}

// Capacity minus load per tile, or none when some tile's slack does not fit 64 signed bits.
std::optional<std::vector<std::int64_t>> slack_of(std::uint64_t capacity, std::span<const std::uint64_t> loads) {
  std::vector<std::int64_t> slack;
  slack.reserve(loads.size());
  for (const std::uint64_t load : loads) {
    const i128 difference = static_cast<i128>(capacity) - static_cast<i128>(load);
    if (difference < std::numeric_limits<std::int64_t>::min() || difference > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    slack.push_back(static_cast<std::int64_t>(difference));
  }
  return slack;
}

// A load vector's score: the largest load first, then the sum of squared loads; smaller is better.
struct Score {
  std::uint64_t maximum = 0;
  u128 squares = 0;

  bool better_than(const Score& other) const {
    return maximum < other.maximum || (maximum == other.maximum && squares < other.squares);
  }
};

class ScoreAccumulator {
public:
  void add(std::uint64_t load) {
    maximum_ = std::max(maximum_, load);
    const u128 square = static_cast<u128>(load) * load;  // below 2^128: both factors are below 2^64
    const bool overflow = __builtin_add_overflow(squares_, square, &squares_);
    TRELM_ASSERT(!overflow, "sum of squared resident loads exceeds 128 bits");
  }
  Score score() const { return Score{maximum_, squares_}; }

private:
  std::uint64_t maximum_ = 0;
  u128 squares_ = 0;
};

Score score_of(std::span<const std::uint64_t> loads) {
  ScoreAccumulator accumulator;
  for (const std::uint64_t load : loads) {
    accumulator.add(load);
  }
  return accumulator.score();
}

// The tile from which rotation `rotation` moves bytes onto `tile`: (tile - rotation) mod n.
std::size_t rotated_source(std::size_t tile, std::size_t rotation, std::size_t tile_count) {
  return (tile + tile_count - rotation) % tile_count;
}

// A multiply decision in the optimiser: its bytes per tile at rotation 0, already times the instances.
struct MultiplyLoad {
  std::vector<std::uint64_t> bytes;
  std::size_t rotation = 0;
};

void add_multiply(std::vector<std::uint64_t>& loads, const MultiplyLoad& multiply, std::size_t rotation) {
  for (std::size_t tile = 0; tile < loads.size(); ++tile) {
    loads[tile] = add_load(loads[tile], multiply.bytes[rotated_source(tile, rotation, loads.size())]);
  }
}

void remove_multiply(std::vector<std::uint64_t>& loads, const MultiplyLoad& multiply, std::size_t rotation) {
  for (std::size_t tile = 0; tile < loads.size(); ++tile) {
    loads[tile] = remove_load(loads[tile], multiply.bytes[rotated_source(tile, rotation, loads.size())]);
  }
}

Score score_with_multiply(std::span<const std::uint64_t> loads, const MultiplyLoad& multiply, std::size_t rotation) {
  ScoreAccumulator accumulator;
  for (std::size_t tile = 0; tile < loads.size(); ++tile) {
    accumulator.add(add_load(loads[tile], multiply.bytes[rotated_source(tile, rotation, loads.size())]));
  }
  return accumulator.score();
}

// Where the instances of an owner lie relative to the recorded tile: instance k sits at offset
// k × n / r. Instances that share an offset are counted together, so the cost of an owner grows with
// the tile count, not with the number of instances.
struct OwnerOffset {
  std::size_t offset = 0;
  std::uint64_t instances = 0;
};

Result<std::vector<OwnerOffset>> owner_offsets(std::size_t tile_count, std::size_t repetitions) {
  std::vector<OwnerOffset> offsets;
  if (repetitions <= tile_count) {
    // k × n < n² stays far below the machine word, and every instance has an offset of its own.
    for (std::size_t instance = 0; instance < repetitions; ++instance) {
      offsets.push_back({instance * tile_count / repetitions, 1});
    }
    return offsets;
  }
  if (!checked_mul(repetitions - 1, tile_count)) {
    return memory_error("resident owner distribution index overflow");
  }
  // Instances k with floor(k n / r) = o are those in [ceil(o r / n), ceil((o + 1) r / n)).
  const auto first_instance = [&](std::size_t offset) {
    return (static_cast<u128>(offset) * repetitions + tile_count - 1) / tile_count;
  };
  for (std::size_t offset = 0; offset < tile_count; ++offset) {
    const u128 instances = first_instance(offset + 1) - first_instance(offset);
    if (instances != 0) {
      offsets.push_back({offset, static_cast<std::uint64_t>(instances)});
    }
  }
  return offsets;
}

// Adds an owner placed at `tile` for every instance; false when a load would exceed 64 bits (the
// loads are then partly changed).
bool add_owner(std::vector<std::uint64_t>& loads, std::span<const OwnerOffset> offsets, std::uint32_t bytes,
               std::size_t tile) {
  for (const OwnerOffset& offset : offsets) {
    const std::size_t target = (tile + offset.offset) % loads.size();
    const std::optional<std::uint64_t> amount = checked_mul(std::uint64_t{bytes}, offset.instances);
    const std::optional<std::uint64_t> sum = amount ? checked_add(loads[target], *amount) : std::nullopt;
    if (!sum) {
      return false;
    }
    loads[target] = *sum;
  }
  return true;
}

void add_owner_or_defect(std::vector<std::uint64_t>& loads, std::span<const OwnerOffset> offsets,
                         std::uint32_t bytes, std::size_t tile) {
  TRELM_ASSERT(add_owner(loads, offsets, bytes, tile), "owner of {} bytes on tile {} overflows a resident load",
               bytes, tile);
}

void remove_owner(std::vector<std::uint64_t>& loads, std::span<const OwnerOffset> offsets, std::uint32_t bytes,
                  std::size_t tile) {
  for (const OwnerOffset& offset : offsets) {
    const std::size_t target = (tile + offset.offset) % loads.size();
    loads[target] = remove_load(loads[target], scale_load(bytes, offset.instances));
  }
}

// The loads scored with the owner placed at `tile` for every instance; the loads are restored after.
Score score_with_owner(std::vector<std::uint64_t>& loads, std::span<const OwnerOffset> offsets, std::uint32_t bytes,
                       std::size_t tile) {
  add_owner_or_defect(loads, offsets, bytes, tile);
  const Score score = score_of(loads);
  remove_owner(loads, offsets, bytes, tile);
  return score;
}

// The best of the choices 0 to count - 1 by `score_at`, starting from `current`: a choice replaces
// the best only with a strictly better score, so ties keep the current choice and otherwise the
// first of equals in ascending order.
template <class ScoreAt>
std::size_t best_choice(std::size_t current, std::size_t count, ScoreAt score_at) {
  std::size_t best = current;
  Score best_score = score_at(current);
  for (std::size_t choice = 0; choice < count; ++choice) {
    if (choice == current) {
      continue;
    }
    const Score candidate = score_at(choice);
    if (candidate.better_than(best_score)) {
      best = choice;
      best_score = candidate;
    }
  }
  return best;
}

}  // namespace

Result<std::vector<std::uint64_t>> MemoryPolicy::transient_peak_bytes_by_tile(const Schedule& schedule,
                                                                              PhaseRange phases) const {
  if (phases.start >= phases.end || phases.end > schedule.phases.size()) {
    return memory_error("invalid transient-profile phase range {}..{} for {} phases", phases.start, phases.end,
                        schedule.phases.size());
  }
  const std::vector<MemoryArena> disjoint = arena_union(transient);
  // Per tile, (phase offset, change of live bytes) events; only phases where something changes matter.
  std::vector<std::vector<std::pair<std::uint64_t, std::int64_t>>> events(schedule.tile_count);
  const std::span<const Allocation> allocations = schedule.allocations.values();
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (!is_transient_home(allocation)) {
      continue;
    }
    const std::uint64_t from = std::max(allocation.live_from, phases.start);
    const std::uint64_t until = std::min(allocation.live_until, phases.end);
    if (from >= until) {
      continue;
    }
    const std::uint64_t bytes = overlap_bytes(allocation, disjoint);
    if (bytes == 0) {
      continue;
    }
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return memory_error("transient-profile byte count exceeds i64");
    }
    check_tile(allocation, position, schedule.tile_count);
    const auto signed_bytes = static_cast<std::int64_t>(bytes);
    events[allocation.tile].emplace_back(from - phases.start, signed_bytes);
    events[allocation.tile].emplace_back(until - phases.start, -signed_bytes);
  }

  std::vector<std::uint64_t> peaks(schedule.tile_count, 0);
  for (std::size_t tile = 0; tile < events.size(); ++tile) {
    std::vector<std::pair<std::uint64_t, std::int64_t>>& changes = events[tile];
    std::ranges::sort(changes, {}, &std::pair<std::uint64_t, std::int64_t>::first);
    std::int64_t live = 0;
    std::int64_t peak = 0;
    for (std::size_t change = 0; change < changes.size();) {
      // Every change at one phase applies before the phase's total is compared: lifetimes are
      // half-open, so data ending at a phase and data starting there never count together.
      const std::uint64_t phase = changes[change].first;
      for (; change < changes.size() && changes[change].first == phase; ++change) {
        const bool overflow = __builtin_add_overflow(live, changes[change].second, &live);
        TRELM_ASSERT(!overflow, "transient bytes live on tile {} exceed 64 bits", tile);
      }
      peak = std::max(peak, live);
    }
    peaks[tile] = static_cast<std::uint64_t>(peak);
  }
  return peaks;
}

Result<std::vector<std::int64_t>> MemoryPolicy::repeated_resident_slack_by_tile(
    const Schedule& schedule, std::size_t allocation_start, std::size_t repetitions,
    std::span<const std::uint64_t> transient_headroom) const {
  if (allocation_start > schedule.allocations.size() || repetitions == 0 ||
      transient_headroom.size() != schedule.tile_count) {
    return memory_error("invalid repeated resident-capacity query");
  }
  const std::vector<MemoryArena> disjoint = arena_union(resident);
  const std::uint64_t capacity = arena_bytes(disjoint);
  std::vector<std::uint64_t> used(transient_headroom.begin(), transient_headroom.end());
  const std::span<const Allocation> allocations = schedule.allocations.values();
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (!is_permanent_home(allocation)) {
      continue;
    }
    check_tile(allocation, position, schedule.tile_count);
    const std::uint64_t instances = position < allocation_start ? 1 : repetitions;
    const std::optional<std::uint64_t> bytes = checked_mul(overlap_bytes(allocation, disjoint), instances);
    if (!bytes) {
      return memory_error("repeated resident-capacity byte count overflow");
    }
    const std::optional<std::uint64_t> sum = checked_add(used[allocation.tile], *bytes);
    if (!sum) {
      return memory_error("repeated resident-capacity aggregate overflow");
    }
    used[allocation.tile] = *sum;
  }
  std::optional<std::vector<std::int64_t>> slack = slack_of(capacity, used);
  if (!slack) {
    return memory_error("repeated resident-capacity slack exceeds i64");
  }
  return *std::move(slack);
}

Result<std::vector<std::int64_t>> MemoryPolicy::optimize_repeated_resident_placement(
    const ResidentPlacementTemplate& placement_template, const Schedule& probe, std::size_t allocation_start,
    std::size_t repetitions, std::span<const std::uint64_t> transient_headroom) const {
  const std::size_t tile_count = probe.tile_count;
  if (tile_count == 0 || allocation_start > probe.allocations.size() || repetitions == 0 ||
      transient_headroom.size() != tile_count) {
    return memory_error("invalid repeated resident-placement optimization");
  }
  TRELM_ASSERT(placement_template.decisions && placement_template.owner_decisions,
               "resident placement template without a decision list");
  // Each list is locked only for its copy; the search works on the copies.
  std::vector<ResidentPlacementDecision> decisions = placement_template.decisions->snapshot();
  std::vector<ResidentOwnerDecision> owners = placement_template.owner_decisions->snapshot();
  const bool complete =
      !decisions.empty() && std::ranges::all_of(decisions, [tile_count](const ResidentPlacementDecision& decision) {
        return decision.resident_bytes && decision.resident_bytes->size() == tile_count;
      });
  if (!complete) {
    return memory_error("repeated resident-placement optimization has no complete decisions");
  }
  for (const ResidentOwnerDecision& owner : owners) {
    TRELM_ASSERT(owner.tile < tile_count, "recorded owner tile {} lies outside the probe's {} tiles", owner.tile,
                 tile_count);
  }

  const std::vector<MemoryArena> disjoint = arena_union(resident);
  const std::uint64_t capacity = arena_bytes(disjoint);

  // The probe's resident data: before allocation_start it stays as it is, from there on each instance
  // adds it again.
  std::vector<std::uint64_t> baseline(transient_headroom.begin(), transient_headroom.end());
  std::vector<std::uint64_t> probed(tile_count, 0);
  const std::span<const Allocation> allocations = probe.allocations.values();
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (!is_permanent_home(allocation)) {
      continue;
    }
    check_tile(allocation, position, tile_count);
    std::vector<std::uint64_t>& target = position < allocation_start ? baseline : probed;
    target[allocation.tile] = add_load(target[allocation.tile], overlap_bytes(allocation, disjoint));
  }

  // A recorded rotation names a tile offset, so one at or above the tile count means its remainder.
  std::vector<MultiplyLoad> multiplies;
  std::vector<std::uint64_t> represented(tile_count, 0);
  for (const ResidentPlacementDecision& decision : decisions) {
    MultiplyLoad multiply{.bytes = *decision.resident_bytes, .rotation = decision.rotation % tile_count};
    add_multiply(represented, multiply, multiply.rotation);
    for (std::uint64_t& bytes : multiply.bytes) {
      bytes = scale_load(bytes, repetitions);
    }
    multiplies.push_back(std::move(multiply));
  }
  for (const ResidentOwnerDecision& owner : owners) {
    represented[owner.tile] = add_load(represented[owner.tile], owner.key.bytes);
  }
  // What no decision moves is repeated in place by every instance.
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    if (represented[tile] > probed[tile]) {
      return memory_error("recorded resident-placement bytes exceed probe resident storage");
    }
    baseline[tile] = add_load(baseline[tile], scale_load(probed[tile] - represented[tile], repetitions));
  }

  std::vector<std::uint64_t> loads = baseline;
  for (const MultiplyLoad& multiply : multiplies) {
    add_multiply(loads, multiply, multiply.rotation);
  }
  std::vector<OwnerOffset> offsets;
  if (!owners.empty()) {
    TRELM_TRY_ASSIGN(offsets, owner_offsets(tile_count, repetitions));
  }
  for (const ResidentOwnerDecision& owner : owners) {
    if (!add_owner(loads, offsets, owner.key.bytes, owner.tile)) {
      return memory_error("resident owner distribution byte count overflow");
    }
  }

  // Coordinate descent: every change makes the score strictly smaller, so the passes end. Ties keep
  // the current choice, and among equally better candidates the first in ascending order wins.
  bool changed = true;
  while (changed) {
    changed = false;
    for (MultiplyLoad& multiply : multiplies) {
      remove_multiply(loads, multiply, multiply.rotation);
      const std::size_t best = best_choice(multiply.rotation, tile_count, [&](std::size_t rotation) {
        return score_with_multiply(loads, multiply, rotation);
      });
      changed = changed || best != multiply.rotation;
      multiply.rotation = best;
      add_multiply(loads, multiply, best);
    }
    for (ResidentOwnerDecision& owner : owners) {
      remove_owner(loads, offsets, owner.key.bytes, owner.tile);
      const std::size_t best = best_choice(owner.tile, tile_count, [&](std::size_t tile) {
        return score_with_owner(loads, offsets, owner.key.bytes, tile);
      });
      changed = changed || best != owner.tile;
      owner.tile = static_cast<std::uint16_t>(best);
      add_owner_or_defect(loads, offsets, owner.key.bytes, best);
    }
  }

  for (std::size_t position = 0; position < decisions.size(); ++position) {
    decisions[position].rotation = static_cast<std::uint16_t>(multiplies[position].rotation);
  }
  // A decision appended meanwhile by another thread is replaced too: the optimiser runs between the
  // recording and the replays, when nothing else writes the template.
  placement_template.decisions->replace(std::move(decisions));
  placement_template.owner_decisions->replace(std::move(owners));

  std::optional<std::vector<std::int64_t>> slack = slack_of(capacity, loads);
  if (!slack) {
    return memory_error("optimized repeated-placement slack exceeds i64");
  }
  return *std::move(slack);
}

}  // namespace trelm
