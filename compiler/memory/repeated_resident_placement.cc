// Record, replay, owner selection and finishing of repeated resident placement.
#include <atomic>
#include <utility>

#include "compiler/memory/memory_policy.h"
#include "support/defect.h"

namespace trelm {

namespace {

// Unsigned 128-bit integers, a compiler extension, so that the product instance × tile_count in
// owner selection cannot overflow for any size_t instance.
__extension__ typedef unsigned __int128 u128;

// The index a planner consumes: drawn once, so it is used up even when the caller then fails.
std::size_t draw(const SharedCounter& counter) {
  // Relaxed ordering only makes every drawn index unique; whether planners reach a list in index
  // order is checked under the list's lock by append_at, not by the counter.
  TRELM_ASSERT(counter != nullptr, "resident placement session without a counter");
  return counter->fetch_add(1, std::memory_order_relaxed);
}

// How many indices have been drawn so far; finish_resident_placement compares it with the length
// of the matching list.
std::size_t read(const SharedCounter& counter) {
  TRELM_ASSERT(counter != nullptr, "resident placement session without a counter");
  return counter->load(std::memory_order_relaxed);
}

// A template built by default always holds both lists, so a null handle here is a defect, not a
// user error.
template <class T>
LockedList<T>& list(const std::shared_ptr<LockedList<T>>& handle) {
  TRELM_ASSERT(handle != nullptr, "resident placement template without a decision list");
  return *handle;
}

}  // namespace

Result<MemoryPolicy> MemoryPolicy::record_resident_placement(const ResidentPlacementTemplate& placement_template,
                                                             const Schedule& schedule,
                                                             std::size_t repetitions) const {
  // One zero entry per tile of the schedule, so the headroom check below always passes on this
  // path.
  return record_resident_placement_with_transient_headroom(placement_template, schedule, repetitions,
                                                           std::vector<std::uint64_t>(schedule.tile_count, 0));
}

Result<MemoryPolicy> MemoryPolicy::record_resident_placement_with_transient_headroom(
    const ResidentPlacementTemplate& placement_template, const Schedule& schedule, std::size_t repetitions,
    std::vector<std::uint64_t> transient_headroom) const {
  // Both checks run before the lists are cleared, so a rejected call leaves any earlier recording
  // in the template intact.
  if (repetitions == 0) {
    return memory_error("resident placement template requires at least one instance");
  }
  if (transient_headroom.size() != schedule.tile_count) {
    return memory_error("repeated resident placement has {} transient-headroom entries for {} tiles",
                        transient_headroom.size(), schedule.tile_count);
  }
  // Each list under its own lock, one after the other: no operation holds both.
  list(placement_template.decisions).clear();
  list(placement_template.owner_decisions).clear();

  // Only the copy carries the session; this policy keeps its own. allocation_start is the
  // schedule's current allocation count, which lets capacity queries count allocations made before
  // recording once and the probe's own ones once per instance.
  MemoryPolicy recording = *this;
  recording.resident_placement_session = ResidentPlacementSession{
      .placement_template = placement_template,
      .mode = ResidentPlacementMode::Record,
      .cursor = std::make_shared<std::atomic<std::size_t>>(0),
      .allocation_start = schedule.allocations.size(),
      .repetitions = repetitions,
      .transient_headroom = std::make_shared<const std::vector<std::uint64_t>>(std::move(transient_headroom)),
      .owner_cursor = std::make_shared<std::atomic<std::size_t>>(0),
      .instance = 0,
  };
  return recording;
}

Result<MemoryPolicy> MemoryPolicy::replay_resident_placement(
    const ResidentPlacementTemplate& placement_template) const {
  // Instance 0 of 1 gives an owner offset of 0, so owner tiles come back exactly as recorded.
  return replay_resident_placement_instance(placement_template, 0, 1);
}

Result<MemoryPolicy> MemoryPolicy::replay_resident_placement_instance(
    const ResidentPlacementTemplate& placement_template, std::size_t instance, std::size_t repetitions) const {
  const bool no_decisions = list(placement_template.decisions).empty();
  const bool no_owner_decisions = list(placement_template.owner_decisions).empty();
  // A template that holds only multiply decisions or only owner decisions may still be replayed.
  if (no_decisions && no_owner_decisions) {
    return memory_error("cannot replay an empty resident placement template");
  }
  // instance < repetitions is what keeps the owner offset below tile_count.
  if (repetitions == 0 || instance >= repetitions) {
    return memory_error("resident placement replay instance is out of range");
  }
  // Fresh counters at 0 make each replayed instance consume the template from its first decision,
  // independent of other instances.
  MemoryPolicy replaying = *this;
  replaying.resident_placement_session = ResidentPlacementSession{
      .placement_template = placement_template,
      .mode = ResidentPlacementMode::Replay,
      .cursor = std::make_shared<std::atomic<std::size_t>>(0),
      .allocation_start = 0,
      .repetitions = repetitions,
      .transient_headroom = std::make_shared<const std::vector<std::uint64_t>>(),
      .owner_cursor = std::make_shared<std::atomic<std::size_t>>(0),
      .instance = instance,
  };
  return replaying;
}

// Without a session the default owner is returned. Recording appends the default owner at the
// drawn index and returns it; replaying returns the recorded tile shifted by the instance's
// offset. Example: tile_count 4, repetitions 3, instance 2, recorded tile 3: offset 2 × 4 / 3 = 2,
// result (3 + 2) % 4 = 1.
Result<std::uint16_t> MemoryPolicy::select_repeated_resident_owner(const ResidentOwnerKey& key,
                                                                   std::uint16_t tile_count,
                                                                   std::uint16_t default_owner) const {
  // Checked even without a session, so an invalid tile fails the same way in every mode.
  if (tile_count == 0 || default_owner >= tile_count) {
    return memory_error("resident owner selection has an invalid tile");
  }
  if (!resident_placement_session) {
    return default_owner;
  }
  const ResidentPlacementSession& session = *resident_placement_session;
  // Drawn before the mode is looked at, so each call advances the owner counter, whether it then
  // succeeds or fails.
  const std::size_t index = draw(session.owner_cursor);
  LockedList<ResidentOwnerDecision>& owners = list(session.placement_template.owner_decisions);

  if (session.mode == ResidentPlacementMode::Record) {
    // Compared under the lock: a planner that drew a later index but reaches the list first fails
    // instead of storing its decision at another planner's position.
    if (!owners.append_at(index, ResidentOwnerDecision{key, default_owner})) {
      return memory_error("resident owner template was recorded out of order");
    }
    return default_owner;
  }

  const std::optional<ResidentOwnerDecision> recorded = owners.at(index);
  // A missing entry means this instance asks for more owners than the recording made.
  if (!recorded) {
    return memory_error("resident placement instance has an unexpected owner at index {}", index);
  }
  // Same position but a different kind or byte count: the replayed block does not match the
  // recorded one.
  if (recorded->key != key) {
    return memory_error("resident owner {} changed from {:?} to {:?}", index, recorded->key, key);
  }
  TRELM_ASSERT(session.repetitions != 0 && session.instance < session.repetitions,
               "replaying instance {} of {}", session.instance, session.repetitions);
  // Exact in 128 bits for any instance count; the offset is below tile_count because instance < repetitions.
  const auto offset = static_cast<std::uint32_t>(static_cast<u128>(session.instance) * tile_count /
                                                 session.repetitions);
  // recorded tile + offset is below 2 × tile_count, at most 131070, so the 32-bit sum cannot
  // overflow and the remainder fits 16 bits.
  return static_cast<std::uint16_t>((std::uint32_t{recorded->tile} + offset) % tile_count);
}

// Without a session there is nothing to check. Otherwise every planner must have drawn exactly as
// many indices as each list holds; for example, 3 recorded multiply decisions but only 2 drawn is
// an error, and so are extra draws.
Result<void> MemoryPolicy::finish_resident_placement() const {
  if (!resident_placement_session) {
    return {};
  }
  const ResidentPlacementSession& session = *resident_placement_session;
  const std::size_t consumed = read(session.cursor);
  const std::size_t consumed_owners = read(session.owner_cursor);
  const std::size_t expected = list(session.placement_template.decisions).size();
  const std::size_t expected_owners = list(session.placement_template.owner_decisions).size();
  if (consumed != expected || consumed_owners != expected_owners) {
    return memory_error("resident placement instance consumed {}/{} GEMM/owner decisions, expected {}/{}", consumed,
                        consumed_owners, expected, expected_owners);
  }
  return {};
}

}  // namespace trelm
