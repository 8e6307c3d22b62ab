// Structured diagnostic events.
//
// An event has a level, a target (the component: "trelm_compiler",
// "trelm_exchange"), a fixed message and named fields. The host may install one
// process-wide sink; without one nothing is formatted or recorded, so emitting
// costs one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelm {

enum class EventLevel { Info, Debug };

using EventValue = std::variant<std::uint64_t, std::int64_t, double, bool, std::string>;

struct EventField {
  std::string_view name;
  EventValue value;

  bool operator==(const EventField&) const = default;
};

struct Event {
  EventLevel level;
  std::string_view target;
  std::string_view message;
  std::vector<EventField> fields;
};

// Receives every emitted event; called concurrently from any thread.
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void record(const Event& event) = 0;
};

// Installs `sink` (or none with nullptr) and returns the previous one. The sink
// must outlive its installation.
EventSink* install_event_sink(EventSink* sink);
EventSink* installed_event_sink();

inline constexpr std::string_view COMPILER_TARGET = "trelm_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "trelm_exchange";

// Emits an event to the installed sink; the fields are built only when a sink is present.
#define TRELM_EVENT(level, target, message, ...)                                                 \
  do {                                                                                           \
    if (::trelm::EventSink* trelm_event_sink_ = ::trelm::installed_event_sink()) {                \
      trelm_event_sink_->record(::trelm::Event{(level), (target), (message), {__VA_ARGS__}});     \
    }                                                                                            \
  } while (false)

}  // namespace trelm
