#include "compiler/core/exchange_slots.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "exchange/program_builder.h"
#include "support/checked_arithmetic.h"
#include "support/defect.h"

namespace trelm {

namespace {

constexpr std::uint32_t NO_GROUP = std::numeric_limits<std::uint32_t>::max();

// Calls f(tile) for the group's source and each destination tile.
template <class F>
void for_each_tile(const PendingGroup& group, F&& f) {
  f(group.source);
  for (const auto& destination : group.destinations) {
    f(destination.first);
  }
}

// Which groups share a tile, whatever their roles. Groups that meet on
// several tiles are neighbours once. Sparse phases keep a neighbour list per
// group; phases where many groups meet on many tiles (an all-to-all fan-out)
// keep one bit row per group instead, because deduplicating through the tile
// lists would cost the square of every list.
class ConflictGraph {
public:
  ConflictGraph(std::span<const PendingGroup> groups, std::uint64_t tile_count);

  std::uint64_t degree(std::uint32_t group) const { return degrees_[group]; }

  template <class F>
  void for_each_neighbour(std::uint32_t group, F&& f) const {
    if (!dense_) {
      for (const std::uint32_t neighbour : neighbours_[group]) {
        f(neighbour);
      }
      return;
    }
    const std::uint64_t* row = &rows_[std::size_t{group} * row_words_];
    for (std::size_t word = 0; word < row_words_; ++word) {
      for (std::uint64_t bits = row[word]; bits != 0; bits &= bits - 1) {
        f(static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
  }

private:
  void build_sparse(std::span<const PendingGroup> groups, const std::vector<std::vector<std::uint32_t>>& lists);
  void build_dense(std::size_t group_count, const std::vector<std::vector<std::uint32_t>>& lists);

  bool dense_ = false;
  std::vector<std::vector<std::uint32_t>> neighbours_;
  std::size_t row_words_ = 0;
  std::vector<std::uint64_t> rows_;
  std::vector<std::uint64_t> degrees_;
};

// Bit rows are chosen only while they stay below 64 MiB.
constexpr std::uint64_t DENSE_ROW_WORD_LIMIT = std::uint64_t{1} << 23;

ConflictGraph::ConflictGraph(std::span<const PendingGroup> groups, std::uint64_t tile_count) {
  // Each group is listed under its source tile and its destination tiles, in group order.
  std::vector<std::vector<std::uint32_t>> lists(tile_count);
  for (std::size_t position = 0; position < groups.size(); ++position) {
    for_each_tile(groups[position],
                  [&](std::uint16_t tile) { checked_at(lists, tile).push_back(static_cast<std::uint32_t>(position)); });
  }

  std::uint64_t pair_work = 0;
  std::uint64_t incidences = 0;
  for (const auto& list : lists) {
    pair_work = saturating_add<std::uint64_t>(pair_work, saturating_mul<std::uint64_t>(list.size(), list.size()));
    incidences += list.size();
  }
  const std::uint64_t row_words = (groups.size() + 63) / 64;
  const std::uint64_t dense_words = saturating_mul<std::uint64_t>(groups.size(), row_words);
  const std::uint64_t dense_work = saturating_mul<std::uint64_t>(incidences + groups.size(), row_words);
  if (dense_words <= DENSE_ROW_WORD_LIMIT && saturating_mul<std::uint64_t>(dense_work, 4) < pair_work) {
    build_dense(groups.size(), lists);
  } else {
    build_sparse(groups, lists);
  }
}

void ConflictGraph::build_sparse(std::span<const PendingGroup> groups,
                                 const std::vector<std::vector<std::uint32_t>>& lists) {
  neighbours_.resize(groups.size());
  degrees_.resize(groups.size());
  // seen[h] == g marks h as already linked to g.
  std::vector<std::uint32_t> seen(groups.size(), NO_GROUP);
  for (std::size_t position = 0; position < groups.size(); ++position) {
    const auto group = static_cast<std::uint32_t>(position);
    auto& neighbours = neighbours_[position];
    for_each_tile(groups[position], [&](std::uint16_t tile) {
      for (const std::uint32_t other : lists[tile]) {
        if (other != group && seen[other] != group) {
          seen[other] = group;
          neighbours.push_back(other);
        }
      }
    });
    degrees_[position] = neighbours.size();
  }
}

void ConflictGraph::build_dense(std::size_t group_count, const std::vector<std::vector<std::uint32_t>>& lists) {
  dense_ = true;
  row_words_ = (group_count + 63) / 64;
  rows_.assign(group_count * row_words_, 0);
  std::vector<std::uint64_t> mask(row_words_, 0);
  for (const auto& list : lists) {
    if (list.size() < 2) {
      continue;
    }
    for (const std::uint32_t group : list) {
      mask[group / 64] |= std::uint64_t{1} << (group % 64);
    }
    for (const std::uint32_t group : list) {
      std::uint64_t* row = &rows_[std::size_t{group} * row_words_];
      for (std::size_t word = 0; word < row_words_; ++word) {
        row[word] |= mask[word];
      }
    }
    for (const std::uint32_t group : list) {
      mask[group / 64] = 0;
    }
  }
  degrees_.resize(group_count);
  for (std::size_t group = 0; group < group_count; ++group) {
    std::uint64_t* row = &rows_[group * row_words_];
    row[group / 64] &= ~(std::uint64_t{1} << (group % 64));
    std::uint64_t degree = 0;
    for (std::size_t word = 0; word < row_words_; ++word) {
      degree += static_cast<std::uint64_t>(std::popcount(row[word]));
    }
    degrees_[group] = degree;
  }
}

// The colours already taken by a group's neighbours.
class ColourSet {
public:
  bool contains(std::uint64_t colour) const {
    const std::size_t word = colour / 64;
    return word < bits_.size() && (bits_[word] >> (colour % 64) & 1) != 0;
  }
  void insert(std::uint64_t colour) {
    const std::size_t word = colour / 64;
    if (word >= bits_.size()) {
      bits_.resize(word + 1, 0);
    }
    bits_[word] |= std::uint64_t{1} << (colour % 64);
    ++size_;
  }
  std::uint64_t size() const { return size_; }
  // The smallest colour not in the set.
  std::uint64_t first_free() const {
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      if (bits_[word] != ~std::uint64_t{0}) {
        return word * 64 + static_cast<std::uint64_t>(std::countr_one(bits_[word]));
      }
    }
    return bits_.size() * 64;
  }

private:
  std::vector<std::uint64_t> bits_;
  std::uint64_t size_ = 0;
};

// Heap order: the largest saturation first, then the larger degree, the
// smaller source tile, the smaller tensor, and the larger group position.
struct ColourKey {
  std::uint64_t saturation = 0;
  std::uint64_t degree = 0;
  std::uint16_t source_reversed = 0;
  std::uint64_t tensor_reversed = 0;
  std::uint32_t position = 0;

  auto operator<=>(const ColourKey&) const = default;
};

ColourKey colour_key(const PendingGroup& group, std::uint32_t position, std::uint64_t saturation,
                     std::uint64_t degree) {
  return ColourKey{saturation, degree, static_cast<std::uint16_t>(0xFFFF - group.source),
                   std::numeric_limits<std::uint64_t>::max() - group.tensor.value, position};
}

// The uncoloured groups, the one with the largest key on top. A group's key only grows while it
// waits, so raising it moves the group up in place; the queue holds one entry per group instead of
// one per saturation step.
class ColourQueue {
public:
  explicit ColourQueue(std::vector<ColourKey> keys) : keys_(std::move(keys)), heap_(keys_.size()), slot_(keys_.size()) {
    for (std::uint32_t group = 0; group < heap_.size(); ++group) {
      heap_[group] = group;
      slot_[group] = group;
    }
    for (std::size_t slot = heap_.size() / 2; slot-- > 0;) {
      sift_down(slot);
    }
  }

  bool empty() const { return heap_.empty(); }

  std::uint32_t pop() {
    TRELM_ASSERT(!heap_.empty(), "pop from an empty colour queue");
    const std::uint32_t top = heap_.front();
    place(heap_.back(), 0);
    heap_.pop_back();
    if (!heap_.empty()) {
      sift_down(0);
    }
    slot_[top] = NO_GROUP;
    return top;
  }

  // Gives a queued group a key larger than its current one.
  void raise(std::uint32_t group, const ColourKey& key) {
    TRELM_ASSERT(slot_[group] != NO_GROUP && keys_[group] < key, "colour key of group {} does not grow", group);
    keys_[group] = key;
    sift_up(slot_[group]);
  }

private:
  void place(std::uint32_t group, std::size_t slot) {
    heap_[slot] = group;
    slot_[group] = static_cast<std::uint32_t>(slot);
  }
  void sift_up(std::size_t slot) {
    const std::uint32_t group = heap_[slot];
    while (slot > 0 && keys_[heap_[(slot - 1) / 2]] < keys_[group]) {
      place(heap_[(slot - 1) / 2], slot);
      slot = (slot - 1) / 2;
    }
    place(group, slot);
  }
  void sift_down(std::size_t slot) {
    const std::uint32_t group = heap_[slot];
    for (std::size_t child = 2 * slot + 1; child < heap_.size(); child = 2 * slot + 1) {
      if (child + 1 < heap_.size() && keys_[heap_[child]] < keys_[heap_[child + 1]]) {
        ++child;
      }
      if (!(keys_[group] < keys_[heap_[child]])) {
        break;
      }
      place(heap_[child], slot);
      slot = child;
    }
    place(group, slot);
  }

  std::vector<ColourKey> keys_;        // by group
  std::vector<std::uint32_t> heap_;    // groups, each above its children's
  std::vector<std::uint32_t> slot_;    // by group, its place in heap_; NO_GROUP once popped
};

// The distinct (tensor, source tile) locations the groups send from, numbered, and for each group the
// source locations its destinations fill: one entry per destination that lands where a group of the
// same tensor sends from.
class SourceDeliveries {
public:
  explicit SourceDeliveries(std::span<const PendingGroup> groups);

  std::uint32_t source_of(std::uint32_t group) const { return source_of_[group]; }
  std::span<const std::uint32_t> fed_by(std::uint32_t group) const {
    return std::span(fed_).subspan(fed_offsets_[group], fed_offsets_[group + 1] - fed_offsets_[group]);
  }
  // Per location, the number of destinations of all groups that fill it.
  std::vector<std::uint64_t> delivery_counts() const;

private:
  std::uint32_t location_count_ = 0;
  std::vector<std::uint32_t> source_of_;    // by group
  std::vector<std::size_t> fed_offsets_;    // by group, one more entry than groups
  std::vector<std::uint32_t> fed_;          // locations, grouped by group
};

SourceDeliveries::SourceDeliveries(std::span<const PendingGroup> groups)
    : source_of_(groups.size()), fed_offsets_(groups.size() + 1, 0) {
  TRELM_ASSERT(groups.size() < NO_GROUP, "{} exchange groups in one phase", groups.size());
  // The groups by tensor then source tile, so that each tensor's groups form one run and each
  // location one run within it.
  std::vector<std::uint32_t> by_location(groups.size());
  for (std::uint32_t position = 0; position < groups.size(); ++position) {
    by_location[position] = position;
  }
  std::ranges::sort(by_location, {}, [&groups](std::uint32_t position) {
    return std::tuple(groups[position].tensor, groups[position].source, position);
  });

  std::uint32_t tile_bound = 0;
  for (const PendingGroup& group : groups) {
    for_each_tile(group, [&tile_bound](std::uint16_t tile) { tile_bound = std::max(tile_bound, tile + 1U); });
  }
  // location_at[tile]: the location of the current tensor on the tile, while the tensor's run is walked.
  std::vector<std::uint32_t> location_at(tile_bound, NO_GROUP);
  // (group, location) for every destination that fills a source location.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fills;
  for (std::size_t run = 0; run < by_location.size();) {
    const TensorId tensor = groups[by_location[run]].tensor;
    std::size_t run_end = run;
    for (; run_end < by_location.size() && groups[by_location[run_end]].tensor == tensor; ++run_end) {
      const std::uint32_t position = by_location[run_end];
      std::uint32_t& location = location_at[groups[position].source];
      if (location == NO_GROUP) {
        location = location_count_++;
      }
      source_of_[position] = location;
    }
    for (std::size_t k = run; k < run_end; ++k) {
      const std::uint32_t position = by_location[k];
      for (const auto& destination : groups[position].destinations) {
        if (const std::uint32_t location = location_at[destination.first]; location != NO_GROUP) {
          fills.emplace_back(position, location);
          ++fed_offsets_[position + 1];
        }
      }
    }
    for (std::size_t k = run; k < run_end; ++k) {
      location_at[groups[by_location[k]].source] = NO_GROUP;
    }
    run = run_end;
  }

  for (std::size_t position = 0; position < groups.size(); ++position) {
    fed_offsets_[position + 1] += fed_offsets_[position];
  }
  fed_.resize(fills.size());
  std::vector<std::size_t> cursor(fed_offsets_.begin(), fed_offsets_.end() - 1);
  for (const auto& [group, location] : fills) {
    fed_[cursor[group]++] = location;
  }
}

std::vector<std::uint64_t> SourceDeliveries::delivery_counts() const {
  std::vector<std::uint64_t> counts(location_count_, 0);
  for (const std::uint32_t location : fed_) {
    ++counts[location];
  }
  return counts;
}

}  // namespace

Result<ExchangeSlots> colour_exchange_groups(std::span<const PendingGroup> groups, std::uint64_t tile_count) {
  TRELM_ASSERT(groups.size() < NO_GROUP, "{} exchange groups in one phase", groups.size());
  const ConflictGraph graph(groups, tile_count);
  const auto group_count = static_cast<std::uint32_t>(groups.size());

  std::vector<std::optional<std::uint64_t>> colours(group_count);
  std::vector<ColourSet> saturation(group_count);
  std::vector<ColourKey> keys;
  keys.reserve(group_count);
  for (std::uint32_t group = 0; group < group_count; ++group) {
    keys.push_back(colour_key(groups[group], group, 0, graph.degree(group)));
  }
  ColourQueue queue(std::move(keys));

  for (std::uint32_t step = 0; step < group_count; ++step) {
    if (queue.empty()) {
      return graph_error("exchange coloring failed");
    }
    const std::uint32_t chosen = queue.pop();
    const std::uint64_t colour = saturation[chosen].first_free();
    if (colour == std::numeric_limits<std::uint64_t>::max()) {
      return graph_error("exchange color overflow");
    }
    colours[chosen] = colour;
    graph.for_each_neighbour(chosen, [&](std::uint32_t neighbour) {
      if (!colours[neighbour] && !saturation[neighbour].contains(colour)) {
        saturation[neighbour].insert(colour);
        queue.raise(neighbour,
                    colour_key(groups[neighbour], neighbour, saturation[neighbour].size(), graph.degree(neighbour)));
      }
    });
  }

  ExchangeSlots slots;
  for (std::uint32_t group = 0; group < group_count; ++group) {
    if (!colours[group]) {
      return graph_error("uncolored exchange group");
    }
    const std::uint64_t colour = *colours[group];
    if (colour >= slots.size()) {
      slots.resize(colour + 1);
    }
    slots[colour].push_back(group);
  }
  return slots;
}

Result<ExchangeSlots> order_exchange_slots(std::span<const PendingGroup> groups, const ExchangeSlots& slots,
                                           std::uint64_t phase) {
  // Only a location some group sends from can hold a group back, so only deliveries to those are
  // counted. A location delivered in this phase is ready once every group that brings (a chunk of)
  // it has left; a relay must not forward a partial copy.
  const SourceDeliveries sources(groups);
  std::vector<std::uint64_t> deliveries_left = sources.delivery_counts();
  std::vector<bool> delivered(deliveries_left.size(), false);
  const auto ready = [&](std::uint32_t position) {
    const PendingGroup& group = checked_at(groups, position);
    return group.source_ready || delivered[sources.source_of(position)];
  };
  ExchangeSlots order;
  const auto dispatch = [&](std::vector<std::uint32_t> slot) {
    for (const std::uint32_t position : slot) {
      for (const std::uint32_t location : sources.fed_by(position)) {
        if (--deliveries_left[location] == 0) {
          delivered[location] = true;
        }
      }
    }
    order.push_back(std::move(slot));
  };

  ExchangeSlots remaining = slots;
  while (!remaining.empty()) {
    const auto whole =
        std::ranges::find_if(remaining, [&](const auto& slot) { return std::ranges::all_of(slot, ready); });
    if (whole != remaining.end()) {
      std::vector<std::uint32_t> slot = std::move(*whole);
      remaining.erase(whole);
      dispatch(std::move(slot));
      continue;
    }
    // Groups of one slot share no tile, so the ready ones may leave before the rest.
    const auto partial =
        std::ranges::find_if(remaining, [&](const auto& slot) { return std::ranges::any_of(slot, ready); });
    if (partial == remaining.end()) {
      std::string waiting;
      for (const auto& slot : remaining) {
        for (const std::uint32_t position : slot) {
          const PendingGroup& group = groups[position];
          fmt::format_to(std::back_inserter(waiting), "{}tensor {} on tile {}", waiting.empty() ? "" : ", ",
                         group.tensor, group.source);
        }
      }
      return graph_error("exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
                         waiting);
    }
    std::vector<std::uint32_t> leaving;
    std::vector<std::uint32_t> staying;
    for (const std::uint32_t position : *partial) {
      (ready(position) ? leaving : staying).push_back(position);
    }
    *partial = std::move(staying);
    dispatch(std::move(leaving));
  }
  return order;
}

void ExchangeTimeline::begin_slot() {
  // Every row of a later slot starts after every event of the earlier ones.
  offset_ = slot_horizon_ == 0 ? 0 : saturating_add<std::uint32_t>(slot_horizon_, 1);
}

Result<TimedExchangeRows> ExchangeTimeline::rows(const PendingGroup& group,
                                                 std::span<const std::uint16_t> destination_tiles) const {
  TRELM_ASSERT(destination_tiles.size() == group.destinations.size(), "{} destination tiles for {} destinations",
               destination_tiles.size(), group.destinations.size());
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return graph_error("tensor {} exchange size is not whole words", group.tensor);
  }
  TimedExchangeRows rows;
  rows.words = group.bytes / 4;
  if (destination_tiles.size() == 1 && offset_ == 0) {
    TRELM_TRY_ASSIGN(const exchange::Plan plan,
                     topology_->point_to_point(group.source, destination_tiles.front(), rows.words));
    TRELM_TRY_ASSIGN(const std::uint16_t source_physical, topology_->physical(group.source));
    TRELM_TRY_ASSIGN(const exchange::Row receiver, exchange::finalize_point_receiver(plan.receiver, source_physical));
    rows.sender = plan.sender;
    rows.receivers.push_back(receiver);
    return rows;
  }
  TRELM_TRY_ASSIGN(exchange::MulticastPlan plan, topology_->multicast(group.source, destination_tiles, rows.words, 0));
  TRELM_TRY(exchange::offset_plan(plan.sender, offset_));
  for (exchange::Row& receiver : plan.receivers) {
    TRELM_TRY(exchange::offset_plan(receiver, offset_));
  }
  rows.sender = plan.sender;
  rows.receivers = std::move(plan.receivers);
  return rows;
}

Result<void> ExchangeTimeline::place(const TimedExchangeRows& rows) {
  TRELM_TRY_ASSIGN(std::uint32_t group_cycles, exchange::plan_event_cycles(rows.sender));
  for (const exchange::Row& receiver : rows.receivers) {
    TRELM_TRY_ASSIGN(const std::uint32_t receiver_cycles, exchange::plan_event_cycles(receiver));
    group_cycles = std::max(group_cycles, receiver_cycles);
  }
  slot_horizon_ = std::max(slot_horizon_, group_cycles);
  return {};
}

Result<ExchangePhaseTiming> time_exchange_phase(std::span<const PendingGroup> groups, std::uint64_t phase,
                                                const exchange::Topology& topology) {
  TRELM_TRY_ASSIGN(const ExchangeSlots slots, colour_exchange_groups(groups, topology.tile_count()));
  TRELM_TRY_ASSIGN(const ExchangeSlots order, order_exchange_slots(groups, slots, phase));
  ExchangeTimeline timeline(topology);
  std::vector<std::uint16_t> destination_tiles;
  for (const auto& slot : order) {
    timeline.begin_slot();
    for (const std::uint32_t position : slot) {
      destination_tiles.clear();
      for (const auto& destination : groups[position].destinations) {
        destination_tiles.push_back(destination.first);
      }
      Result<TimedExchangeRows> rows = timeline.rows(groups[position], destination_tiles);
      Result<void> placed = rows ? timeline.place(*rows) : Result<void>(std::unexpected(rows.error()));
      if (!placed) {
        return ExchangePhaseTiming{timeline.horizon(), std::pair(position, std::move(placed.error()))};
      }
    }
  }
  return ExchangePhaseTiming{timeline.horizon(), std::nullopt};
}

}  // namespace trelm
