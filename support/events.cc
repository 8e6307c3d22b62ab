/*
 * Holds one process-wide sink in an atomic pointer; installing swaps it in and returns the
 * previous one.
 */
#include "support/events.h"

namespace trelm {

namespace {
std::atomic<EventSink*> event_sink{nullptr};
}

EventSink* install_event_sink(EventSink* sink) { return event_sink.exchange(sink, std::memory_order_acq_rel); }

EventSink* installed_event_sink() { return event_sink.load(std::memory_order_acquire); }

}  // namespace trelm
