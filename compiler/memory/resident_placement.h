// Resident placement records: how the placement decisions of one recorded
// instance of a repeated block reach every replayed instance.
//
// A template holds the decisions; a session (carried by a MemoryPolicy while a
// block is recorded or replayed) shares the template and two counters with
// every copy of its policy, so that all planners of one instance, on whatever
// thread, consume one sequence of decisions. The blocked multiply records and
// replays tile rotations keyed by ResidentPlacementKey; the affine layer
// normalisation records and replays owner tiles keyed by ResidentOwnerKey.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "support/debug_format.h"

namespace trelm {

// A list shared between threads; every access holds the list's own lock for that one access only.
template <class T>
class LockedList {
public:
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return values_.size();
  }
  bool empty() const { return size() == 0; }
  // A copy of the element at `index`; none when the list is shorter.
  std::optional<T> at(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    if (index >= values_.size()) {
      return std::nullopt;
    }
    return values_[index];
  }
  std::vector<T> snapshot() const {
    const std::lock_guard lock(mutex_);
    return values_;
  }
  void push_back(T value) {
    const std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  // Appends only when the list holds exactly `index` elements, so that an element drawn for one
  // position can never land at another; returns whether it was appended.
  bool append_at(std::size_t index, T value) {
    const std::lock_guard lock(mutex_);
    if (values_.size() != index) {
      return false;
    }
    values_.push_back(std::move(value));
    return true;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    values_.clear();
  }
  void replace(std::vector<T> values) {
    const std::lock_guard lock(mutex_);
    values_ = std::move(values);
  }

private:
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

// The multiply data type without its scale values.
enum class GemmPlacementType : std::uint8_t { F16, F16F8Weights, F8F143, F32 };

// Names one blocked multiply of a repeated block; the multiply builds it from its configuration.
struct ResidentPlacementKey {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmPlacementType data_type = GemmPlacementType::F16;

  bool operator==(const ResidentPlacementKey&) const = default;
};

// A multiply's recorded tile rotation: at rotation r the bytes it places on tile s at rotation 0
// lie on tile (s + r) mod tile count.
struct ResidentPlacementDecision {
  ResidentPlacementKey key;
  std::uint16_t rotation = 0;
  // The multiply's resident bytes per tile at rotation 0, shared by every copy of the decision.
  std::shared_ptr<const std::vector<std::uint64_t>> resident_bytes;

  // Byte lists compare by content.
  bool operator==(const ResidentPlacementDecision& other) const;
};

enum class ResidentOwnerKind : std::uint8_t { AffineLayerNorm };

// Names one owner decision: the kind of repeated resident data and its bytes per instance.
struct ResidentOwnerKey {
  ResidentOwnerKind kind = ResidentOwnerKind::AffineLayerNorm;
  std::uint32_t bytes = 0;

  static ResidentOwnerKey affine_layer_norm(std::uint32_t bytes) {
    return ResidentOwnerKey{ResidentOwnerKind::AffineLayerNorm, bytes};
  }

  bool operator==(const ResidentOwnerKey&) const = default;
};

// The owner tile recorded for the probe instance.
struct ResidentOwnerDecision {
  ResidentOwnerKey key;
  std::uint16_t tile = 0;

  bool operator==(const ResidentOwnerDecision&) const = default;
};

// The recorded decisions of one repeated block. Copies share both lists; a new template has two new
// empty lists.
struct ResidentPlacementTemplate {
  std::shared_ptr<LockedList<ResidentPlacementDecision>> decisions =
      std::make_shared<LockedList<ResidentPlacementDecision>>();
  std::shared_ptr<LockedList<ResidentOwnerDecision>> owner_decisions =
      std::make_shared<LockedList<ResidentOwnerDecision>>();

  // Two templates are equal when they share the same lists.
  bool operator==(const ResidentPlacementTemplate&) const = default;
};

enum class ResidentPlacementMode : std::uint8_t { Record, Replay };

// How the multiply planner places resident blocks when it chooses a rotation itself: balanced over
// the tiles, or always at rotation 0.
enum class ResidentTileAssignment : std::uint8_t { Balanced, Fixed };

using SharedCounter = std::shared_ptr<std::atomic<std::size_t>>;

// The state of one recorded or replayed instance. Copies share the template, both counters and the
// headroom list; mode, allocation_start, repetitions and instance are per copy.
struct ResidentPlacementSession {
  ResidentPlacementTemplate placement_template;
  ResidentPlacementMode mode = ResidentPlacementMode::Record;
  // Index of the next multiply decision; drawn with a relaxed fetch-add.
  SharedCounter cursor = std::make_shared<std::atomic<std::size_t>>(0);
  // Recording: allocations the probe schedule held when recording began. Replaying: 0.
  std::size_t allocation_start = 0;
  // Instances of the block, at least 1.
  std::size_t repetitions = 1;
  // Recording: bytes per tile reserved for transient data. Replaying: empty.
  std::shared_ptr<const std::vector<std::uint64_t>> transient_headroom =
      std::make_shared<const std::vector<std::uint64_t>>();
  // Index of the next owner decision; drawn with a relaxed fetch-add.
  SharedCounter owner_cursor = std::make_shared<std::atomic<std::size_t>>(0);
  // The 0-based instance being planned; 0 when recording.
  std::size_t instance = 0;

  // Two sessions are equal when they share their template, counters and headroom and agree on the rest.
  bool operator==(const ResidentPlacementSession&) const = default;
};

}  // namespace trelm

template <>
struct fmt::formatter<trelm::GemmPlacementType> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::GemmPlacementType type, fmt::format_context& context) const;
};

// `ResidentPlacementKey { rows: 1, ..., data_limit: 1000, data_type: F16 }`.
template <>
struct fmt::formatter<trelm::ResidentPlacementKey> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResidentPlacementKey& key, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::ResidentPlacementDecision> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResidentPlacementDecision& decision,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::ResidentOwnerKind> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::ResidentOwnerKind kind, fmt::format_context& context) const;
};

// `ResidentOwnerKey { kind: AffineLayerNorm, bytes: 128 }`.
template <>
struct fmt::formatter<trelm::ResidentOwnerKey> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResidentOwnerKey& key, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::ResidentOwnerDecision> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(const trelm::ResidentOwnerDecision& decision,
                                       fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::ResidentPlacementMode> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::ResidentPlacementMode mode, fmt::format_context& context) const;
};

template <>
struct fmt::formatter<trelm::ResidentTileAssignment> : trelm::DebugFormatSpec {
  fmt::format_context::iterator format(trelm::ResidentTileAssignment assignment,
                                       fmt::format_context& context) const;
};
