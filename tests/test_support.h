// Helpers shared by the unit tests: the largest 32-bit value, an error's
// display text, and an event sink that records what it receives while it is
// installed.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "support/events.h"

namespace trelm::testing {

inline constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The display text (`{}`) of an error, as a failing case prints it.
template <class E>
std::string error_text(const E& error) {
  return fmt::format("{}", error);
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
