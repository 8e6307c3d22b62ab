// Helpers shared by the unit tests: the largest 32-bit value, an error's
// display text and a result read as text, allocations and schedules built
// from them, and an event sink that records what it receives while it is
// installed.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "compiler/core/allocation.h"
#include "compiler/core/allocation_store.h"
#include "compiler/core/compile_error.h"
#include "compiler/core/ids.h"
#include "compiler/core/schedule.h"
#include "support/events.h"

namespace trelm::testing {

inline constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The display text (`{}`) of an error, as a failing case prints it.
template <class E>
std::string error_text(const E& error) {
  return fmt::format("{}", error);
}

// "ok" for a success, else the error's display text ("invalid graph: ...", "SRAM allocation failed: ...").
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : error_text(result.error());
}

// "success" for a success, else the error's display text.
template <class T>
std::string result_text(const Result<T>& result) {
  return result ? std::string("success") : error_text(result.error());
}

inline Allocation allocation(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                             std::uint64_t live_from, std::uint64_t live_until,
                             AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}

// A home of the tensor, by default live for the whole program.
inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::uint64_t live_from = 0, std::uint64_t live_until = LIVE_FOREVER) {
  return allocation(tensor, tile, address, size, live_from, live_until);
}

inline Schedule schedule_with(std::uint16_t tile_count, std::vector<Allocation> allocations,
                              std::vector<Phase> phases = {}) {
  Schedule schedule;
  schedule.phases = std::move(phases);
  schedule.tile_count = tile_count;
  schedule.allocations = AllocationStore(std::move(allocations));
  return schedule;
}

// A schedule of `phase_count` empty exchange phases.
inline Schedule schedule_of(std::size_t phase_count, std::uint16_t tile_count, std::vector<Allocation> allocations) {
  return schedule_with(tile_count, std::move(allocations), std::vector<Phase>(phase_count, Phase::exchange_phase()));
}

// Installs itself as the process's event sink for its lifetime and keeps every event it receives; the
// sink it replaced is installed again when it goes.
class RecordingEventSink : public EventSink {
public:
  struct Recorded {
    EventLevel level;
    std::string target;
    std::string message;
    std::vector<EventField> fields;
  };

  RecordingEventSink() : previous_(install_event_sink(this)) {}
  ~RecordingEventSink() override { install_event_sink(previous_); }
  RecordingEventSink(const RecordingEventSink&) = delete;
  RecordingEventSink& operator=(const RecordingEventSink&) = delete;

  void record(const Event& event) override {
    const std::lock_guard lock(mutex_);
    events_.push_back({event.level, std::string(event.target), std::string(event.message), event.fields});
  }

  // The events received so far, in the order received.
  std::vector<Recorded> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

private:
  EventSink* previous_;
  mutable std::mutex mutex_;
  std::vector<Recorded> events_;
};

}  // namespace trelm::testing
